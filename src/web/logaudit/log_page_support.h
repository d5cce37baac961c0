// What the log module's list and edit pages share: the session attributes they keep between
// requests, the failure a page meets when the session lacks one, and the row buttons of the lists.
#pragma once

#include <any>
#include <memory>
#include <stdexcept>
#include <string>

#include "web/server/session.h"

namespace Velun {
class Button;
class Form;
}  // namespace Velun

namespace LogAudit {

inline constexpr const char* LOG_SESSION_ACTION = "Action";
inline constexpr const char* LOG_SESSION_UUID = "uuid";
inline constexpr const char* LOG_SESSION_RETRY = "AddRetry";
inline constexpr const char* LOG_SESSION_DIRECTIVE = "directive";
inline constexpr const char* LOG_SESSION_FILTER = "filter";
inline constexpr const char* LOG_SESSION_INVALID = "Your session has become invalid, please try again";

// A session attribute the page needs is missing or of another kind.
class LogSessionFailure : public std::runtime_error {
 public:
  LogSessionFailure() : std::runtime_error(LOG_SESSION_INVALID) {}
};

// The attribute as text; empty when absent or not text.
inline std::string logSessionText(const Velun::Session& session, const std::string& name) {
  const std::any value = session.getAttribute(name);
  const auto* text = std::any_cast<std::string>(&value);
  return text != nullptr ? *text : std::string();
}

// The attribute as a shared pointer of the type; throws LogSessionFailure otherwise.
template <class T>
std::shared_ptr<T> logSessionShared(const Velun::Session& session, const std::string& name) {
  auto value = session.getShared<T>(name);
  if (!value) throw LogSessionFailure();
  return value;
}

// A row's submit button: named prefix + uuid, the action as its value, the uuid as its tag.
std::shared_ptr<Velun::Button> logRowButton(const std::string& prefix, const std::string& action,
                                            const std::string& uuid, bool disabled);

// The pressed button of a loaded list form: its tag (the row's uuid) and value (the action).
// False when none was pressed or the pressed one was shown disabled (a read-only entry, which a
// hand-made post must not change either).
bool logPressedButton(const Velun::Form& form, std::string& uuid, std::string& action);

}  // namespace LogAudit
