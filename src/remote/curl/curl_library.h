// The system's libcurl, loaded when the first transfer object is made rather than when the
// program starts: an agent without a management console never maps libcurl and the dozen
// libraries of protocols it brings along (LDAP, Kerberos, SSH, ...).
#pragma once

#include <curl/curl.h>

namespace Velun {

// libcurl's entry points the agent uses, with the signatures the header declares.
struct CurlLibrary {
  decltype(&::curl_global_init) global_init;
  decltype(&::curl_global_cleanup) global_cleanup;
  decltype(&::curl_easy_init) easy_init;
  decltype(&::curl_easy_setopt) easy_setopt;
  decltype(&::curl_easy_getinfo) easy_getinfo;
  decltype(&::curl_easy_duphandle) easy_duphandle;
  decltype(&::curl_easy_cleanup) easy_cleanup;
  decltype(&::curl_easy_strerror) easy_strerror;
  decltype(&::curl_slist_append) slist_append;
  decltype(&::curl_slist_free_all) slist_free_all;
  decltype(&::curl_multi_init) multi_init;
  decltype(&::curl_multi_setopt) multi_setopt;
  decltype(&::curl_multi_add_handle) multi_add_handle;
  decltype(&::curl_multi_remove_handle) multi_remove_handle;
  decltype(&::curl_multi_assign) multi_assign;
  decltype(&::curl_multi_socket_action) multi_socket_action;
  decltype(&::curl_multi_info_read) multi_info_read;
  decltype(&::curl_multi_cleanup) multi_cleanup;
};

// Loads libcurl on the first call (once per process; it stays loaded). Throws std::runtime_error
// naming what failed when the library or one of its entry points cannot be found.
const CurlLibrary& curlLibrary();

// Whether libcurl has been loaded in this process.
bool curlLibraryLoaded() noexcept;

}  // namespace Velun
