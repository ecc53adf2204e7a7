// Draws artifacts away from the HTTP event loops: one worker thread takes jobs in order, and
// every download in progress of one artifact shares one immutable copy of its bytes.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lvg::demo {

// What an artifact's bytes are drawn from; the same drawing always gives the same bytes.
struct Drawing {
  std::string kind;  // "image" or "video"
  std::string seed;
  uint32_t width = 0;
  uint32_t height = 0;
  int64_t frames = 1;
};

// The artifact's file: a PNG, or an animated PNG for a video.
std::string draw(const Drawing& d);

using Bytes = std::shared_ptr<const std::string>;

class Renderer {
 public:
  // delay: how long each drawing takes at least (tests make drawings slow with it).
  explicit Renderer(std::chrono::milliseconds delay = std::chrono::milliseconds(0));
  ~Renderer();
  Renderer(const Renderer&) = delete;
  Renderer& operator=(const Renderer&) = delete;

  // Runs job on the worker thread, in the order posted. After stop() has begun, the jobs still
  // waiting run with cancelled = true and should only release what they hold.
  void post(std::function<void(bool cancelled)> job);

  // The bytes of the artifact `key` while some download still holds them; nullptr otherwise.
  Bytes shared(const std::string& key);

  // Calls done with the artifact's bytes, drawn on the worker thread (once for every fetch of
  // the same key that arrives before they are ready), or with nullptr when stopping.
  void fetch(const std::string& key, const Drawing& drawing, std::function<void(Bytes)> done);

  // Draws on the calling thread (for jobs running on the worker), taking the delay.
  std::string render(const Drawing& d) const;

  // Runs what is queued as cancelled and joins the worker; idempotent.
  void stop();

 private:
  void run();

  const std::chrono::milliseconds delay_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::deque<std::function<void(bool)>> jobs_;
  bool stopping_ = false;
  bool exited_ = false;
  std::map<std::string, std::weak_ptr<const std::string>> shared_;
  std::map<std::string, std::vector<std::function<void(Bytes)>>> waiting_;
  std::thread thread_;
};

}  // namespace lvg::demo
