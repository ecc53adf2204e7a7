/*
 * The three libcurl callbacks each recover the exchange's Transfer from userdata and record in its
 * flags why they stopped. A refusal reaches the caller only as libcurl's own error code, so the
 * flags carry the reason. onHeader waits for the blank line that ends a header block and skips
 * interim answers. At the final answer it records the status, refuses a redirect, and gives the
 * sink the length and status before any body byte arrives. onWrite and onRead then move body bytes
 * to the sink and from the source.
 */
#include "gateway/transfer_callbacks.h"

#include <string_view>

namespace lvg::gateway {

size_t onHeader(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (t->headersDone) {
    return len;  // trailers of a chunked answer
  }
  std::string_view line(data, len);
  // Only the empty line that ends a header block matters; every other header line is passed over.
  if (line != "\r\n" && line != "\n") {
    return len;
  }
  long code = 0;
  curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
  // For example, after "100 Continue" the status stays unset and headersDone stays false, so the
  // next block is examined too.
  if (code < 200) {
    return len;  // an interim answer; the final one follows
  }
  t->status = static_cast<int>(code);
  t->headersDone = true;
  if (t->status / 100 == 3) {
    // Refused unread: a redirect could carry the key to another address.
    t->redirect = true;
    return 0;
  }
  curl_off_t length = -1;
  // The length is passed on only when the answer declared one; libcurl gives -1 when it is
  // unknown.
  if (curl().easy_getinfo(t->easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length) == CURLE_OK &&
      length >= 0) {
    t->sink->expectSize(static_cast<int64_t>(length));
  }
  if (!t->sink->onStatus(t->status)) {
    t->sinkStopped = true;
    return 0;
  }
  return len;
}

size_t onWrite(char* data, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t len = size * count;
  if (!t->sink->write(data, len)) {
    t->sinkAborted = true;
    return 0;
  }
  return len;
}

size_t onRead(char* buf, size_t size, size_t count, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  ssize_t n = t->source->read(buf, size * count);
  if (n == BodySource::kWait) {
    t->sourceWaiting = true;
    return CURL_READFUNC_PAUSE;
  }
  if (n < 0) {
    t->sourceFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return static_cast<size_t>(n);
}

}  // namespace lvg::gateway
