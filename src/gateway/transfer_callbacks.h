// libcurl's callbacks for one exchange: the answer's headers, its body, and the streamed
// request body. They share the exchange's state through `Transfer`.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "gateway/client.h"
#include "gateway/curl_api.h"

namespace lvg::gateway {

// The state of one exchange, shared with libcurl's callbacks.
struct Transfer {
  CURL* easy = nullptr;
  BodySource* source = nullptr;
  BodySink* sink = nullptr;
  int status = 0;
  bool headersDone = false;
  bool redirect = false;
  bool sinkStopped = false;  // onStatus() declined the body
  bool sinkAborted = false;  // write() refused data
  bool sourceFailed = false;
  bool sourceWaiting = false;  // the body is paused until the source can be read
  char errorBuffer[CURL_ERROR_SIZE] = {};
};

// CURLOPT_HEADERFUNCTION: at the end of the final answer's headers, refuses a redirect unread,
// tells the sink the declared length and the status, and stops when the sink declines the body.
size_t onHeader(char* data, size_t size, size_t count, void* userdata);
// CURLOPT_WRITEFUNCTION: hands the body to the sink; a refusal aborts the transfer.
size_t onWrite(char* data, size_t size, size_t count, void* userdata);
// CURLOPT_READFUNCTION: reads the streamed body; a source with nothing yet pauses the transfer.
size_t onRead(char* buf, size_t size, size_t count, void* userdata);

}  // namespace lvg::gateway
