// An owner of one handle, context or block of the layer, released with its own call when it goes.
#pragma once

#include <utility>

namespace win {

// Whether a handle holds nothing: the default value of its type.
template <typename Handle>
struct IsEmptyHandle {
  bool operator()(Handle handle) const { return handle == Handle{}; }
};

template <typename Handle, typename Release, typename IsEmpty = IsEmptyHandle<Handle>>
class UniqueResource {
 public:
  UniqueResource() = default;
  explicit UniqueResource(Handle handle) : handle_(handle) {}
  UniqueResource(UniqueResource&& other) noexcept : handle_(std::exchange(other.handle_, Handle{})) {}
  UniqueResource& operator=(UniqueResource&& other) noexcept {
    if (this != &other) reset(std::exchange(other.handle_, Handle{}));
    return *this;
  }
  UniqueResource(const UniqueResource&) = delete;
  UniqueResource& operator=(const UniqueResource&) = delete;
  ~UniqueResource() { reset(); }

  Handle get() const { return handle_; }
  explicit operator bool() const { return !IsEmpty{}(handle_); }
  // The address to hand to a call that returns the handle through an out-parameter.
  Handle* put() {
    reset();
    return &handle_;
  }
  Handle release() { return std::exchange(handle_, Handle{}); }
  void reset(Handle handle = Handle{}) {
    if (!IsEmpty{}(handle_)) Release{}(handle_);
    handle_ = handle;
  }

 private:
  Handle handle_{};
};

}  // namespace win
