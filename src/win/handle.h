// Kernel object handles: handleapi.
#pragma once

#include <utility>

#include "win/types.h"

namespace win {

// Closes a handle that a Create/Open call returned. FALSE with ERROR_INVALID_HANDLE for a null,
// invalid, pseudo or already closed handle.
BOOL CloseHandle(HANDLE handle);

// Owns one kernel object handle and closes it when it goes; empty holds nothing (null or
// INVALID_HANDLE_VALUE, as the Create/Open calls report failure either way).
class UniqueHandle {
 public:
  UniqueHandle() = default;
  explicit UniqueHandle(HANDLE handle) : handle_(handle) {}
  UniqueHandle(UniqueHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  UniqueHandle& operator=(UniqueHandle&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, nullptr));
    return *this;
  }
  UniqueHandle(const UniqueHandle&) = delete;
  UniqueHandle& operator=(const UniqueHandle&) = delete;
  ~UniqueHandle() { reset(); }

  HANDLE get() const { return handle_; }
  explicit operator bool() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
  // The address to hand to a call that returns the handle through an out-parameter.
  HANDLE* put() {
    reset();
    return &handle_;
  }
  void reset(HANDLE handle = nullptr) {
    if (*this) CloseHandle(handle_);
    handle_ = handle;
  }

 private:
  HANDLE handle_ = nullptr;
};

}  // namespace win
