// Pictures for the simulated executor: a minimal PNG encoder (stored deflate blocks, no
// compression library needed) and deterministic renderings derived from a seed.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lvg::demo {

// Encodes an RGB image (3 bytes per pixel, rows top to bottom) as a PNG file.
std::string encodePng(uint32_t width, uint32_t height, const std::string& rgb);

// Encodes RGB frames of equal size as an animated PNG that loops forever, each frame shown
// for delayMs milliseconds. Viewers without APNG support show the first frame.
std::string encodeApng(uint32_t width, uint32_t height, const std::vector<std::string>& frames,
                       uint16_t delayMs);

// A gradient picture whose colours and pattern come from the seed's bytes. `phase` in [0, 1)
// moves the pattern, so consecutive phases make the frames of an animation.
std::string renderPicture(std::string_view seed, uint32_t width, uint32_t height, double phase);

// CRC-32 as PNG uses it (exposed for the encoder's chunks).
uint32_t crc32(std::string_view data, uint32_t crc = 0);

}  // namespace lvg::demo
