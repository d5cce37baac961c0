// The change events of both modules in every output format and delimiter: a file or value name
// holding "=", "|", ",", a tab, CR, LF, a blank and "::" stays inside its field of one line (the
// rendering has as many separators as that of a plain name), JSON keeps the name exactly, and the
// one-line summaries stay one line and show times with the offset of the time shown.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstddef>
#include <memory>
#include <string>

#include "../support/delimited_fields.h"
#include "events/rendering/json_body.h"
#include "base/timing.h"

#include "events/rendering/event.h"
#include "destinations/output_format.h"
#include "fim/file_event.h"
#include "fim/registry_event.h"
#include "fim_test_support.h"
#include "platform/common/text_conversion.h"

namespace FIM {
namespace {

using Velun::OutputFormat;

const std::string kHostileName = "a=b|c,d\te\r\nf g::h";

// Occurrences of the character that no backslash escapes.
std::size_t unescaped(const std::string& line, char c) {
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] == c && (i == 0 || line[i - 1] != '\\')) ++count;
  }
  return count;
}

ChangeEntry fileChange(const std::string& name) {
  ChangeEntry change;
  change.action = ACTION_RENAME;
  change.digest = DIGEST_SHA512;
  change.filename = "C:\\data\\" + name;
  change.oldFilename = "C:\\data\\old" + name;
  change.owner = "BUILTIN\\" + name;
  change.oldOwner = "BUILTIN\\Administrators";
  change.size = 10;
  change.oldSize = 7;
  change.mtime = 1700000000;
  change.oldMtime = 1690000000;
  change.checksum = std::string(128, 'a');
  change.oldChecksum = std::string(128, 'b');
  return change;
}

ChangeEntry registryChange(const std::string& name) {
  ChangeEntry change;
  change.action = ACTION_CHANGE;
  change.digest = DIGEST_SHA512;
  change.keyname = Velun::toWide("HKEY_LOCAL_MACHINE\\SOFTWARE\\Test\\" + name);
  change.keytype = "2";
  change.oldKeytype = "4";
  change.size = 4;
  change.oldSize = 8;
  change.checksum = std::string(128, 'c');
  change.oldChecksum = std::string(128, 'd');
  return change;
}

std::shared_ptr<Velun::Event> makeChangeEvent(bool registry, const std::string& name) {
  const ScanDirective::Criticality criticality{1, 2, 3, 4, 5, 6};
  if (registry) return std::make_shared<RegistryEvent>(registryChange(name), criticality, "host1");
  return std::make_shared<FileEvent>(fileChange(name), criticality, "host1");
}

TEST(ChangeEventTest, ForeignNamesStayInOneFieldOfOneLine) {
  for (const bool registry : {false, true}) {
    for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
      for (const char* delimiter : {"\\x009", ",", "|", " ", "::"}) {
        OutputFormat format;
        format.type = type;
        format.deviceProduct = "Velun Agent";
        format.deviceVersion = "5.0";
        format.setDelimiter(delimiter);
        const std::string hostile = makeChangeEvent(registry, kHostileName)->format(format);
        const std::string plain = makeChangeEvent(registry, "abcdefghijk")->format(format);
        SCOPED_TRACE("registry " + std::to_string(registry) + " type " + std::to_string(type) + " delimiter " +
                     delimiter + "\n" + hostile);
        ASSERT_FALSE(hostile.empty());
        EXPECT_EQ(hostile.find('\n'), hostile.size() - 1);
        EXPECT_EQ(hostile.find('\r'), std::string::npos);
        if (type == OutputFormat::JSON || type == OutputFormat::VELUN_V2) {
          const std::size_t body = hostile.find('{');
          ASSERT_NE(body, std::string::npos);
          boost::system::error_code error;
          const boost::json::value parsed = boost::json::parse(hostile.substr(body), error);
          ASSERT_FALSE(error) << error.message();
          EXPECT_NE(boost::json::serialize(parsed).find("a=b|c,d\\te\\r\\nf"), std::string::npos);
          continue;
        }
        // What separates fields in the format: in a CEF extension, where values may hold spaces,
        // tabs and bars, the equals signs that no backslash escapes; in LEEF tabs; in the
        // delimited formats every occurrence of the delimiter, escaped or not.
        if (type == OutputFormat::CEF) {
          EXPECT_EQ(unescaped(hostile, '='), unescaped(plain, '='));
        } else if (type == OutputFormat::LEEF) {
          EXPECT_EQ(unescaped(hostile, '\t'), unescaped(plain, '\t'));
        } else {
          EXPECT_EQ(Velun::test::splitAtDelimiter(hostile, format.getDelimiter()).size(),
                    Velun::test::splitAtDelimiter(plain, format.getDelimiter()).size());
        }
      }
    }
  }
}

// The same event rendered through its property tree only.
template <typename Base>
class TreeOnly : public Base {
 public:
  using Base::Base;

 protected:
  bool fillBody(Velun::JsonBody&) const override { return false; }
};

TEST(ChangeEventTest, BodiesWithoutATreeRenderTheSameLines) {
  const ScanDirective::Criticality criticality{1, 2, 3, 4, 5, 6};
  const Velun::timing::TimePoint time{std::chrono::seconds(1704456245) + std::chrono::microseconds(123456)};
  struct Case {
    const char* label;
    std::string name;
    std::string action;
    std::int64_t oldMtime;
  } cases[] = {
      {"plain new", "report.txt", ACTION_NEW, 0},
      {"separators and line ends", kHostileName, ACTION_RENAME, 1690000000},
      {"control characters", "ctl\x01\x1f\x7f\x1a\"q\"\\", ACTION_CHANGE, 1690000000},
      {"non-ASCII", "gr\xc3\xbc\xc3\x9f \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80", ACTION_DELETE, 1690000000},
      {"invalid UTF-8", "half\xc3 \xff\xfe end", ACTION_CHANGE, 0},
  };
  for (const auto& c : cases) {
    for (const bool registry : {false, true}) {
      ChangeEntry change = registry ? registryChange(c.name) : fileChange(c.name);
      change.action = c.action;
      change.oldMtime = c.oldMtime;
      for (const bool utc : {false, true}) {
        for (const std::int32_t type : {OutputFormat::JSON, OutputFormat::VELUN_V2}) {
          SCOPED_TRACE(std::string(c.label) + (registry ? ", registry" : ", file") + (utc ? ", UTC" : ", local") +
                       ", format " + std::to_string(type));
          // Fresh events for each rendering: an event keeps the body it built first.
          std::shared_ptr<Velun::Event> direct;
          std::shared_ptr<Velun::Event> viaTree;
          if (registry) {
            direct = std::make_shared<RegistryEvent>(change, criticality, "host1");
            viaTree = std::make_shared<TreeOnly<RegistryEvent>>(change, criticality, "host1");
          } else {
            direct = std::make_shared<FileEvent>(change, criticality, "host1");
            viaTree = std::make_shared<TreeOnly<FileEvent>>(change, criticality, "host1");
          }
          for (const auto& event : {direct, viaTree}) {
            event->setTimestamp(time);
            event->setUseUTC(utc);
            event->setEventSourceId(utc, "src-1");
          }
          OutputFormat format;
          format.type = type;
          format.deviceProduct = "Velun Agent";
          format.deviceVersion = "5.0";
          format.setDelimiter("\\x009");
          const std::string line = direct->format(format);
          EXPECT_EQ(line, viaTree->format(format));
          EXPECT_NE(line.find("{\"Event\":{\"Data\":{\"DigestType\""), std::string::npos) << line;
        }
      }
    }
  }
}

TEST(ChangeEventTest, SummariesAreOneLine) {
  for (const bool registry : {false, true}) {
    const std::string summary = makeChangeEvent(registry, kHostileName)->toString();
    EXPECT_EQ(summary.find_first_of("\r\n\t"), std::string::npos) << summary;
  }
  EXPECT_NE(fileChangeSummary(fileChange("x")).find("Old Name: C:\\data\\oldx"), std::string::npos);
}

TEST(ChangeEventTest, DisplayTimesUseTheOffsetOfTheShownInstant) {
  const test::ZoneGuard zone("Europe/Berlin");
  // Shown in winter: a summer time keeps its summer offset, a winter time its winter one.
  const test::TestTime time(test::utcTime(2024, 1, 15, 12, 0));
  ChangeEntry change = fileChange("x");
  change.action = ACTION_CHANGE;
  change.mtime = 1719835200;  // 2024-07-01 12:00:00 UTC
  EXPECT_NE(fileChangeSummary(change).find("Modified: 2024-Jul-01 14:00:00"), std::string::npos)
      << fileChangeSummary(change);
  change.mtime = 1705320000;  // 2024-01-15 12:00:00 UTC
  EXPECT_NE(fileChangeSummary(change).find("Modified: 2024-Jan-15 13:00:00"), std::string::npos)
      << fileChangeSummary(change);
}

}  // namespace
}  // namespace FIM
