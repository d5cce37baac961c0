#include "constants/event_message_patterns.h"

#include <initializer_list>
#include <string_view>

namespace Velun::detail {

namespace {

// Constant-initialised pieces: the factories may run before this file's dynamic initialisation.
// A value followed by another label: the shortest text on its own line before that label.
constexpr std::string_view kValueBeforeLabel = R"([ \t]*([^\r\n]*?)\s*)";
// The last value of a block: the rest of its line without trailing blanks.
constexpr std::string_view kValueToLineEnd = R"([ \t]*([^\r\n]*?)[ \t]*(?:\r|\n|\z))";

boost::regex compile(std::initializer_list<std::string_view> pieces) {
  std::string pattern;
  for (const auto piece : pieces) pattern.append(piece);
  return boost::regex(pattern);
}

}  // namespace

boost::regex makeSubjectFieldsRegex() {
  return compile({R"(\s*Subject:\s*Security ID:)", kValueBeforeLabel, "Account Name:", kValueBeforeLabel,
                  "Account Domain:", kValueToLineEnd});
}

boost::regex makeTargetSubjectFieldsRegex() {
  return compile({R"(\s*Target Subject:\s*Security ID:[^\r\n]*?\s*Account Name:)", kValueBeforeLabel,
                  "Account Domain:", kValueToLineEnd});
}

boost::regex makeNewProcessNameRegex() { return compile({R"(\s*New Process Name:)", kValueToLineEnd}); }

}  // namespace Velun::detail
