// libcurl, loaded when the first gateway client is built. Commands that never talk to the
// gateway (help, version, usage errors, install-skill) then start without mapping libcurl and
// the few dozen libraries it depends on.
//
// The code compiles against libcurl 7.74 headers and runs against any libcurl from 7.66 on
// (curl_multi_poll): what later versions added is looked up when loading, and the older
// equivalent is used where it is missing. A build with LVG_CURL_STATIC (Windows) links libcurl
// into the program instead and takes every function from the link: nothing is loaded there.
#pragma once

#include <curl/curl.h>

#include <string>

namespace lvg::gateway {

struct CurlApi {
  CURLcode (*global_init)(long flags);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL* h);
  void (*easy_reset)(CURL* h);
  CURLcode (*easy_setopt)(CURL* h, CURLoption option, ...);
  CURLcode (*easy_getinfo)(CURL* h, CURLINFO info, ...);
  const char* (*easy_strerror)(CURLcode code);
  CURLcode (*easy_pause)(CURL* h, int bitmask);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM* m);
  CURLMcode (*multi_add_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_remove_handle)(CURLM* m, CURL* h);
  CURLMcode (*multi_perform)(CURLM* m, int* running);
  CURLMsg* (*multi_info_read)(CURLM* m, int* queued);
  CURLMcode (*multi_poll)(CURLM* m, struct curl_waitfd extra[], unsigned int count, int timeoutMs,
                          int* ready);
  curl_slist* (*slist_append)(curl_slist* list, const char* line);
  void (*slist_free_all)(curl_slist* list);
  CURLU* (*url)();
  CURLUcode (*url_set)(CURLU* u, CURLUPart part, const char* content, unsigned int flags);
  CURLUcode (*url_get)(const CURLU* u, CURLUPart part, char** content, unsigned int flags);
  void (*url_cleanup)(CURLU* u);
  // nullptr before libcurl 7.80: use urlErrorText().
  const char* (*url_strerror)(CURLUcode code);
  void (*free)(void* p);
  // From the static link only: nullptr where libcurl is loaded at run time, whose callers wake
  // curl_multi_poll through a descriptor instead.
  CURLMcode (*multi_wakeup)(CURLM* m);
};

// Loads libcurl once (thread-safe; with LVG_CURL_STATIC, binds the linked one) and initialises
// it. nullptr when it cannot be loaded; `why` then holds the loader's reason.
const CurlApi* loadCurl(std::string& why);

// The loaded library; only valid after a successful loadCurl().
const CurlApi& curl();

// The oldest libcurl the client runs with.
inline constexpr const char* kMinimumCurl = "7.66.0";

// Limits the transfer to http and https: by name from libcurl 7.85 on, by the older bitmask
// before (the name option then reports itself unknown).
CURLcode allowOnlyHttp(CURL* h);

// libcurl's text for a URL parser error, or a fixed one before libcurl 7.80.
const char* urlErrorText(CURLUcode code);

}  // namespace lvg::gateway
