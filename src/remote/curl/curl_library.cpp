#include "remote/curl/curl_library.h"

#include <dlfcn.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace Velun {

namespace {

// The soname of the libcurl build (OpenSSL flavour) whose header the agent compiles against.
constexpr const char* kCurlSoname = "libcurl.so.4";

std::atomic<bool> curlLoaded{false};

template <typename Function>
void bindCurlEntry(void* library, const char* name, Function& entry) {
  void* address = ::dlsym(library, name);
  if (address == nullptr) throw std::runtime_error(std::string("libcurl has no entry point ") + name);
  entry = reinterpret_cast<Function>(address);
}

CurlLibrary loadCurlLibrary() {
  // Bound now rather than lazily, so that a missing symbol shows here and not mid-transfer;
  // local, so that its symbols do not resolve those of libraries loaded after it.
  void* library = ::dlopen(kCurlSoname, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = ::dlerror();
    throw std::runtime_error(std::string("libcurl cannot be loaded: ") + (why != nullptr ? why : kCurlSoname));
  }
  CurlLibrary curl{};
  bindCurlEntry(library, "curl_global_init", curl.global_init);
  bindCurlEntry(library, "curl_global_cleanup", curl.global_cleanup);
  bindCurlEntry(library, "curl_easy_init", curl.easy_init);
  bindCurlEntry(library, "curl_easy_setopt", curl.easy_setopt);
  bindCurlEntry(library, "curl_easy_getinfo", curl.easy_getinfo);
  bindCurlEntry(library, "curl_easy_duphandle", curl.easy_duphandle);
  bindCurlEntry(library, "curl_easy_cleanup", curl.easy_cleanup);
  bindCurlEntry(library, "curl_easy_strerror", curl.easy_strerror);
  bindCurlEntry(library, "curl_slist_append", curl.slist_append);
  bindCurlEntry(library, "curl_slist_free_all", curl.slist_free_all);
  bindCurlEntry(library, "curl_multi_init", curl.multi_init);
  bindCurlEntry(library, "curl_multi_setopt", curl.multi_setopt);
  bindCurlEntry(library, "curl_multi_add_handle", curl.multi_add_handle);
  bindCurlEntry(library, "curl_multi_remove_handle", curl.multi_remove_handle);
  bindCurlEntry(library, "curl_multi_assign", curl.multi_assign);
  bindCurlEntry(library, "curl_multi_socket_action", curl.multi_socket_action);
  bindCurlEntry(library, "curl_multi_info_read", curl.multi_info_read);
  bindCurlEntry(library, "curl_multi_cleanup", curl.multi_cleanup);
  // The handle is kept for the life of the process: libcurl's global state must not go away
  // under a later user.
  curlLoaded = true;
  return curl;
}

}  // namespace

const CurlLibrary& curlLibrary() {
  // A failed load throws out of the initialiser, so the next caller tries again.
  static const CurlLibrary library = loadCurlLibrary();
  return library;
}

bool curlLibraryLoaded() noexcept { return curlLoaded; }

}  // namespace Velun
