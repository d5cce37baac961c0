// The message splitters over any bytes read in any pieces: complete messages and a carried rest
// of bounded size, never a crash. The first byte chooses the splitter, the second where the data
// is cut into two reads.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "fuzz_support.h"
#include "filewalk/path_entry.h"
#include "logaudit/watch_directive.h"
#include "logaudit/watch_files.h"
#include "logaudit/watch_match.h"
#include "logaudit/xml_match.h"

namespace {

std::shared_ptr<LogAudit::WatchMatch> makeSplitter(std::uint8_t kind,
                                                   const std::shared_ptr<LogAudit::WatchPath>& path) {
  static const auto lines = std::make_shared<const LogAudit::LineEndPattern>(LogAudit::LineEndPattern::DEFAULT);
  static const auto separators = std::make_shared<const LogAudit::LineEndPattern>("(;;|END|\\r?\\n\\r?\\n)");
  static const auto directive = std::make_shared<LogAudit::WatchDirective>();
  constexpr std::uint32_t maxSize = 256;
  switch (kind % 6) {
    case 0: return std::make_shared<LogAudit::GenericMatch>(lines, maxSize, directive, path, 1);
    case 1: return std::make_shared<LogAudit::GenericMatch>(lines, maxSize, directive, path, 3);
    case 2: return std::make_shared<LogAudit::GenericMatch>(separators, maxSize, directive, path, 1);
    case 3: return std::make_shared<LogAudit::XMLMatchUTF8>("JournalRec", maxSize, directive, path);
    case 4: return std::make_shared<LogAudit::basic_xml_locale<char16_t>>("JournalRec", maxSize, directive, path, false);
    default: return std::make_shared<LogAudit::basic_xml_locale<char16_t>>("JournalRec", maxSize, directive, path, true);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Velun::fuzz::quietLogging();
  if (size < 2) return 0;
  const std::string bytes(reinterpret_cast<const char*>(data) + 2, size - 2);
  const std::size_t cut = bytes.empty() ? 0 : data[1] % (bytes.size() + 1);
  auto path = std::make_shared<LogAudit::WatchPath>(Velun::PathEntry("Z:\\fuzz\\none.log"), 0);
  for (const std::string& read : {bytes.substr(0, cut), bytes.substr(cut), std::string()}) {
    auto splitter = makeSplitter(data[0], path);
    splitter->setFinal(read.empty());
    const LogAudit::MatchResult& result = splitter->process(read, read.size());
    for (const std::string& message : splitter->messages()) {
      if (message.size() > 256) __builtin_trap();
    }
    // What is carried never grows past what one message and a partial code unit may need.
    if (result.carried.size() > 2 * 256 + 4) __builtin_trap();
    path->carried = result.carried;
  }
  return 0;
}
