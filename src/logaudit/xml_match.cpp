#include "logaudit/xml_match.h"

#include "platform/common/text_conversion.h"
#include "base/logging.h"

namespace LogAudit {

XMLMatchUTF8::XMLMatchUTF8(const std::string& tag, std::uint32_t maxMessageSize,
                           std::shared_ptr<WatchDirective> directive, std::shared_ptr<WatchPath> path)
    : WatchMatch(std::move(directive), std::move(path), maxMessageSize),
      opening_("<" + tag),
      closing_("</" + tag + ">") {}

bool XMLMatchUTF8::scan(std::string_view data, std::string& carried) {
  std::size_t end = 0;
  bool openRecord = false;
  for (;;) {
    const std::size_t open = data.find(opening_, end);
    if (open == std::string_view::npos) break;
    const std::size_t close = data.find(closing_, open);
    if (close == std::string_view::npos) {
      end = open;
      openRecord = true;
      break;
    }
    const std::size_t recordEnd = close + closing_.size();
    std::string_view record = data.substr(open, recordEnd - open);
    if (record.size() > maxMessageSize_) {
      VELUN_LOG("---", error)
          << "Tag contents is greater than the maximum allowed message size. This message will be truncated.";
      record = record.substr(0, characterCut(record, maxMessageSize_));
    }
    messages_.emplace_back(record);
    end = recordEnd;
  }
  std::string_view rest = data.substr(end);
  if (openRecord && (rest.size() > maxMessageSize_ || final_)) {
    // A record that cannot end within the size limit goes out truncated; the rest of it, which
    // follows without an opening text, is dropped later. In a file that is complete an
    // incomplete record within the limit is dropped.
    if (!final_ || rest.size() > maxMessageSize_) {
      VELUN_LOG("---", error)
          << "Tag contents is greater than the maximum allowed message size. This message will be truncated.";
      messages_.emplace_back(rest.substr(0, characterCut(rest, maxMessageSize_)));
    }
    rest = {};
  } else if (!openRecord) {
    // Without an opening text only the end of one can be of use.
    const std::size_t keep = final_ ? 0 : std::min(rest.size(), opening_.size() - 1);
    rest = rest.substr(rest.size() - keep);
  }
  carried.assign(rest);
  return !messages_.empty();
}

// ---- UTF-16 ----------------------------------------------------------------------------------

basic_xml_locale<char16_t>::basic_xml_locale(const std::string& tag, std::uint32_t maxMessageSize,
                                             std::shared_ptr<WatchDirective> directive,
                                             std::shared_ptr<WatchPath> path, bool bigEndian)
    : XMLMatchUTF8(tag, maxMessageSize, std::move(directive), std::move(path)), bigEndian_(bigEndian) {}

bool basic_xml_locale<char16_t>::scan(std::string_view data, std::string& carried) {
  auto unitAt = [this, &data](std::size_t i) {
    const auto a = static_cast<unsigned char>(data[i]);
    const auto b = static_cast<unsigned char>(data[i + 1]);
    return static_cast<char16_t>(bigEndian_ ? (a << 8) | b : (b << 8) | a);
  };
  std::u16string units;
  units.reserve(data.size() / 2);
  const std::size_t whole = data.size() & ~std::size_t{1};
  for (std::size_t i = 0; i < whole; i += 2) units.push_back(unitAt(i));
  // A high surrogate at the end waits for its pair, and an odd byte for its partner.
  std::size_t tailStart = whole;
  if (!units.empty() && units.back() >= 0xD800 && units.back() <= 0xDBFF) {
    units.pop_back();
    tailStart -= 2;
  }
  // A surrogate without its partner is no character of the journal's text: left out, so that
  // the messages are UTF-8 (the conversion would carry it through).
  std::size_t kept = 0;
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
      units[kept++] = unit;
      units[kept++] = units[++i];
    } else if (unit < 0xD800 || unit > 0xDFFF) {
      units[kept++] = unit;
    }
  }
  units.resize(kept);
  std::string rest;
  XMLMatchUTF8::scan(Velun::toNarrow(units), rest);
  const std::u16string restUnits = Velun::toWide(rest);
  carried.clear();
  carried.reserve(restUnits.size() * 2 + (data.size() - tailStart));
  for (char16_t unit : restUnits) {
    const char high = static_cast<char>(unit >> 8);
    const char low = static_cast<char>(unit & 0xFF);
    carried += bigEndian_ ? high : low;
    carried += bigEndian_ ? low : high;
  }
  if (!final_) carried.append(data, tailStart);
  return !messages_.empty();
}

}  // namespace LogAudit
