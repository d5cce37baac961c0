// Splitters of XML records enclosed in one tag (the NCR ATM journal's "JournalRec"), in UTF-8 or
// in UTF-16 of either byte order. Text between records is dropped; an incomplete record is
// carried to the next read, but never more than the maximum message size of it.
#pragma once

#include <string>

#include "logaudit/watch_match.h"

namespace LogAudit {

class XMLMatchUTF8 : public WatchMatch {
 public:
  XMLMatchUTF8(const std::string& tag, std::uint32_t maxMessageSize, std::shared_ptr<WatchDirective> directive,
               std::shared_ptr<WatchPath> path);
  bool scan(std::string_view data, std::string& carried) override;

 private:
  std::string opening_;
  std::string closing_;
};

template <typename Char>
class basic_xml_locale;

// UTF-16 records: the bytes are read as code units of the file's byte order and split as UTF-8;
// messages are UTF-8. An odd last byte and a high surrogate whose pair has not arrived yet are
// carried with the incomplete record.
template <>
class basic_xml_locale<char16_t> : public XMLMatchUTF8 {
 public:
  basic_xml_locale(const std::string& tag, std::uint32_t maxMessageSize, std::shared_ptr<WatchDirective> directive,
                   std::shared_ptr<WatchPath> path, bool bigEndian = false);
  bool scan(std::string_view data, std::string& carried) override;

 private:
  bool bigEndian_;
};

}  // namespace LogAudit
