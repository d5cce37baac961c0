#include "remote/curl/curl_global_initer.h"

#include <curl/curl.h>

#include "remote/curl/curl_library.h"

namespace Velun {

// A failed initialisation shows itself when the first handle cannot be made; nothing to do here.
CurlGlobalIniter::CurlGlobalIniter() { static_cast<void>(curlLibrary().global_init(0)); }

CurlGlobalIniter::~CurlGlobalIniter() { curlLibrary().global_cleanup(); }

std::shared_ptr<CurlGlobalIniter> acquireCurlGlobalIniter() {
  std::lock_guard lock(CURL_GLOBAL_INITER_MUTEX);
  if (auto live = CURL_GLOBAL_INITER_REF.lock()) return live;
  auto created = std::make_shared<CurlGlobalIniter>();
  CURL_GLOBAL_INITER_REF = created;
  return created;
}

}  // namespace Velun
