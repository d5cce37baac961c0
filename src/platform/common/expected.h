// A small stand-in for std::expected (C++23): a value or an error, and which of the two it holds.
#pragma once

#include <exception>
#include <type_traits>
#include <utility>
#include <variant>

namespace Velun::backports {

// Raised when the value of a result that holds an error is read. Catch this base by name; the
// derived template carries the error value itself.
class bad_expected_access : public std::exception {
 public:
  const char* what() const noexcept override { return "Bad expected access"; }
};

template <class E>
class bad_expected_access_of : public bad_expected_access {
 public:
  explicit bad_expected_access_of(E error) : error_(std::move(error)) {}
  const E& error() const noexcept { return error_; }

 private:
  E error_;
};

// The error side of a result, as in `return unexpected(code);`.
template <class E>
class unexpected {
 public:
  explicit constexpr unexpected(E error) : error_(std::move(error)) {}
  constexpr const E& error() const& noexcept { return error_; }
  constexpr E& error() & noexcept { return error_; }
  constexpr E&& error() && noexcept { return std::move(error_); }

 private:
  E error_;
};

template <class E>
unexpected(E) -> unexpected<E>;

template <class T, class E>
class expected {
  static_assert(!std::is_same_v<T, E>, "value and error types must differ");

 public:
  using value_type = T;
  using error_type = E;

  constexpr expected() requires std::is_default_constructible_v<T> : state_(std::in_place_index<0>) {}
  constexpr expected(const T& value) : state_(std::in_place_index<0>, value) {}
  constexpr expected(T&& value) : state_(std::in_place_index<0>, std::move(value)) {}
  template <class G>
  constexpr expected(const unexpected<G>& error) : state_(std::in_place_index<1>, error.error()) {}
  template <class G>
  constexpr expected(unexpected<G>&& error) : state_(std::in_place_index<1>, std::move(error).error()) {}

  constexpr bool has_value() const noexcept { return state_.index() == 0; }
  constexpr explicit operator bool() const noexcept { return has_value(); }

  constexpr const T& value() const& {
    check();
    return *std::get_if<0>(&state_);
  }
  constexpr T& value() & {
    check();
    return *std::get_if<0>(&state_);
  }
  constexpr T&& value() && {
    check();
    return std::move(*std::get_if<0>(&state_));
  }
  template <class U>
  constexpr T value_or(U&& fallback) const& {
    return has_value() ? *std::get_if<0>(&state_) : static_cast<T>(std::forward<U>(fallback));
  }

  // Unchecked access, as the standard's: only while has_value() (error() only while it is not).
  constexpr const T& operator*() const& noexcept { return *std::get_if<0>(&state_); }
  constexpr T& operator*() & noexcept { return *std::get_if<0>(&state_); }
  constexpr const T* operator->() const noexcept { return std::get_if<0>(&state_); }
  constexpr T* operator->() noexcept { return std::get_if<0>(&state_); }
  constexpr const E& error() const& noexcept { return *std::get_if<1>(&state_); }
  constexpr E& error() & noexcept { return *std::get_if<1>(&state_); }

 private:
  constexpr void check() const {
    if (!has_value()) throw bad_expected_access_of<E>(*std::get_if<1>(&state_));
  }

  std::variant<T, E> state_;
};

}  // namespace Velun::backports
