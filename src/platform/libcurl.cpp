#include "platform/libcurl.h"

#include <dlfcn.h>

namespace zyt::curl {
namespace {

constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  Library lib{};
  std::string why;  // empty once loaded
};

// The first symbol missing is the one `why` names.
template <class F>
void bind(void* handle, const char* name, F& out, std::string& why) {
  out = reinterpret_cast<F>(::dlsym(handle, name));
  if (out == nullptr && why.empty()) why = std::string(kSoname) + " has no " + name;
}

Loaded load() {
  Loaded l;
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (h == nullptr) {
    const char* e = ::dlerror();
    l.why = std::string("cannot load ") + kSoname + (e ? std::string(": ") + e : "");
    return l;
  }
  Library& b = l.lib;
  std::string& w = l.why;
  decltype(&::curl_global_init) globalInit = nullptr;
  bind(h, "curl_global_init", globalInit, w);
  bind(h, "curl_easy_init", b.easyInit, w);
  bind(h, "curl_easy_cleanup", b.easyCleanup, w);
  bind(h, "curl_easy_setopt", b.easySetopt, w);
  bind(h, "curl_easy_perform", b.easyPerform, w);
  bind(h, "curl_easy_getinfo", b.easyGetinfo, w);
  bind(h, "curl_easy_strerror", b.easyStrerror, w);
  bind(h, "curl_slist_append", b.slistAppend, w);
  bind(h, "curl_slist_free_all", b.slistFreeAll, w);
  bind(h, "curl_url", b.url, w);
  bind(h, "curl_url_cleanup", b.urlCleanup, w);
  bind(h, "curl_url_set", b.urlSet, w);
  bind(h, "curl_url_get", b.urlGet, w);
  bind(h, "curl_free", b.free, w);
  if (w.empty() && globalInit(CURL_GLOBAL_DEFAULT) != CURLE_OK) w = "curl_global_init failed";
  // Kept for the life of the process, as a linked library would be.
  return l;
}

}  // namespace

const Library* library(std::string* why) {
  static const Loaded loaded = load();
  if (!loaded.why.empty()) {
    if (why) *why = loaded.why;
    return nullptr;
  }
  return &loaded.lib;
}

}  // namespace zyt::curl
