/*
 * Binds libcurl's functions into one process-wide table, either from the static link or from a
 * library opened at run time, and then runs libcurl's global initialisation. loadCurl does this
 * once under std::call_once, and gLoaded and gWhy keep the outcome, so every later call returns
 * the same table or the same reason. curl() hands out the table without any check, so it is only
 * usable after a successful loadCurl. allowOnlyHttp and urlErrorText pick a newer or an older
 * libcurl entry point at call time.
 */
#include "gateway/curl_api.h"

#include <mutex>

#if !defined(LVG_CURL_STATIC)
#include "platform/dynamic_library.h"
#include "platform/platform.h"
#endif

namespace lvg::gateway {
namespace {

// The table's pointers stay null until bind fills them. A failed run-time bind can leave some of
// them set, but loadCurl returns the table only when gLoaded is true.
CurlApi gApi{};
// Set only on failure, either by bind or by load, and copied out by loadCurl.
std::string gWhy;
// Becomes true only after both bind and global_init succeed.
bool gLoaded = false;

#if defined(LVG_CURL_STATIC)

// libcurl is part of the program: every function is there, of the version it was built with.
bool bind() {
  CurlApi& a = gApi;
  a.global_init = curl_global_init;
  a.easy_init = curl_easy_init;
  a.easy_cleanup = curl_easy_cleanup;
  a.easy_reset = curl_easy_reset;
  a.easy_setopt = curl_easy_setopt;
  a.easy_getinfo = curl_easy_getinfo;
  a.easy_strerror = curl_easy_strerror;
  a.easy_pause = curl_easy_pause;
  a.multi_init = curl_multi_init;
  a.multi_cleanup = curl_multi_cleanup;
  a.multi_add_handle = curl_multi_add_handle;
  a.multi_remove_handle = curl_multi_remove_handle;
  a.multi_perform = curl_multi_perform;
  a.multi_info_read = curl_multi_info_read;
  a.multi_poll = curl_multi_poll;
  a.slist_append = curl_slist_append;
  a.slist_free_all = curl_slist_free_all;
  a.url = curl_url;
  a.url_set = curl_url_set;
  // The handle is const in the declaration from libcurl 8 on, not before.
  a.url_get = [](const CURLU* u, CURLUPart part, char** content, unsigned int flags) {
    return curl_url_get(const_cast<CURLU*>(u), part, content, flags);
  };
  a.url_cleanup = curl_url_cleanup;
  // Here url_strerror comes from the link, while the run-time bind treats it as optional.
  a.url_strerror = curl_url_strerror;
  a.free = curl_free;
  // Only the static bind sets multi_wakeup; the run-time bind leaves it null.
  a.multi_wakeup = curl_multi_wakeup;
  return true;
}

#else

// Binds the functions of the library opened at run time; false with gWhy set when one is
// missing.
bool bind() {
  // Opened only on the first call. As a function static it is not destroyed before exit, so the
  // bound pointers keep pointing into a mapped library.
  static platform::DynamicLibrary lib(platform::curlLibraryNames());
  CurlApi& a = gApi;
  // The && chain stops at the first missing symbol, so later pointers stay null. url_strerror is
  // left to bindOptional below, and multi_wakeup is not bound here at all.
  bool ok =
      lib.ok() && lib.bind("curl_global_init", a.global_init) &&
      lib.bind("curl_easy_init", a.easy_init) && lib.bind("curl_easy_cleanup", a.easy_cleanup) &&
      lib.bind("curl_easy_reset", a.easy_reset) && lib.bind("curl_easy_setopt", a.easy_setopt) &&
      lib.bind("curl_easy_getinfo", a.easy_getinfo) &&
      lib.bind("curl_easy_strerror", a.easy_strerror) &&
      lib.bind("curl_easy_pause", a.easy_pause) && lib.bind("curl_multi_init", a.multi_init) &&
      lib.bind("curl_multi_cleanup", a.multi_cleanup) &&
      lib.bind("curl_multi_add_handle", a.multi_add_handle) &&
      lib.bind("curl_multi_remove_handle", a.multi_remove_handle) &&
      lib.bind("curl_multi_perform", a.multi_perform) &&
      lib.bind("curl_multi_info_read", a.multi_info_read) &&
      lib.bind("curl_multi_poll", a.multi_poll) && lib.bind("curl_slist_append", a.slist_append) &&
      lib.bind("curl_slist_free_all", a.slist_free_all) && lib.bind("curl_url", a.url) &&
      lib.bind("curl_url_set", a.url_set) && lib.bind("curl_url_get", a.url_get) &&
      lib.bind("curl_url_cleanup", a.url_cleanup) && lib.bind("curl_free", a.free);
  if (!ok) {
    gWhy = lib.why();
    // The version note is added only when a library was actually opened. A library that cannot be
    // found reports just the loader's text, while one that lacks a symbol is blamed on its age.
    if (!lib.name().empty()) {
      gWhy += std::string(" (libcurl ") + kMinimumCurl + " or later is needed)";
    }
    return false;
  }
  // The result is ignored: when the symbol is absent, url_strerror stays null and urlErrorText
  // uses its own texts.
  lib.bindOptional("curl_url_strerror", a.url_strerror);
  return true;
}

#endif

// Runs at most once per process. A failure at either step is therefore permanent, and gLoaded
// stays false.
void load() {
  if (!bind()) {
    return;
  }
  CurlApi& a = gApi;
  // global_init must come before any other libcurl call. If it fails, the table is bound but never
  // returned by loadCurl.
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    gWhy = "libcurl initialisation failed";
    return;
  }
  // The library stays loaded for the life of the process.
  gLoaded = true;
}

}  // namespace

// On success `why` is left untouched. On failure each call copies the same gWhy, because load is
// never retried.
const CurlApi* loadCurl(std::string& why) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!gLoaded) {
    why = gWhy;
    return nullptr;
  }
  return &gApi;
}

// Unchecked: before a successful loadCurl, every pointer here may be null.
const CurlApi& curl() { return gApi; }

CURLcode allowOnlyHttp(CURL* h) {
  // Both options by number (CURLOPT_PROTOCOLS_STR, CURLOPT_PROTOCOLS): the first is not in the
  // 7.74 headers, and the second is marked deprecated in later ones.
  constexpr auto kProtocolsByName = static_cast<CURLoption>(CURLOPTTYPE_OBJECTPOINT + 318);
  constexpr auto kProtocolsBitmask = static_cast<CURLoption>(CURLOPTTYPE_LONG + 181);
  // Tried first because a library that knows the name option accepts the list as given.
  CURLcode rc = gApi.easy_setopt(h, kProtocolsByName, "http,https");
  // Only an unknown option falls back to the bitmask. Any other error from the first attempt is
  // returned as it is.
  if (rc == CURLE_UNKNOWN_OPTION) {
    rc =
        gApi.easy_setopt(h, kProtocolsBitmask, static_cast<long>(CURLPROTO_HTTP | CURLPROTO_HTTPS));
  }
  return rc;
}

const char* urlErrorText(CURLUcode code) {
  // Set only when the library exported the function.
  if (gApi.url_strerror != nullptr) {
    return gApi.url_strerror(code);
  }
  // Only five codes have their own text here; every other code gets the generic parse message.
  switch (code) {
    case CURLUE_MALFORMED_INPUT:
      return "Malformed input to a URL function";
    case CURLUE_BAD_PORT_NUMBER:
      return "Port number was not a decimal number between 0 and 65535";
    case CURLUE_UNSUPPORTED_SCHEME:
      return "Unsupported URL scheme";
    case CURLUE_OUT_OF_MEMORY:
      return "Out of memory";
    case CURLUE_NO_HOST:
      return "No host part in the URL";
    default:
      return "URL parse error";
  }
}

}  // namespace lvg::gateway
