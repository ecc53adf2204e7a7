/*
 * Draws artifact files and runs the drawing on one worker thread. draw chooses between a still PNG
 * and an animated PNG. Renderer keeps a job queue under mu_, and run takes jobs from it in order,
 * giving each a cancelled flag. fetch merges concurrent requests for one key: the first caller
 * posts the drawing and later callers wait in waiting_. Finished bytes are kept in shared_ only as
 * weak pointers, so they can be reused only while some holder keeps them alive.
 */
#include "renderer.h"

#include "png.h"

namespace lvg::demo {

std::string draw(const Drawing& d) {
  if (d.kind == "image") {
    return encodePng(d.width, d.height, renderPicture(d.seed, d.width, d.height, 0));
  }
  std::vector<std::string> frames;
  // Frame i gets phase i / frames, so 4 frames use 0, 0.25, 0.5 and 0.75 and the loop repeats
  // without a doubled frame.
  for (int64_t i = 0; i < d.frames; ++i) {
    frames.push_back(renderPicture(d.seed, d.width, d.height,
                                   static_cast<double>(i) / static_cast<double>(d.frames)));
  }
  return encodeApng(d.width, d.height, frames, 500);
}

// thread_ is declared last, so it starts after every other member has been constructed.
Renderer::Renderer(std::chrono::milliseconds delay) : delay_(delay), thread_([this] { run(); }) {}

std::string Renderer::render(const Drawing& d) const {
  if (delay_.count() > 0) {
    std::this_thread::sleep_for(delay_);
  }
  return draw(d);
}

Renderer::~Renderer() { stop(); }

void Renderer::post(std::function<void(bool)> job) {
  bool cancelled;
  {
    std::lock_guard lock(mu_);
    // exited_ is set only by run when it returns. After that, a job runs here with cancelled =
    // true and outside the lock, because fetch's jobs take mu_ themselves.
    cancelled = exited_;
    if (!cancelled) {
      jobs_.push_back(std::move(job));
      wake_.notify_one();
      return;
    }
  }
  job(true);  // the worker is gone: nothing will run it later
}

Bytes Renderer::shared(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = shared_.find(key);
  return it == shared_.end() ? nullptr : it->second.lock();
}

void Renderer::fetch(const std::string& key, const Drawing& drawing,
                     std::function<void(Bytes)> done) {
  {
    std::unique_lock lock(mu_);
    if (auto it = shared_.find(key); it != shared_.end()) {
      if (Bytes bytes = it->second.lock()) {
        lock.unlock();
        done(std::move(bytes));
        return;
      }
    }
    auto& waiters = waiting_[key];
    waiters.push_back(std::move(done));
    // Only the first waiter for a key posts a job; later ones are called when that job finishes.
    if (waiters.size() > 1) {
      return;  // already being drawn
    }
  }
  post([this, key, drawing](bool cancelled) {
    Bytes bytes;
    if (!cancelled) {
      bytes = std::make_shared<const std::string>(render(drawing));
    }
    std::vector<std::function<void(Bytes)>> waiters;
    {
      std::lock_guard lock(mu_);
      // Expired entries of every key are pruned on each completion. A cancelled job stores nothing
      // and hands nullptr to all waiters.
      std::erase_if(shared_, [](const auto& e) { return e.second.expired(); });
      if (bytes) {
        shared_[key] = bytes;
      }
      // The waiters are moved out and called after the lock is released, so a callback may call
      // fetch or shared again.
      waiters = std::move(waiting_[key]);
      waiting_.erase(key);
    }
    for (auto& w : waiters) {
      w(bytes);
    }
  });
}

void Renderer::stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) {
    thread_.join();
  }
}

void Renderer::run() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) {
      exited_ = true;  // stopping, and nothing left: later jobs run where they are posted
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Once stopping_ is set, the jobs still queued are handed out as cancelled until the queue is
    // empty.
    const bool cancelled = stopping_;
    lock.unlock();
    job(cancelled);
    lock.lock();
  }
}

}  // namespace lvg::demo
