// One log watch directive: where the log files are (the directory and file filters of the file
// watch directive), what kind of log they hold, how their lines form messages and which of the
// matching files are read. Stored in the settings as one text value (section "Log", key "Log"
// and its number), written by toString and read back by parseDirective.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/regex_fwd.hpp>

#include "filewalk/agent_entity.h"
#include "filewalk/file_watch_directive.h"
#include "settings/validators/regex_match_validator.h"
#include "settings/store/settings.h"

namespace LogAudit {

class WatchDirective : public Velun::FileWatchDirective, public Velun::AgentEntity {
 public:
  // A code with the text that goes with it.
  struct TypeValue {
    std::int32_t code = 0;
    std::string value;
    bool operator==(const TypeValue&) const = default;
  };
  using LogType = TypeValue;
  using WatchType = TypeValue;
  using LineType = TypeValue;

  // Which matching files are read, in the followed file set's order.
  enum WatchTypeCode : std::int32_t { WATCH_ALL = 0, WATCH_LAST = 1, WATCH_FIRST = 2, WATCH_FIRST_N = 3, WATCH_LAST_N = 4 };
  // How lines form messages.
  enum LineTypeCode : std::int32_t { LINE_SINGLE = 0, LINE_FIXED = 1, LINE_SEPARATOR = 2 };
  static constexpr std::int32_t LOG_TYPE_IIS = 5;
  static constexpr std::int32_t LOG_TYPE_CUSTOM = 12;
  static constexpr std::int32_t LOG_TYPE_NCR = 14;

  WatchDirective();
  WatchDirective(const WatchDirective& other) = default;
  explicit WatchDirective(const std::string& path);
  ~WatchDirective() override;

  void reset() override;
  // Assigns the three pairs as given, then derives the filters.
  void configure(std::uint32_t features, const LogType& logType, const WatchType& watchType, const LineType& lineType,
                 const std::string& dirFilter, const std::string& fileFilter);

  LogType getLogType() const { return logType_; }
  WatchType getWatchType() const { return watchType_; }
  LineType getLineType() const { return lineType_; }

  // The stored text. A double quote inside a quoted value is written twice, so that no value can
  // end its field early.
  std::string toString() const;

  // Where the settings hold the directive ("Log.Log3"), for the lines that name it; empty for
  // one the console made and the settings do not hold yet.
  std::string settingKey;

  // Records the text the settings hold for the directive, as it was read.
  void noteStoredText(const std::string& text);
  // The text a save writes: the stored one while the directive's fields still give what they gave
  // when it was read (another valid form of it stays as the operator wrote it), else toString.
  std::string textToWrite() const;

  // The pairs as a stored text gives them: each text survives only where its code gives it a
  // meaning.
  static LogType makeLogType(std::int32_t code, std::string value);
  static WatchType makeWatchType(std::int32_t code, std::string value);
  static LineType makeLineType(std::int32_t code, std::string value);

 private:
  LogType logType_;
  WatchType watchType_;
  LineType lineType_;
  std::string storedText_;
  std::string storedForm_;
};

using Directives = std::vector<std::shared_ptr<WatchDirective>>;

// The log-type table look-ups: a name no row has is a custom type named by it; code 12 reads its
// value; a code no row has reads "None".
WatchDirective::LogType getLogTypeCode(const std::string& name);
std::string getLogTypeName(const WatchDirective::LogType& type);
// (code in decimal, description) for every row, in table order.
std::vector<std::pair<std::string, std::string>> getLogTypeOptions();
// "Fixed (n)", "Separator (s)" or "Single Line".
std::string describeLineType(const WatchDirective::LineType& type);

// The check of a stored directive text: its form, then the log value, watch value, directory
// filter and file filter. Texts in the written form (quotes doubled) and in the older form
// (quotes as they stand) are both read.
class WatchValidator : public Velun::RegexMatchValidator {
 public:
  WatchValidator();
  void validate() override;
  // The same, filling the groups (1 log type ... 11 uuid, values still in their stored form).
  void validateMatch(boost::smatch& results);
  // Whether the last match read the written form, whose quoted values need unescaping.
  bool matchedEscapedForm() const { return escaped_; }

 private:
  bool escaped_ = false;
};

// A quoted value of the written form with its doubled quotes made single.
std::string unescapeQuoted(const std::string& value);
std::string escapeQuoted(const std::string& value);

// Why the module's load would leave a stored directive text out, in an operator's words; empty
// when it would read it.
std::string directiveRefusal(const std::string& text);

// Parses one stored value (section, key) and appends the directive to the list; false, after a
// log line, when the value is skipped. The settings lock proves the store's mutex is held.
bool parseDirective(const std::string& text, const Velun::Settings& settings, const Velun::Settings::Lock& lock,
                    const std::string& section, const std::string& key, Directives& list);

}  // namespace LogAudit
