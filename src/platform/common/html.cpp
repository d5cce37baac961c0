/*
 * Builds the escaped copy in a single pass over the input, so the ampersands of entities already
 * written are not escaped again.
 */
#include "platform/common/html.h"

namespace Velun {

std::string htmlEscapeText(std::string_view text, bool escapeApostrophe) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '%': out += "&#37;"; break;
      case '\'':
        if (escapeApostrophe) {
          out += "&#39;";
        } else {
          out += c;
        }
        break;
      // Bytes of multi-byte UTF-8 characters pass unchanged.
      default: out += c;
    }
  }
  return out;
}

}  // namespace Velun
