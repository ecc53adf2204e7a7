// The sink of every answer decoded as an envelope.
#pragma once

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>

#include "gateway/client.h"

namespace lvg::gateway {

constexpr std::string_view kTooLarge = "网关响应超过大小限制";

// Answers held in memory for decoding: at most one byte over the limit is kept, which is
// enough to tell that the limit was exceeded.
class MemorySink : public BodySink {
 public:
  // One allocation of the right size instead of repeated growth (and its copies).
  void expectSize(int64_t bytes) override {
    body_.reserve(static_cast<size_t>(std::min<int64_t>(bytes, kMaxAnswerBytes + 1)));
  }
  bool write(const char* data, size_t len) override {
    size_t room = kMaxAnswerBytes + 1 - body_.size();
    body_.append(data, std::min(len, room));
    if (body_.size() > kMaxAnswerBytes) {
      tooLarge_ = true;
      return false;
    }
    return true;
  }
  std::string errorText() const override {
    return tooLarge_ ? std::string(kTooLarge) : std::string();
  }
  bool tooLarge() const { return tooLarge_; }
  std::string& body() { return body_; }

 private:
  std::string body_;
  bool tooLarge_ = false;
};

}  // namespace lvg::gateway
