/*
 * Fills @@@NAME@@@ placeholders in one left-to-right scan, copying the text between them and
 * looking each name up, first among the values for one render, then among the lasting ones.
 * Inserted values go straight to the output and are not scanned again, so a placeholder inside a
 * value stays as plain text.
 */
#include "web/server/page_template.h"

namespace Velun {

namespace {

bool isNameChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ':' || c == '_';
}

}  // namespace

void PageTemplate::set(const std::string& name, const std::string& value, std::int32_t kind) {
  if (kind == ONE_SHOT) {
    oneShotValues_[name] = value;
  } else if (kind == PERSISTENT) {
    persistentValues_[name] = value;
  }
}

void PageTemplate::setNumber(const std::string& name, std::uint32_t number, std::int32_t kind) {
  set(name, std::to_string(number), kind);
}

std::string PageTemplate::render() {
  // The same matches as the expression (@@@[a-zA-Z0-9:_]+@@@) found left to right, without
  // a regular-expression engine: linear in the text.
  std::string out;
  out.reserve(text_.size());
  std::size_t copied = 0;
  std::size_t pos = 0;
  while ((pos = text_.find("@@@", pos)) != std::string::npos) {
    std::size_t nameEnd = pos + 3;
    while (nameEnd < text_.size() && isNameChar(text_[nameEnd])) ++nameEnd;
    // A name may run to the end of the text: compare accepts nameEnd equal to the size and reports
    // a mismatch.
    if (nameEnd == pos + 3 || text_.compare(nameEnd, 3, "@@@") != 0) {
      // Moves one character, since a marker may begin inside this one: "@@@@A@@@" has no name at 0
      // but matches A at 1.
      ++pos;
      continue;
    }
    out.append(text_, copied, pos - copied);
    const std::string name = text_.substr(pos + 3, nameEnd - pos - 3);
    const auto oneShot = oneShotValues_.find(name);
    out += oneShot != oneShotValues_.end() ? oneShot->second : persistentValues_[name];
    pos = nameEnd + 3;
    copied = pos;
  }
  out.append(text_, copied, std::string::npos);
  oneShotValues_.clear();
  return out;
}

}  // namespace Velun
