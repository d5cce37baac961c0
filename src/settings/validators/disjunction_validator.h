// A value passes when any of several validators accepts it; the first one's message reports a
// value that none accepts.
#pragma once

#include <optional>
#include <string>
#include <tuple>

#include "platform/common/validatable.h"

namespace Velun {

namespace detail {

// Keeps one default-constructed instance of each validator, all of which must derive from
// Validatable. They hold their own copies of the value, so it has to arrive through setValue to
// reach them.
template <typename Enable, typename... Validators>
class DisjunctionValidator : public Validatable {
 public:
  void setValue(std::int32_t value) override { setValue(std::to_string(value)); }
  void setValue(const std::string& value) override {
    Validatable::setValue(value);
    std::apply([&value](auto&... member) { (member.setValue(value), ...); }, members_);
  }

  void validate() override {
    std::optional<std::string> firstMessage;
    bool accepted = false;
    // The fold runs in declaration order, and || skips the remaining validators once one has
    // accepted.
    std::apply([&](auto&... member) { ((accepted = accepted || tryValidate(member, firstMessage)), ...); },
               members_);
    // With an empty validator list nothing accepts, so this throws with an empty message.
    if (!accepted) throw ValidationException(firstMessage.value_or(std::string()));
  }

 private:
  static bool tryValidate(Validatable& member, std::optional<std::string>& firstMessage) {
    try {
      member.validate();
      return true;
    } catch (const ValidationException& e) {
      // Copied into a string because the text of what() does not outlive the exception.
      if (!firstMessage) firstMessage = e.what();
      return false;
    }
  }

  std::tuple<Validators...> members_;
};

}  // namespace detail

template <typename... Validators>
class DisjunctionValidator : public detail::DisjunctionValidator<void, Validators...> {};

}  // namespace Velun
