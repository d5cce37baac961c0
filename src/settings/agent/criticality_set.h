// The criticality of one configured kind of event on every output family's scale.
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace Velun {

class CriticalitySet {
 public:
  // Indexes of the values.
  enum Index : std::size_t { VELUN = 0, SYSLOG = 1, SYSLOG_ALT = 2, SYSLOG_5424 = 3, CEF = 4, LEEF = 5 };
  static constexpr std::size_t SIZE = 10;

  // 0,4,4,4,0,1,0,0,0,0.
  CriticalitySet();

  // Replaces every value from ten comma-separated numbers. Never fails: a missing or invalid value
  // is derived from the agent's own criticality, so an older text holding one number keeps what
  // that number implies. syslogPriority is the configured syslog priority ("8": dynamic).
  void parse(const std::string& text, const std::string& syslogPriority);

  // Makes every value an empty text.
  void clear();

  // Values 0 to 5 as numbers; throws std::invalid_argument or std::out_of_range like std::stoi.
  void toNumbers(std::int32_t (&numbers)[6]) const;

  // The ten values joined by ",".
  std::string toString() const;

  const std::string& operator[](std::size_t index) const { return values_[index]; }
  std::string& operator[](std::size_t index) { return values_[index]; }
  const std::array<std::string, SIZE>& values() const { return values_; }

 private:
  std::array<std::string, SIZE> values_;
};

// The display name of the agent's criticality: -1 "IGNORED", 0 "CLEAR", 1 "INFO", 2 "WARNING",
// 3 "PRIORITY", 4 "CRITICAL", anything else "CLEAR".
std::string criticalityName(std::int32_t criticality);

// Per-family conversions: the token when it is in the family's range, else derived from the
// agent's criticality.
std::string toVelunCriticality(const std::string& token);
std::string toSyslogCriticality(const std::string& token, const std::string& velunCriticality,
                                const std::string& syslogPriority);
std::string toCefCriticality(const std::string& token, const std::string& velunCriticality);
std::string toLeefCriticality(const std::string& token, const std::string& velunCriticality);

}  // namespace Velun
