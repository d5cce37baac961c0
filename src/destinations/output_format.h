// How the events of one destination are rendered: which of the eight formats, with which
// delimiter, syslog facility, device identity and checksum; and the fixed name tables that go
// with the formats.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace Velun {

class OutputFormat {
 public:
  // The format type codes, as stored in the settings.
  enum Type : std::int32_t {
    VELUN = 0,
    SYSLOG = 1,
    SYSLOG_ALT = 2,
    CEF = 3,
    LEEF = 4,
    SYSLOG_5424 = 5,
    VELUN_V2 = 6,
    JSON = 7,
  };

  // Delimiter kinds 0 to 3 come from the delimiter table; 4 means the custom text.
  static constexpr std::int32_t CUSTOM_DELIMITER = 4;

  OutputFormat() = default;

  // customDelimiter for the custom kind, else the table text of delimiterKind.
  std::string getDelimiter() const { return std::string(delimiterView()); }
  // The same without a copy; valid while the descriptor lives and is not changed.
  std::string_view delimiterView() const;
  // "\x009" and "\x020" (five characters each) stand for TAB and space; a table text selects
  // its kind, any other text (the empty one included) becomes the custom delimiter.
  void setDelimiter(const std::string& text);

  // The text form that enters the destination's description (and so the queue and cache
  // names): fixed to the character.
  std::string toString() const;

  // Everything else that changes the rendered bytes but is not in toString(): delimiter,
  // tag terminator, checksum, device identity and versions. Destinations that differ here
  // must not share a queue or a cache file.
  std::string renderingIdentity() const;

  std::int32_t type = VELUN;
  std::string deviceVendor = "Kovarent";
  std::string deviceProduct;
  std::string deviceVersion;
  std::int32_t velunVersion = 0;
  std::int32_t syslogFacility = 0;
  std::string syslogVersion = "1";
  bool syslogTagTerminator = false;
  std::string cefVersion = "0";
  std::string leefVersion = "1.0";
  std::int32_t delimiterKind = 0;
  std::string customDelimiter;
  bool checksum = false;
};

// The name of a type code ("VELUN" for any code outside the table).
std::string formatTypeToString(std::int32_t type);
// The type code of a name, ignoring ASCII case; throws std::out_of_range
// ("Unknown Format String:" and the name) for any other text.
std::int32_t formatTypeFromString(const std::string& name);
// The integer itself when it lies in 0 to 7, else 0 (VELUN).
std::int32_t toFormatType(long long value);

// Code to name; copies of the fixed tables.
std::map<std::int32_t, std::string> syslogFacilityNames();
std::map<std::int32_t, std::string> syslogPriorityNames();
// The delimiter table: kinds 0 to 3 and their texts (TAB, ",", "|", " ").
const std::vector<std::pair<std::int32_t, std::string>>& delimiterNames();

}  // namespace Velun
