// libcurl's global initialisation, shared by every user of libcurl in the process.
//
// libcurl must be initialised before the first handle is made and cleaned up only after the last
// one is gone. Each user holds the shared initialiser from acquireCurlGlobalIniter for its own
// lifetime; the last holder to let go runs the clean-up, and a later user starts afresh.
#pragma once

#include <memory>
#include <mutex>

namespace Velun {

// Loads libcurl (throwing std::runtime_error when it cannot) and runs its global initialisation
// (no optional parts) when made, and its global clean-up when destroyed.
class CurlGlobalIniter {
 public:
  CurlGlobalIniter();
  ~CurlGlobalIniter();
  CurlGlobalIniter(const CurlGlobalIniter&) = delete;
  CurlGlobalIniter& operator=(const CurlGlobalIniter&) = delete;
};

// The live initialiser, if any; it never keeps the initialiser alive by itself.
inline constinit std::weak_ptr<CurlGlobalIniter> CURL_GLOBAL_INITER_REF;
// Guards the look-up-or-create step on CURL_GLOBAL_INITER_REF.
inline constinit std::mutex CURL_GLOBAL_INITER_MUTEX;

// The live initialiser, or a new one recorded in CURL_GLOBAL_INITER_REF.
std::shared_ptr<CurlGlobalIniter> acquireCurlGlobalIniter();

}  // namespace Velun
