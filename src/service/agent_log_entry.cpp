/*
 * Turns the local time text of a log entry into a count of 100-nanosecond units. The text is cut
 * at its first blank, both halves are split at their separators, and the pieces fill a calendar
 * structure that mktime converts. The entry's time is assigned last, so a text that raises leaves
 * the old value.
 */
#include "service/agent_log_entry.h"

#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace Velun {

namespace {

int monthNumber(const std::string& name) {
  static const std::map<std::string, int> months = {{"Jan", 0}, {"Feb", 1}, {"Mar", 2}, {"Apr", 3},
                                                    {"May", 4}, {"Jun", 5}, {"Jul", 6}, {"Aug", 7},
                                                    {"Sep", 8}, {"Oct", 9}, {"Nov", 10}, {"Dec", 11}};
  return months.at(name);
}

std::vector<std::string> splitLogTimeText(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  std::string::size_type begin = 0;
  for (;;) {
    const auto end = text.find(separator, begin);
    // Empty pieces are kept: "2026--13" still gives three, and its empty month then fails in the
    // lookup.
    pieces.push_back(text.substr(begin, end == std::string::npos ? end : end - begin));
    if (end == std::string::npos) return pieces;
    begin = end + 1;
  }
}

}  // namespace

void parseLogTime(AgentLogEntry& entry) {
  const auto blank = entry.timeText.find(' ');
  if (blank == std::string::npos) throw std::invalid_argument("invalid time text: " + entry.timeText);
  const auto date = splitLogTimeText(entry.timeText.substr(0, blank), '-');
  auto clock = splitLogTimeText(entry.timeText.substr(blank + 1), ':');
  if (date.size() != 3 || clock.size() != 3) throw std::invalid_argument("invalid time text: " + entry.timeText);
  std::string fraction;
  if (const auto dot = clock[2].find('.'); dot != std::string::npos) {
    fraction = clock[2].substr(dot + 1);
    clock[2].resize(dot);
  }
  std::tm calendar{};
  // tm_year counts from 1900, so 2026 becomes 126.
  calendar.tm_year = std::stoi(date[0]) - 1900;
  calendar.tm_mon = monthNumber(date[1]);
  calendar.tm_mday = std::stoi(date[2]);
  calendar.tm_hour = std::stoi(clock[0]);
  calendar.tm_min = std::stoi(clock[1]);
  calendar.tm_sec = std::stoi(clock[2]);
  // A negative value makes mktime work out whether daylight saving applies; the initial zero would
  // claim standard time and shift summer times.
  calendar.tm_isdst = -1;
  std::int64_t time = static_cast<std::int64_t>(std::mktime(&calendar)) * 10'000'000;
  if (!fraction.empty()) time += static_cast<std::int64_t>(std::stoi(fraction)) * 10;
  entry.time = time;
}

}  // namespace Velun
