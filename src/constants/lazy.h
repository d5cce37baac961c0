// Velun::Lazy<T>: a program-wide value made on first use.
//
// Constants that are computed (maps built from other constants, compiled patterns, texts read
// from the host, process-wide objects) must not be built during static initialisation: the order
// in which translation units initialise is unspecified, and the host is not ready before main.
// A Lazy holds only a factory until someone reads it; the first reader runs the factory, once,
// under a lock, and every later reader gets the same object without locking.
//
// Declare one in a header as an inline variable, so the whole program shares one instance:
//
//   inline constinit const Velun::Lazy<std::string> TEXT_X{&makeTextX};
//   inline constinit const Velun::Lazy<boost::regex> REGEX_Y{[] { return boost::regex("a+"); }};
//
// and read it with *TEXT_X, REGEX_Y->flags() or TEXT_X.get(). A Lazy is constant-initialised
// (constinit), so it can be read from any other static initialiser or thread. A non-const Lazy
// hands out a mutable reference, for process-wide objects whose users need one (a TLS context).
//
// The factory must not read the same Lazy (that would wait on itself). When the factory throws,
// the exception reaches the reader and the next reader tries again.
#pragma once

#include <atomic>
#include <mutex>
#include <optional>

namespace Velun {

template <typename T>
class Lazy {
 public:
  using Factory = T (*)();

  constexpr explicit Lazy(Factory factory) : factory_(factory) {}
  Lazy(const Lazy&) = delete;
  Lazy& operator=(const Lazy&) = delete;

  const T& get() const { return *instance(); }
  T& get() { return *instance(); }

  const T& operator*() const { return get(); }
  T& operator*() { return get(); }
  const T* operator->() const { return instance(); }
  T* operator->() { return instance(); }

  // True once the value has been made (for tests and diagnostics).
  bool isCreated() const { return value_.load(std::memory_order_acquire) != nullptr; }

 private:
  // The factory's result initialises the value directly, so T need not be movable.
  struct Holder {
    explicit Holder(Factory factory) : value(factory()) {}
    T value;
  };

  T* instance() const {
    if (T* value = value_.load(std::memory_order_acquire)) return value;
    return create();
  }

  T* create() const {
    std::lock_guard lock(mutex_);
    if (T* value = value_.load(std::memory_order_relaxed)) return value;
    holder_.emplace(factory_);
    T* value = &holder_->value;
    value_.store(value, std::memory_order_release);
    return value;
  }

  Factory factory_;
  mutable std::mutex mutex_;
  mutable std::optional<Holder> holder_;
  mutable std::atomic<T*> value_{nullptr};
};

}  // namespace Velun
