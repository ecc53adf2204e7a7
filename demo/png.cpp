/*
 * Builds PNG and animated PNG files without a compression library. scanlines puts a filter byte
 * before each pixel row, zlibStored wraps the result in a zlib stream of stored deflate blocks
 * with an Adler-32 trailer, and chunk frames each payload with its length, type and CRC. header
 * writes the signature and IHDR that both encoders start with. encodePng then adds one IDAT.
 * encodeApng adds acTL and an fcTL per frame, with the first frame in IDAT and later frames in
 * fdAT, all numbered from one sequence counter. renderPicture makes the RGB bytes from a seed and
 * is independent of the encoder.
 */
#include "png.h"

#include <algorithm>
#include <array>
#include <cmath>

namespace lvg::demo {
namespace {

constexpr std::string_view kSignature("\x89PNG\r\n\x1a\n", 8);

// Built once, on the first call, and reused afterwards. Entry n is the register after byte n is
// shifted through eight steps, which lets crc32 handle a whole byte with one lookup.
const std::array<uint32_t, 256>& crcTable() {
  static const std::array<uint32_t, 256> table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      }
      t[n] = c;
    }
    return t;
  }();
  return table;
}

// The a sum starts at 1 and adds each byte; b adds each running a; both are taken modulo 65521.
// For "ab" (97, 98), a goes 98 then 196 and b goes 98 then 294, so the result is 294 << 16 | 196.
uint32_t adler32(std::string_view data) {
  uint32_t a = 1;
  uint32_t b = 0;
  for (unsigned char c : data) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

// Writes big-endian, the byte order of PNG lengths, CRCs and header fields; each cast keeps only
// the low 8 bits of the shifted value.
void put32(std::string& out, uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

void put16(std::string& out, uint16_t v) {
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// A zlib stream of stored (uncompressed) deflate blocks.
std::string zlibStored(std::string_view data) {
  std::string out = "\x78\x01";
  size_t pos = 0;
  do {
    // A stored block's length field is 16 bits, so a block holds at most 65535 bytes: 70000 bytes
    // give blocks of 65535 and 4465. The do-while still writes one final empty block when data is
    // empty.
    size_t len = std::min<size_t>(65535, data.size() - pos);
    bool last = pos + len == data.size();
    // Bit 0 marks the final block, and zero type bits select a stored block.
    out += static_cast<char>(last ? 1 : 0);
    // LEN is written little-endian and followed by its complement NLEN, unlike the big-endian
    // chunk fields.
    out += static_cast<char>(len & 0xFF);
    out += static_cast<char>(len >> 8);
    out += static_cast<char>(~len & 0xFF);
    out += static_cast<char>((~len >> 8) & 0xFF);
    out.append(data.substr(pos, len));
    pos += len;
  } while (pos < data.size());
  // The checksum covers the uncompressed data only, not the block headers.
  put32(out, adler32(data));
  return out;
}

// The CRC covers the type and the data but not the length, so the two are joined in body before
// hashing.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  put32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body.append(data);
  out += body;
  put32(out, crc32(body));
}

// Scanlines with filter type 0 in front of each row.
std::string scanlines(uint32_t width, uint32_t height, const std::string& rgb) {
  std::string raw;
  // Each row becomes one filter byte plus width * 3 pixel bytes, so a 2x2 image gives 2 * (6 + 1)
  // = 14 bytes.
  raw.reserve(static_cast<size_t>(height) * (width * 3 + 1));
  for (uint32_t y = 0; y < height; ++y) {
    raw += '\0';
    raw.append(rgb, static_cast<size_t>(y) * width * 3, static_cast<size_t>(width) * 3);
  }
  return raw;
}

std::string header(uint32_t width, uint32_t height) {
  std::string ihdr;
  put32(ihdr, width);
  put32(ihdr, height);
  ihdr += '\x08';  // bit depth
  ihdr += '\x02';  // truecolour
  ihdr += '\0';    // deflate
  ihdr += '\0';    // adaptive filtering
  ihdr += '\0';    // no interlace
  std::string out(kSignature);
  chunk(out, "IHDR", ihdr);
  return out;
}

// The frame covers the whole canvas at offset 0,0. Its delay is the fraction delayMs / 1000
// seconds, written as numerator then denominator.
std::string frameControl(uint32_t seq, uint32_t width, uint32_t height, uint16_t delayMs) {
  std::string fc;
  put32(fc, seq);
  put32(fc, width);
  put32(fc, height);
  put32(fc, 0);  // x offset
  put32(fc, 0);  // y offset
  put16(fc, delayMs);
  put16(fc, 1000);
  fc += '\0';  // dispose: none
  fc += '\0';  // blend: source
  return fc;
}

}  // namespace

// The inversion before and after lets a caller continue a CRC: passing one call's result as crc
// for the next part gives the CRC of both parts together, and the default 0 starts a fresh one.
uint32_t crc32(std::string_view data, uint32_t crc) {
  const auto& table = crcTable();
  crc = ~crc;
  for (unsigned char c : data) {
    crc = table[(crc ^ c) & 0xFF] ^ (crc >> 8);
  }
  return ~crc;
}

std::string encodePng(uint32_t width, uint32_t height, const std::string& rgb) {
  std::string out = header(width, height);
  chunk(out, "IDAT", zlibStored(scanlines(width, height, rgb)));
  chunk(out, "IEND", "");
  return out;
}

std::string encodeApng(uint32_t width, uint32_t height, const std::vector<std::string>& frames,
                       uint16_t delayMs) {
  std::string out = header(width, height);
  std::string actl;
  put32(actl, static_cast<uint32_t>(frames.size()));
  put32(actl, 0);  // loop forever
  chunk(out, "acTL", actl);
  // fcTL and fdAT take numbers from one counter. With three frames the order is fcTL 0, IDAT, fcTL
  // 1, fdAT 2, fcTL 3, fdAT 4.
  uint32_t seq = 0;
  for (size_t i = 0; i < frames.size(); ++i) {
    chunk(out, "fcTL", frameControl(seq++, width, height, delayMs));
    std::string data = zlibStored(scanlines(width, height, frames[i]));
    // The first frame goes in IDAT so that a plain PNG viewer shows it. Later frames go in fdAT,
    // whose data starts with its own sequence number.
    if (i == 0) {
      chunk(out, "IDAT", data);
    } else {
      std::string fdat;
      put32(fdat, seq++);
      fdat += data;
      chunk(out, "fdAT", fdat);
    }
  }
  chunk(out, "IEND", "");
  return out;
}

std::string renderPicture(std::string_view seed, uint32_t width, uint32_t height, double phase) {
  auto byte = [&](size_t i) -> double {
    // Seed bytes are read cyclically, so a short seed repeats; an empty seed makes every byte 128.
    return seed.empty() ? 128.0 : static_cast<unsigned char>(seed[i % seed.size()]);
  };
  // Three colours for the corners and a wave whose frequency and angle come from the seed.
  const double c0[3] = {byte(0), byte(1), byte(2)};
  const double c1[3] = {byte(3), byte(4), byte(5)};
  const double c2[3] = {byte(6), byte(7), byte(8)};
  // freq runs from 2.0 (byte 0) to about 9.97 (byte 255), and angle runs from 0 to pi.
  const double freq = 2.0 + byte(9) / 32.0;
  const double angle = byte(10) / 255.0 * 3.14159265358979;
  const double dx = std::cos(angle);
  const double dy = std::sin(angle);
  const double kTwoPi = 6.28318530717959;

  std::string rgb;
  rgb.reserve(static_cast<size_t>(width) * height * 3);
  for (uint32_t y = 0; y < height; ++y) {
    // Coordinates go from 0 at the first row or column to 1 at the last. A single row or column
    // divides by 1 and stays at 0.
    const double v = static_cast<double>(y) / (height > 1 ? height - 1 : 1);
    for (uint32_t x = 0; x < width; ++x) {
      const double u = static_cast<double>(x) / (width > 1 ? width - 1 : 1);
      // wave stays in [0, 1]. A phase of 1 shifts it by one whole period, so phases from 0 up to 1
      // animate one cycle.
      const double wave = 0.5 + 0.5 * std::sin(kTwoPi * (freq * (u * dx + v * dy) + phase));
      for (int k = 0; k < 3; ++k) {
        const double base = c0[k] * (1 - u) + c1[k] * u;
        // A horizontal c0 to c1 gradient is mixed with up to 45% of c2, more strongly toward the
        // bottom. At u = 0, v = 1 and wave = 1 the value is 0.55 * c0 + 0.45 * c2.
        const double value = base * (1 - 0.45 * wave) + c2[k] * 0.45 * wave * (0.5 + 0.5 * v);
        // Clamped before rounding, so every value fits in one byte.
        rgb += static_cast<char>(
            static_cast<unsigned char>(std::lround(std::clamp(value, 0.0, 255.0))));
      }
    }
  }
  return rgb;
}

}  // namespace lvg::demo
