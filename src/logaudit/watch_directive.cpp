#include "logaudit/watch_directive.h"

#include <algorithm>
#include <stdexcept>

#include <boost/regex.hpp>

#include "constants/logaudit_names.h"
#include "filewalk/watch_validators.h"
#include "base/logging.h"
#include "settings/store/settings_tree.h"
#include "settings/validators/number_validator.h"

namespace LogAudit {

using Velun::ValidationException;

namespace {

// The written form: like the stored-text expression, but a quoted value holds no lone double
// quote (a quote of the value is doubled), so every field ends where it should.
const std::string kQuotedField = R"re("([^"]*(?:""[^"]*)*)")re";
const std::string kEscapedDirective = "^logtype=(\\d+)logval=" + kQuotedField + "linetype=(\\d+)lineval=" + kQuotedField +
                                      "watchtype=(\\d+)watchval=" + kQuotedField + "dirfilter=" + kQuotedField +
                                      "filefilter=" + kQuotedField + "features=(\\d+)state=(\\d+)uuid=(\\S+)$";

const boost::regex& olderDirectiveForm() {
  static const boost::regex expression(Velun::REGEX_WATCH_DIRECTIVE, boost::regex::perl);
  return expression;
}

}  // namespace

std::string escapeQuoted(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (char c : value) {
    out += c;
    if (c == '"') out += '"';
  }
  return out;
}

std::string unescapeQuoted(const std::string& value) {
  std::string out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    out += value[i];
    if (value[i] == '"' && i + 1 < value.size() && value[i + 1] == '"') ++i;
  }
  return out;
}

// ---- WatchDirective --------------------------------------------------------------------------

WatchDirective::WatchDirective() { reset(); }

WatchDirective::WatchDirective(const std::string& path)
    : Velun::FileWatchDirective(path), logType_{0, ""}, watchType_{0, "1"}, lineType_{0, "1"} {}

WatchDirective::~WatchDirective() = default;

void WatchDirective::reset() {
  logType_ = {0, ""};
  watchType_ = {0, "1"};
  lineType_ = {0, "1"};
  Velun::FileWatchDirective::reset();
}

void WatchDirective::configure(std::uint32_t features, const LogType& logType, const WatchType& watchType,
                               const LineType& lineType, const std::string& dirFilter, const std::string& fileFilter) {
  logType_ = logType;
  watchType_ = watchType;
  lineType_ = lineType;
  set(features, dirFilter, fileFilter);
}

WatchDirective::LogType WatchDirective::makeLogType(std::int32_t code, std::string value) {
  return {code, code == LOG_TYPE_CUSTOM ? std::move(value) : std::string()};
}

WatchDirective::WatchType WatchDirective::makeWatchType(std::int32_t code, std::string value) {
  return {code, code == WATCH_FIRST_N || code == WATCH_LAST_N ? std::move(value) : std::string("1")};
}

WatchDirective::LineType WatchDirective::makeLineType(std::int32_t code, std::string value) {
  return {code, code != LINE_SINGLE ? std::move(value) : std::string("1")};
}

std::string WatchDirective::toString() const {
  std::string out;
  auto field = [&out](const char* name, const std::string& value) {
    out += name;
    out += '"';
    out += escapeQuoted(value);
    out += '"';
  };
  out += "logtype=";
  out += std::to_string(logType_.code);
  field("logval=", logType_.value);
  out += "linetype=";
  out += std::to_string(lineType_.code);
  field("lineval=", lineType_.value);
  out += "watchtype=";
  out += std::to_string(watchType_.code);
  field("watchval=", watchType_.value);
  field("dirfilter=", getDirFilter());
  field("filefilter=", getFileFilter());
  out += "features=";
  out += std::to_string(getFeatures());
  out += "state=";
  out += std::to_string(state.load());
  out += "uuid=";
  out += uuid;
  return out;
}

void WatchDirective::noteStoredText(const std::string& text) {
  storedText_ = text;
  storedForm_ = toString();
}

std::string WatchDirective::textToWrite() const {
  std::string text = toString();
  return !storedForm_.empty() && text == storedForm_ ? storedText_ : text;
}

// ---- Table look-ups --------------------------------------------------------------------------

WatchDirective::LogType getLogTypeCode(const std::string& name) {
  Velun::LogTypeLookup found = Velun::logTypeCode(name);
  return {found.code, std::move(found.customName)};
}

std::string getLogTypeName(const WatchDirective::LogType& type) { return Velun::logTypeName(type.code, type.value); }

std::vector<std::pair<std::string, std::string>> getLogTypeOptions() {
  std::vector<std::pair<std::string, std::string>> options;
  for (const auto& type : Velun::MAP_LOG_TYPES) {
    options.emplace_back(std::to_string(type.code), std::string(type.description));
  }
  return options;
}

std::string describeLineType(const WatchDirective::LineType& type) {
  if (type.code == WatchDirective::LINE_FIXED) return "Fixed (" + type.value + ")";
  if (type.code == WatchDirective::LINE_SEPARATOR) return "Separator (" + type.value + ")";
  return "Single Line";
}

// ---- WatchValidator --------------------------------------------------------------------------

WatchValidator::WatchValidator() : Velun::RegexMatchValidator(kEscapedDirective) {}

void WatchValidator::validate() {
  boost::smatch results;
  validateMatch(results);
}

void WatchValidator::validateMatch(boost::smatch& results) {
  escaped_ = true;
  try {
    Velun::RegexMatchValidator::validateMatch(results);
  } catch (const ValidationException&) {
    escaped_ = false;
    bool matched = false;
    try {
      matched = boost::regex_match(value_, results, olderDirectiveForm());
    } catch (const std::runtime_error& error) {
      throw ValidationException(error.what());
    }
    if (!matched) throw ValidationException("No match to re: " + Velun::REGEX_WATCH_DIRECTIVE);
  }
  auto group = [&](int index) { return escaped_ ? unescapeQuoted(results[index].str()) : results[index].str(); };
  // Each reason names its field and value, as an operator finds them in the text.
  const auto check = [](Velun::Validatable&& validator, const char* field, const std::string& value) {
    validator.setValue(value);
    try {
      validator.validate();
    } catch (const ValidationException& error) {
      throw ValidationException(std::string(field) + " \"" + value + "\": " + error.what());
    }
  };
  check(Velun::SimpleFileNameValidator(), "logval", group(2));
  if (const std::string watchValue = group(6); !watchValue.empty()) check(Velun::NumberValidator<>(), "watchval", watchValue);
  check(Velun::DirFilterValidator(), "dirfilter", group(7));
  check(Velun::FileFilterValidator(), "filefilter", group(8));
}

// ---- parseDirective --------------------------------------------------------------------------

namespace {

// One line per directive the module cannot use: its key, what is wrong and its value, which the
// settings keep as it is. The periodic comparison's quiet load repeats what the start said, at
// DEBUG.
void directiveLeftOut(const Velun::Settings& settings, const std::string& section, const std::string& key,
                      const std::string& text, const std::string& problem) {
  VELUN_LOG_AT("---", settings.loadsQuietly() ? Velun::Severity::debug : Velun::Severity::warning)
      << Velun::makeSettingsPath(section, key) << " : " << problem << "; the directive is left out, the value \""
      << Velun::loggedSettingValue(section, key, text) << "\" is kept as it is";
}

// The form check names the whole pattern it missed; the operator needs to hear only that.
std::string directiveProblem(const std::string& reason) {
  if (reason.rfind("No match to re: ", 0) == 0) return "the value is not in the form of a log directive";
  return reason;
}

// One line per directive that loads but holds what its reading takes otherwise than an operator
// may mean; the periodic comparison's quiet load repeats it at DEBUG.
void directiveNoted(const Velun::Settings& settings, const std::string& section, const std::string& key,
                    const std::string& text, const std::string& notes) {
  VELUN_LOG_AT("---", settings.loadsQuietly() ? Velun::Severity::debug : Velun::Severity::warning)
      << Velun::makeSettingsPath(section, key) << " : " << notes << "; the directive is loaded as it reads, the value \""
      << Velun::loggedSettingValue(section, key, text) << "\" is kept as it is";
}

// What a directive that passed its checks holds that reads otherwise than an operator may mean:
// a log type the table has not (its lines go out under the source "None"), an empty file filter
// (read as the dated names' filter, which matches few files if any; a directory filter that
// names one file makes it that file's name, which is how one file is followed). `fileFilter` as
// stored.
std::string directiveNotes(const WatchDirective& directive, const std::string& fileFilter) {
  std::string notes;
  const auto& type = directive.getLogType();
  const bool known = type.code == WatchDirective::LOG_TYPE_CUSTOM ||
                     std::any_of(Velun::MAP_LOG_TYPES.begin(), Velun::MAP_LOG_TYPES.end(),
                                 [&type](const auto& row) { return row.code == type.code; });
  if (!known) {
    notes = "logtype " + std::to_string(type.code) +
            " is no log type (0 to 15): its lines are read as a generic log and sent under the source name \"" +
            getLogTypeName(type) + "\"";
  }
  if (fileFilter.empty() && directive.getFileFilter() == Velun::FileWatchDirective::DATED_NAMES_FILTER) {
    if (!notes.empty()) notes += "; ";
    notes += "filefilter is empty: it is read as \"" + directive.getFileFilter() +
             "\", which matches only file names that hold a date (six digits)";
  }
  return notes;
}

}  // namespace

namespace {

// The directive a stored text describes, checked as the module's load checks it, with the file
// filter as the text holds it; none, with why in an operator's words, when it cannot be used.
std::shared_ptr<WatchDirective> readDirective(const std::string& text, std::string& problem,
                                              std::string* storedFileFilter = nullptr) {
  WatchValidator validator;
  validator.setValue(text);
  boost::smatch groups;
  try {
    validator.validateMatch(groups);
  } catch (const ValidationException& error) {
    problem = directiveProblem(error.what());
    return nullptr;
  }
  auto group = [&](int index) {
    return validator.matchedEscapedForm() ? unescapeQuoted(groups[index].str()) : groups[index].str();
  };
  std::int32_t logType = 0;
  std::int32_t lineType = 0;
  std::int32_t watchType = 0;
  std::uint32_t features = 0;
  std::int32_t state = 0;
  try {
    logType = std::stoi(groups[1].str());
    lineType = std::stoi(groups[3].str());
    watchType = std::stoi(groups[5].str());
    features = static_cast<std::uint32_t>(std::stoul(groups[9].str()));
    state = std::stoi(groups[10].str());
  } catch (const std::logic_error& error) {
    problem = std::string("a number of it is out of range (") + error.what() + ")";
    return nullptr;
  }
  auto directive = std::make_shared<WatchDirective>();
  try {
    directive->configure(features, WatchDirective::makeLogType(logType, group(2)),
                         WatchDirective::makeWatchType(watchType, group(6)),
                         WatchDirective::makeLineType(lineType, group(4)), group(7), group(8));
  } catch (const ValidationException& error) {
    problem = error.what();
    return nullptr;
  }
  directive->state = state;
  directive->uuid = groups[11].str();
  directive->noteStoredText(text);
  problem.clear();
  if (storedFileFilter != nullptr) *storedFileFilter = group(8);
  return directive;
}

}  // namespace

std::string directiveRefusal(const std::string& text) {
  std::string problem;
  readDirective(text, problem);
  return problem;
}

bool parseDirective(const std::string& text, const Velun::Settings& settings, const Velun::Settings::Lock& lock,
                    const std::string& section, const std::string& key, Directives& list) {
  // A value of another registry type (a multi-string) is named by its type, not its bytes.
  if (const auto foreign = settings.getForeignForm(lock, section, key)) {
    directiveLeftOut(settings, section, key, text, *foreign);
    return false;
  }
  // An empty or blank value is an entry with nothing in it, said as such.
  if (text.find_first_not_of(" \t\r\n\v\f") == std::string::npos) {
    directiveLeftOut(settings, section, key, text, "the value is empty");
    return false;
  }
  std::string problem;
  std::string fileFilter;
  auto directive = readDirective(text, problem, &fileFilter);
  if (!directive) {
    directiveLeftOut(settings, section, key, text, problem);
    return false;
  }
  directive->source = settings.getKeySource(lock, section, key);
  directive->readOnly = settings.isKeyReadOnly(lock, section, key);
  directive->settingKey = Velun::makeSettingsPath(section, key);
  if (const std::string notes = directiveNotes(*directive, fileFilter); !notes.empty()) {
    directiveNoted(settings, section, key, text, notes);
  }
  list.push_back(std::move(directive));
  return true;
}

}  // namespace LogAudit
