/*
 * Turns the settings text of a scan directive into checked fields and back, for the parts that all
 * kinds of directive share. matchFields splits the text into groups, which checkCommonFields tests
 * without changing the object and applyCommonFields stores; describeHead and describeTail write
 * the fields again. Type, algorithm, criticality and schedule sit at fixed groups 1 to 4, while
 * the caller passes the positions of features, state and uuid. Malformed text ends in
 * Velun::ValidationException, a bad schedule in Velun::schedule_error.
 */
#include "fim/scan_directive.h"

#include <boost/lexical_cast.hpp>
#include <boost/regex.hpp>

#include "constants/fim_patterns.h"
#include "fim/schedule/schedule.h"
#include "settings/agent/criticality_set.h"
#include "settings/validators/guid_validator.h"
#include "settings/validators/regex_match_validator.h"
#include "platform/common/validation_exception.h"

namespace FIM {

namespace {

const char* const kDirectiveBadNumber = "bad lexical cast: source type value could not be interpreted as target";

// Callers need not know Boost's exception: "12x" and a number too large for the type both leave as
// Velun::ValidationException.
template <typename Number>
Number directiveNumber(const std::string& text) {
  try {
    return boost::lexical_cast<Number>(text);
  } catch (const boost::bad_lexical_cast&) {
    throw Velun::ValidationException(kDirectiveBadNumber);
  }
}

}  // namespace

ScanDirective::ScanDirective(std::int32_t type) : type_(type), schedule_(std::make_shared<Velun::midnight_schedule>()) {}

// Copies the pointer, so both directives share one schedule object until setSchedule replaces the
// pointer in one of them.
ScanDirective::ScanDirective(const ScanDirective& other) = default;

ScanDirective::~ScanDirective() = default;

std::int32_t ScanDirective::typeOf(const std::string& text) {
  Velun::RegexMatchValidator validator(Velun::REGEX_SCAN_DIRECTIVE_TYPE);
  validator.setValue(text);
  boost::smatch match;
  validator.validateMatch(match);
  return directiveNumber<std::int32_t>(match[1].str());
}

std::string ScanDirective::algorithmName(std::int32_t algorithm) {
  switch (algorithm) {
    case SHA256: return "SHA256";
    case SHA512: return "SHA512";
    default: return "Unknown";
  }
}

bool ScanDirective::isGuid(const std::string& text) {
  // A GUID in braces has 38 characters and is refused here, before the validator sees it.
  if (text.size() != 36) return false;
  Velun::GUIDValidator validator;
  validator.setValue(text);
  try {
    validator.validate();
    return true;
  } catch (const Velun::ValidationException&) {
    return false;
  }
}

std::vector<std::string> ScanDirective::matchFields(const std::string& text, const std::string& pattern,
                                                    std::size_t fields, const char* tooFewMessage) {
  Velun::RegexMatchValidator validator(pattern);
  validator.setValue(text);
  boost::smatch match;
  try {
    validator.validateMatch(match);
  } catch (const std::exception& error) {
    // The engine's own failures (too complex a match) are refusals like any other.
    throw Velun::ValidationException(error.what());
  }
  // Index 0 is the whole match, so a pattern with 10 fields must give 11 entries.
  if (match.size() < fields + 1) throw Velun::ValidationException(tooFewMessage);
  std::vector<std::string> groups;
  groups.reserve(match.size());
  for (const auto& group : match) groups.push_back(group.str());
  return groups;
}

void ScanDirective::checkCommonFields(const std::vector<std::string>& groups, std::size_t featuresGroup,
                                      std::size_t uuidGroup) const {
  const auto type = directiveNumber<std::int32_t>(groups[1]);
  // Converted for the exception alone; the results of this line and the next are dropped.
  directiveNumber<std::int32_t>(groups[2]);
  directiveNumber<std::uint32_t>(groups[featuresGroup]);
  if (type != type_) throw Velun::ValidationException("Incorrect Scan Directive Type");
  if (!isGuid(groups[uuidGroup])) throw Velun::ValidationException("Invalid GUID/UUID");
}

void ScanDirective::applyCommonFields(const std::vector<std::string>& groups, const std::string& syslogDefault,
                                      std::size_t stateGroup, std::size_t uuidGroup) {
  try {
    // Comes first and assigns after makeSchedule has returned, so a refused schedule leaves the
    // common fields as they were.
    schedule_ = makeSchedule(groups[4]);
  } catch (const Velun::schedule_error& error) {
    // What the operator must mend, and where.
    throw Velun::schedule_error("the schedule " + groups[4] + " is not valid: " + error.what());
  }
  algorithm_ = directiveNumber<std::int32_t>(groups[2]);
  Velun::CriticalitySet set;
  set.parse(groups[3], syslogDefault);
  std::int32_t numbers[6] = {};
  set.toNumbers(numbers);
  for (std::size_t i = 0; i < criticality_.size(); ++i) criticality_[i] = static_cast<std::uint32_t>(numbers[i]);
  state = static_cast<std::int32_t>(directiveNumber<std::uint32_t>(groups[stateGroup]));
  uuid = groups[uuidGroup];
}

// Six stored criticality numbers and four literal zeros make up the ten of the text: the defaults
// give "criticality=0,4,4,4,0,1,0,0,0,0,schedule=". The comma after each number in the loop also
// joins the zeros on.
std::string ScanDirective::describeHead() const {
  std::string text = "type=" + std::to_string(type_) + ",alg=" + std::to_string(algorithm_) + ",criticality=";
  for (const std::uint32_t value : criticality_) text += std::to_string(value) + ",";
  text += "0,0,0,0,schedule=" + scheduleToString(schedule_);
  return text;
}

std::string ScanDirective::describeTail() const {
  return ",state=" + std::to_string(state) + ",uuid=" + uuid;
}

void ScanDirective::noteRefusal(const std::string& reason) {
  static const std::string noMatch = "No match to re: ";
  // The pattern itself tells an operator little.
  static const std::string noForm = "its fields do not have the form of a scan directive";
  // A specific reason, once noted, stays; the general one gives way to the next. If the first
  // attempt did not match and the second met a bad schedule, the schedule error is kept, and in
  // the opposite order it is kept too.
  if (refusal_.empty() || refusal_ == noForm) refusal_ = reason.compare(0, noMatch.size(), noMatch) == 0 ? noForm : reason;
}

std::uint32_t ScanDirective::toUnsigned(const std::string& text) { return directiveNumber<std::uint32_t>(text); }

}  // namespace FIM
