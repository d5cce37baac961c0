#pragma once

#include <signal.h>
#include <sys/resource.h>

#include <cstdint>

namespace Velun::test {

// A disk that is full past a given size, for the cases of what the agent does when its writes
// fail. A file size limit stands in for it. Past the limit the kernel would end the process with
// SIGXFSZ where a full disk only fails the write, so the signal is ignored while the limit holds;
// both end with the object (or `restore`), however the case is left, and later cases run with
// the process's own settings.
class FullDisk {
 public:
  explicit FullDisk(std::uintmax_t bytes) {
    previousHandler_ = ::signal(SIGXFSZ, SIG_IGN);
    ::getrlimit(RLIMIT_FSIZE, &original_);
    rlimit full = original_;
    full.rlim_cur = static_cast<rlim_t>(bytes);
    limited_ = ::setrlimit(RLIMIT_FSIZE, &full) == 0;
  }
  ~FullDisk() { restore(); }
  FullDisk(const FullDisk&) = delete;
  FullDisk& operator=(const FullDisk&) = delete;

  // Whether the limit took effect.
  bool limited() const { return limited_; }

  void restore() {
    if (restored_) return;
    restored_ = true;
    if (limited_) ::setrlimit(RLIMIT_FSIZE, &original_);
    ::signal(SIGXFSZ, previousHandler_);
  }

 private:
  rlimit original_{};
  sighandler_t previousHandler_ = SIG_DFL;
  bool limited_ = false;
  bool restored_ = false;
};

}  // namespace Velun::test
