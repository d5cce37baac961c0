#include "constants/event_message_patterns.h"

#include <initializer_list>
#include <string_view>

namespace Velun::detail {

namespace {

// Constant-initialised pieces: the factories may run before this file's dynamic initialisation.
// A value followed by another label. Where the label starts a later line, the value is the
// rest of its own line, so that a value reading like the next label ("bob Account Domain: X")
// cannot take that label's place; only a text without a line end there has its labels on one
// line, and there the value is the shortest text before the label.
constexpr std::string_view kValueBeforeLabel = R"((?|[ \t]*([^\r\n]*?)[ \t]*[\r\n]\s*|[ \t]*([^\r\n]*?)\s*))";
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
