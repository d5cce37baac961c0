// What the log module's list and edit pages share: the session attributes they keep between
// requests, the failure a page meets when the session lacks one, and the row buttons of the lists.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "web/server/session.h"

namespace http::server {
struct request;
}

namespace Velun {
class Button;
class Field;
class Form;
}  // namespace Velun

namespace LogAudit {

inline constexpr const char* LOG_SESSION_ACTION = "Action";
inline constexpr const char* LOG_SESSION_UUID = "uuid";
inline constexpr const char* LOG_SESSION_RETRY = "AddRetry";
inline constexpr const char* LOG_SESSION_DIRECTIVE = "directive";
inline constexpr const char* LOG_SESSION_FILTER = "filter";
inline constexpr const char* LOG_SESSION_INVALID = "Your session has become invalid, please try again";
inline constexpr const char* LOG_LUMBRA_WARNING =
    "An Lumbra installation currently exists. As a result, there may be a duplication of log events. You will need "
    "to uninstall Lumbra to remove this warning.";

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

// A submit or reset button of a form, with its text.
std::shared_ptr<Velun::Button> logFormButton(std::int32_t kind, const char* name, const char* value);

// Loads a list page's post into a copy of the form the session was shown and checks it (throws
// what the form's check throws), then reads the pressed button: its tag (the row's uuid) and
// value (the action). False, with a note, when none was pressed or the pressed one was shown
// disabled (a read-only entry, which a hand-made post must not change either).
bool loadLogListPost(const http::server::request& req, Velun::Session& session, std::string& uuid,
                     std::string& action);

// A control of an edit page's form; throws LogSessionFailure when the form has none of that name
// (a session holding another kind of form).
std::shared_ptr<Velun::Field> logFormField(const Velun::Form& form, const char* name);

// For "Modify" and "Add": sets the attributes the edit page starts from and returns true.
bool beginLogEdit(Velun::Session& session, const std::string& action, const std::string& uuid);

// What the list page left for the edit page: the entry's uuid, "Modify" or "Add", and whether a
// refused save is being shown again.
struct LogEditState {
  std::string uuid;
  std::string action;
  bool retry = false;
  // Whether the edit page builds its form anew from an entry (a copy or a new one).
  bool buildsForm() const { return !retry && (action == "Modify" || action == "Add"); }
};

// The state, or nothing after the session note when the list page began no edit.
std::optional<LogEditState> logEditState(Velun::Session& session);

}  // namespace LogAudit
