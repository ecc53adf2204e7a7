#include "gateway/curl_api.h"

#include <dlfcn.h>

#include <mutex>

namespace lvg::gateway {
namespace {

CurlApi gApi{};
std::string gWhy;
bool gLoaded = false;

template <class F>
bool bind(void* lib, const char* name, F& slot) {
  slot = reinterpret_cast<F>(::dlsym(lib, name));
  if (slot == nullptr) {
    gWhy = std::string("libcurl lacks ") + name;
    return false;
  }
  return true;
}

void load() {
  void* lib = ::dlopen("libcurl.so.4", RTLD_NOW | RTLD_LOCAL);
  if (lib == nullptr) {
    const char* err = ::dlerror();
    gWhy = err != nullptr ? err : "libcurl.so.4 cannot be loaded";
    return;
  }
  CurlApi& a = gApi;
  bool ok =
      bind(lib, "curl_global_init", a.global_init) && bind(lib, "curl_easy_init", a.easy_init) &&
      bind(lib, "curl_easy_cleanup", a.easy_cleanup) &&
      bind(lib, "curl_easy_reset", a.easy_reset) && bind(lib, "curl_easy_setopt", a.easy_setopt) &&
      bind(lib, "curl_easy_getinfo", a.easy_getinfo) &&
      bind(lib, "curl_easy_strerror", a.easy_strerror) &&
      bind(lib, "curl_easy_pause", a.easy_pause) && bind(lib, "curl_multi_init", a.multi_init) &&
      bind(lib, "curl_multi_cleanup", a.multi_cleanup) &&
      bind(lib, "curl_multi_add_handle", a.multi_add_handle) &&
      bind(lib, "curl_multi_remove_handle", a.multi_remove_handle) &&
      bind(lib, "curl_multi_perform", a.multi_perform) &&
      bind(lib, "curl_multi_info_read", a.multi_info_read) &&
      bind(lib, "curl_multi_poll", a.multi_poll) &&
      bind(lib, "curl_slist_append", a.slist_append) &&
      bind(lib, "curl_slist_free_all", a.slist_free_all) && bind(lib, "curl_url", a.url) &&
      bind(lib, "curl_url_set", a.url_set) && bind(lib, "curl_url_get", a.url_get) &&
      bind(lib, "curl_url_cleanup", a.url_cleanup) &&
      bind(lib, "curl_url_strerror", a.url_strerror) && bind(lib, "curl_free", a.free);
  if (!ok) {
    return;
  }
  if (a.global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
    gWhy = "libcurl initialisation failed";
    return;
  }
  // The library stays loaded for the life of the process.
  gLoaded = true;
}

}  // namespace

const CurlApi* loadCurl(std::string& why) {
  static std::once_flag once;
  std::call_once(once, load);
  if (!gLoaded) {
    why = gWhy;
    return nullptr;
  }
  return &gApi;
}

const CurlApi& curl() { return gApi; }

}  // namespace lvg::gateway
