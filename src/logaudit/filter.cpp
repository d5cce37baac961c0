/*
 * Decides with a filter whether a message is kept, and turns filters into their stored text and
 * back. parseFilter reads a stored value through matchStored, fills a new filter, compiles its
 * pattern and appends it to the list only when all of that worked; toString writes the layout of
 * the first of the two stored forms. match uses the pattern compiled last, not matchText, so a
 * change of matchText or useRegex takes effect only after compile().
 */
#include "logaudit/filter.h"

#include <stdexcept>

#include <boost/regex.hpp>

#include "constants/logaudit_names.h"
#include "constants/settings_names.h"
#include "logaudit/watch_directive.h"
#include "platform/common/wildcard.h"
#include "base/logging.h"
#include "settings/agent/criticality_set.h"

namespace LogAudit {

namespace {

// The written form: the stored-text expression with a match text in which quotes are doubled.
const boost::regex& escapedFilterForm() {
  // Groups: 1 criticalities, 2 operator, 3 match text, 4 regex flag, 5 state, 6 uuid. The list
  // takes up to ten numbers, and the last must be a single digit.
  static const boost::regex expression(
      R"re(^criticality=((?:\d{1,2},){0,9}(?:\d{1}))(?:match(=|!=)"([^"]*(?:""[^"]*)*)")regex=(\d+)state=(\d+)uuid=(\S+)$)re",
      boost::regex::perl);
  return expression;
}

// Its groups must be numbered like those of the written form, because parseFilter reads both by
// the same numbers.
const boost::regex& olderFilterTextForm() {
  static const boost::regex expression(Velun::REGEX_LOG_FILTER, boost::regex::perl);
  return expression;
}

// Matches the written form first and the older one second; `escaped` tells which one matched.
bool matchStored(const std::string& text, boost::smatch& groups, bool& escaped) {
  escaped = true;
  if (boost::regex_match(text, groups, escapedFilterForm())) return true;
  escaped = false;
  return boost::regex_match(text, groups, olderFilterTextForm());
}

}  // namespace

Filter::Filter() { compile(); }

// Written out because the atomic member cannot be copied. The failure flag is left at false, so a
// copy logs its own first matching failure.
Filter::Filter(const Filter& other)
    : Velun::AgentEntity(other),
      criticality(other.criticality),
      useRegex(other.useRegex),
      matchType(other.matchType),
      matchText(other.matchText),
      pattern_(other.pattern_),
      matchesAll_(other.matchesAll_) {}

Filter::~Filter() = default;

std::string Filter::expressionText() const { return pattern_ ? pattern_->str() : matchText; }

// When the expression does not compile, the exception leaves before either assignment, so the
// previous pattern and matchesAll_ stay in force together.
void Filter::compile() {
  pattern_ = std::make_shared<const boost::regex>(useRegex ? matchText : Velun::wildcardToRegex(matchText, false),
                                                  boost::regex::perl);
  // The wildcard "*" matches every message whatever its bytes: no need to ask the engine.
  matchesAll_ = !useRegex && matchText == "*";
}

Filter::Decision Filter::match(const std::string& message) const {
  // regex_match needs the whole message to fit: the regular expression "err" does not match "an
  // err", ".*err" does.
  if (!matchesAll_ && !boost::regex_match(message, *pattern_)) return Decision::UNDECIDED;
  if (matchType == INCLUDE) return Decision::KEEP;
  if (matchType == EXCLUDE) return Decision::DROP;
  // A matchType that is neither value decides nothing, even on a match, and leaves the message to
  // the next filter.
  return Decision::UNDECIDED;
}

std::string Filter::toString() const {
  std::string out = "criticality=";
  for (std::uint32_t value : criticality) out += std::to_string(value) + ",";
  // The loop leaves a trailing comma, and these four zeros bring the six values to ten:
  // 1,6,6,6,3,3 becomes "1,6,6,6,3,3,0,0,0,0".
  out += "0,0,0,0";
  out += matchType == EXCLUDE ? "match!=\"" : "match=\"";
  out += escapeQuoted(matchText);
  out += "\"regex=";
  out += useRegex ? "1" : "0";
  out += "state=" + std::to_string(state.load()) + "uuid=" + uuid;
  return out;
}

std::shared_ptr<Filter> makeDefaultFilter() {
  // The constructor has already compiled "*", and nothing set below enters the pattern, so no
  // further compile() is needed.
  auto filter = std::make_shared<Filter>();
  filter->criticality = {1, 6, 6, 6, 3, 3};
  filter->state = Velun::AgentEntity::STATE_ACTIVE;
  filter->source = Velun::SOURCE_LR;
  return filter;
}

bool isStoredFilterForm(const std::string& text) {
  boost::smatch groups;
  bool escaped = false;
  return matchStored(text, groups, escaped);
}

bool parseFilter(const std::string& text, const Velun::Settings& settings, const Velun::Settings::Lock& lock,
                 const std::string& section, const std::string& key, Filters& list) {
  boost::smatch groups;
  bool escaped = false;
  try {
    if (!matchStored(text, groups, escaped)) return false;
  } catch (const std::runtime_error& error) {
    VELUN_LOG("---", warning) << "Unacceptable complexity matching watch: " << text << ": " << error.what()
                              << " - audit policy skipped";
    return false;
  }
  auto filter = std::make_shared<Filter>();
  filter->source = settings.getKeySource(lock, section, key);
  filter->readOnly = settings.isKeyReadOnly(lock, section, key);

  Velun::CriticalitySet set;
  set.parse(groups[1].str(), std::to_string(settings.getDWORD(lock, Velun::SECTION_NETWORK, Velun::KEY_SYSLOG_PRIORITY)));
  std::int32_t numbers[6] = {};
  try {
    set.toNumbers(numbers);
    filter->useRegex = std::stoi(groups[4].str()) != 0;
    // The expression admits digits of any length, so a number beyond the range of int makes stoi
    // throw out_of_range, a logic_error, and the value is skipped.
    filter->state = std::stoi(groups[5].str());
  } catch (const std::logic_error& error) {
    VELUN_LOG("---", error) << "Invalid audit policy input: " << error.what() << ": " << Velun::REGEX_LOG_FILTER
                            << " - audit policy skipped";
    return false;
  }
  for (std::size_t i = 0; i < 6; ++i) filter->criticality[i] = static_cast<std::uint32_t>(numbers[i]);
  filter->matchType = groups[2].str() == "!=" ? Filter::EXCLUDE : Filter::INCLUDE;
  // Only the written form doubles its quotes: there a""b is read as a"b. Text of the older form is
  // taken as it stands.
  filter->matchText = escaped ? unescapeQuoted(groups[3].str()) : groups[3].str();
  try {
    filter->compile();
  } catch (const boost::regex_error& error) {
    VELUN_LOG("---", error) << "Failed to compile regular expression: " << filter->matchText << ": " << error.what()
                            << " - filter skipped";
    return false;
  }
  filter->uuid = groups[6].str();
  list.push_back(std::move(filter));
  return true;
}

}  // namespace LogAudit
