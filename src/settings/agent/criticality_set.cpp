/*
 * Turns the comma-separated criticalities of an event kind into a value for each output family,
 * filling gaps from the agent's own criticality. Parsing splits the text, settles the agent's
 * value first and hands it to the family conversions, which keep an accepted token or look the
 * agent's value up in a five-entry table. The ranges belong to the validators, whose rejections
 * become a plain yes or no here.
 */
#include "settings/agent/criticality_set.h"

#include <boost/algorithm/string/trim.hpp>
#include <vector>

#include "settings/validators/criticality_validator.h"

namespace Velun {

namespace {

// Only a ValidationException counts as a rejection; any other exception passes through to the
// caller.
bool accepts(Validatable&& validator, const std::string& token) {
  validator.setValue(token);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException&) {
    return false;
  }
}

// The derived value for agent criticalities "0" to "4", or the fallback for anything else.
std::string derive(const std::string& velunCriticality, const std::array<const char*, 5>& table,
                   const char* fallback) {
  // The length test keeps "-1" and an empty text from becoming an index outside the table; both
  // get the fallback.
  if (velunCriticality.size() == 1 && velunCriticality[0] >= '0' && velunCriticality[0] <= '4')
    return table[static_cast<std::size_t>(velunCriticality[0] - '0')];
  return fallback;
}

// Non-empty comma-separated tokens, trimmed, padded with empty tokens to at least ten.
std::vector<std::string> splitTokens(const std::string& text) {
  std::vector<std::string> tokens;
  std::size_t begin = 0;
  while (begin <= text.size()) {
    std::size_t comma = text.find(',', begin);
    if (comma == std::string::npos) comma = text.size();
    if (comma > begin) tokens.push_back(boost::algorithm::trim_copy(text.substr(begin, comma - begin)));
    begin = comma + 1;
  }
  // The padding lets parse index tokens[0] to tokens[5] without checking how many the text held.
  if (tokens.size() < CriticalitySet::SIZE) tokens.resize(CriticalitySet::SIZE);
  return tokens;
}

}  // namespace

CriticalitySet::CriticalitySet() : values_{"0", "4", "4", "4", "0", "1", "0", "0", "0", "0"} {}

void CriticalitySet::parse(const std::string& text, const std::string& syslogPriority) {
  const std::vector<std::string> tokens = splitTokens(text);
  // Settled first because the conversions below derive from it. With priority "8", the text "3"
  // becomes 3,4,4,4,8,8,0,0,0,0.
  values_[VELUN] = toVelunCriticality(tokens[0]);
  for (std::size_t i = SYSLOG; i <= SYSLOG_5424; ++i)
    values_[i] = toSyslogCriticality(tokens[i], values_[VELUN], syslogPriority);
  values_[CEF] = toCefCriticality(tokens[4], values_[VELUN]);
  values_[LEEF] = toLeefCriticality(tokens[5], values_[VELUN]);
  static const std::string zero = "0";
  for (std::size_t i = 6; i < SIZE; ++i) values_[i] = zero;
}

void CriticalitySet::clear() {
  for (auto& value : values_) value.clear();
}

void CriticalitySet::toNumbers(std::int32_t (&numbers)[6]) const {
  // After clear() the values are empty, so std::stoi throws here.
  for (std::size_t i = 0; i < 6; ++i) numbers[i] = std::stoi(values_[i]);
}

std::string CriticalitySet::toString() const {
  std::string text = values_[0];
  for (std::size_t i = 1; i < SIZE; ++i) text += "," + values_[i];
  return text;
}

std::string criticalityName(std::int32_t criticality) {
  switch (criticality) {
    case -1: return "IGNORED";
    case 1: return "INFO";
    case 2: return "WARNING";
    case 3: return "PRIORITY";
    case 4: return "CRITICAL";
    default: return "CLEAR";
  }
}

std::string toVelunCriticality(const std::string& token) {
  return accepts(VelunCriticalityValidator(), token) ? token : "0";
}

std::string toSyslogCriticality(const std::string& token, const std::string& velunCriticality,
                                const std::string& syslogPriority) {
  if (accepts(SyslogCriticalityValidator(), token)) return token;
  // A fixed priority wins over the table: a missing token with agent criticality "4" gives "6"
  // under priority "6", but "3" under "8" or an empty priority.
  if (!syslogPriority.empty() && syslogPriority != "8") return syslogPriority;
  return derive(velunCriticality, {"7", "6", "5", "4", "3"}, "5");
}

std::string toCefCriticality(const std::string& token, const std::string& velunCriticality) {
  if (accepts(CEFCriticalityValidator(), token)) return token;
  return derive(velunCriticality, {"0", "3", "5", "8", "10"}, "5");
}

std::string toLeefCriticality(const std::string& token, const std::string& velunCriticality) {
  if (accepts(LEEFCriticalityValidator(), token)) return token;
  return derive(velunCriticality, {"1", "3", "5", "8", "10"}, "5");
}

}  // namespace Velun
