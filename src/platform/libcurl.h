#pragma once
// libcurl, loaded on the first transfer: the service starts and idles without
// it and the two dozen libraries it brings in.
#include <curl/curl.h>

#include <string>

namespace zyt::curl {

struct Library {
  decltype(&::curl_easy_init) easyInit;
  decltype(&::curl_easy_cleanup) easyCleanup;
  decltype(&::curl_easy_setopt) easySetopt;
  decltype(&::curl_easy_perform) easyPerform;
  decltype(&::curl_easy_getinfo) easyGetinfo;
  decltype(&::curl_easy_strerror) easyStrerror;
  decltype(&::curl_slist_append) slistAppend;
  decltype(&::curl_slist_free_all) slistFreeAll;
  decltype(&::curl_url) url;
  decltype(&::curl_url_cleanup) urlCleanup;
  decltype(&::curl_url_set) urlSet;
  decltype(&::curl_url_get) urlGet;
  decltype(&::curl_free) free;
};

// Loaded and initialised once; null, with `why` set, if it cannot be.
const Library* library(std::string* why = nullptr);

}  // namespace zyt::curl
