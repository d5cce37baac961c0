// Files whose names are not UTF-8 (a file system of bytes may hold any): a scan opens each by the
// name its walk found, so it is new at the first scan and changed after a rewrite, with its real
// checksum; its change events show each byte that is no UTF-8 as "<xNN>" in every rendering (an
// escape no Windows name can hold, so it never reads as another path), and the JSON-bodied ones
// stay valid UTF-8.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <algorithm>
#include <chrono>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "../support/log_capture.h"
#include "../support/peer_helpers.h"
#include "../support/run_command.h"
#include "../support/sim_host.h"
#include "destinations/output_format.h"
#include "fim/file_event.h"
#include "fim/file_scan_directive.h"
#include "fim/file_scanner.h"
#include "fim/registry_event.h"
#include "fim/store/file_store.h"
#include "fim_test_support.h"

namespace FIM {
namespace {

using Velun::OutputFormat;

// The sha512sum of a file, by the tool.
std::string oddNameSha512(const std::filesystem::path& file) {
  return Velun::test::runCommand("sha512sum < '" + file.string() + "' | cut -d' ' -f1");
}

TEST(OddNameScan, AFileWhoseNameIsNotUtf8IsNewThenChangedWithItsOwnChecksum) {
  Velun::test::resetSimHost();
  test::TreeDir tree;
  test::TreeDir storeDir;
  // Beside it the names it would become if its odd byte were left out or replaced, and a name
  // holding the three-byte form of that byte's escape.
  const std::vector<std::string> names = {"bad\xFFname.txt", "badname.txt", "bad\xEF\xBF\xBDname.txt",
                                          "bad\xED\xB3\xBFname.txt"};
  for (std::size_t i = 0; i < names.size(); ++i) tree.write(names[i], "content " + std::to_string(i));
  auto directive = std::make_shared<FileScanDirective>();
  ASSERT_TRUE(directive->parse(test::fileDirective(tree.windowsPath() + "\\*", "*", test::guid(1)), "5"));
  auto scanner = std::make_shared<FileScanner>(directive, std::make_shared<FileStore>(storeDir.windowsPath("baseline")));

  Velun::test::LogCapture log;
  test::runScan(*scanner);
  std::vector<std::string> expected;
  for (const auto& name : names) expected.push_back("NEW " + tree.windowsPath(name));
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(test::takeChanges(*scanner), expected);
  const auto database = storeDir.native("baseline");
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(test::sqliteQuery(database, "SELECT checksum FROM master WHERE filename = '" + tree.windowsPath(names[i]) + "';"),
              oddNameSha512(tree.native(names[i])))
        << i;
  }
  EXPECT_FALSE(log.contains("for its checksum"));

  tree.write(names[0], "rewritten");
  test::runScan(*scanner);
  EXPECT_EQ(test::takeChanges(*scanner), std::vector<std::string>{"CHANGE " + tree.windowsPath(names[0])});
  EXPECT_EQ(test::sqliteQuery(database, "SELECT checksum FROM master WHERE filename = '" + tree.windowsPath(names[0]) + "';"),
            oddNameSha512(tree.native(names[0])));
}

ChangeEntry oddFileChange() {
  ChangeEntry change;
  change.action = ACTION_RENAME;
  change.digest = DIGEST_SHA512;
  change.filename = "Z:\\data\\bad\xFFname\x01\x1b.txt";
  change.oldFilename = "Z:\\data\\old\xE4\xB8name.txt";
  change.owner = "BUILTIN\\Administrators";
  change.oldOwner = "BUILTIN\\Administrators";
  change.size = 10;
  change.oldSize = 7;
  change.mtime = 1700000000;
  change.oldMtime = 1690000000;
  change.checksum = std::string(128, 'a');
  change.oldChecksum = std::string(128, 'b');
  return change;
}

// Every rendering names the files by their bytes: "<xff>" and "<xe4><xb8>" stand for the bytes
// that are no UTF-8, the delimited fields and the CEF and LEEF paths show the control characters
// so too, and no line holds a byte that is not part of valid UTF-8, nor a control character. A
// strict parser takes the JSON-bodied lines.
TEST(OddNameEvents, BytesThatAreNoUtf8AreShownAsEscapesInEveryRendering) {
  const ScanDirective::Criticality criticality{1, 2, 3, 4, 5, 6};
  FileEvent event(oddFileChange(), criticality, "host1");
  std::string jsonLines;
  for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
    OutputFormat format;
    format.type = type;
    const std::string line = event.format(format);
    SCOPED_TRACE("type " + std::to_string(type) + "\n" + line);
    EXPECT_EQ(line.find('\xFF'), std::string::npos);
    EXPECT_EQ(line.find("\xE4\xB8n"), std::string::npos);
    EXPECT_EQ(line.find('\x01'), std::string::npos);
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
    EXPECT_NE(line.find("bad<xff>name"), std::string::npos);
    EXPECT_NE(line.find("old<xe4><xb8>name.txt"), std::string::npos);
    EXPECT_EQ(line.find("xffname"), std::string::npos);
    if (type == OutputFormat::CEF) {
      EXPECT_NE(line.find("filePath=Z:\\\\data\\\\bad<xff>name<x01><x1b>.txt "), std::string::npos);
    }
    if (type == OutputFormat::LEEF) {
      EXPECT_NE(line.find("filePath=Z:\\data\\bad<xff>name<x01><x1b>.txt\t"), std::string::npos);
    }
    if (type == OutputFormat::VELUN_V2 || type == OutputFormat::JSON) jsonLines += line;
  }
  const std::string checked = Velun::test::runWithInput(
      "/usr/bin/python3 '" + std::string(VELUN_TEST_SOURCE_DIR) + "/tests/support/strict_json_lines.py'", jsonLines);
  std::istringstream results(checked);
  int count = 0;
  for (std::string result; std::getline(results, result); ++count) {
    ASSERT_EQ(result.rfind("ok ", 0), 0u) << result;
    const auto data = boost::json::parse(result.substr(3)).at("Event").at("Data").as_object();
    // JSON keeps the control characters themselves (escaped by JSON's own rule).
    EXPECT_EQ(data.at("ObjectName").as_string(), "Z:\\data\\bad<xff>name\x01\x1b.txt");
    EXPECT_EQ(data.at("PrevObjectName").as_string(), "Z:\\data\\old<xe4><xb8>name.txt");
  }
  EXPECT_EQ(count, 2) << checked;

  // A registry name with a surrogate without its partner shows the bytes of its three-byte form.
  ChangeEntry registry;
  registry.action = ACTION_NEW;
  registry.digest = DIGEST_SHA512;
  registry.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Odd\\v" + std::u16string(1, char16_t(0xD800));
  registry.keytype = "2";
  registry.checksum = std::string(128, 'c');
  RegistryEvent registryEvent(registry, criticality, "host1");
  for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
    OutputFormat format;
    format.type = type;
    const std::string line = registryEvent.format(format);
    EXPECT_EQ(line.find('\xED'), std::string::npos) << line;
    EXPECT_NE(line.find("\\v<xed><xa0><x80>"), std::string::npos) << line;
  }
}

// A name whose odd byte comes right after a separator, and the real file whose name is that
// byte's escape in the folder before it: every rendering shows two different paths, and a "<"
// that a name holds is escaped too, so no name can pose as an escaped one.
TEST(OddNameEvents, ANameWithAnOddByteNeverReadsAsAnotherPath) {
  const ScanDirective::Criticality criticality{1, 2, 3, 4, 5, 6};
  ChangeEntry odd = oddFileChange();
  odd.action = ACTION_NEW;
  odd.oldFilename.clear();
  odd.filename = "C:\\d\\bad\xFFname.txt";
  ChangeEntry real = odd;
  real.filename = "C:\\d\\bad\\xffname.txt";
  ChangeEntry posing = odd;
  posing.filename = "Z:\\d\\bad<xff>name.txt";
  FileEvent oddEvent(odd, criticality, "host1");
  FileEvent realEvent(real, criticality, "host1");
  FileEvent posingEvent(posing, criticality, "host1");
  for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
    OutputFormat format;
    format.type = type;
    const std::string oddLine = oddEvent.format(format);
    const std::string realLine = realEvent.format(format);
    const std::string posingLine = posingEvent.format(format);
    SCOPED_TRACE("type " + std::to_string(type) + "\n" + oddLine + "\n" + realLine + "\n" + posingLine);
    EXPECT_NE(oddLine.find("bad<xff>name.txt"), std::string::npos);
    EXPECT_EQ(oddLine.find("xffname"), std::string::npos);
    EXPECT_NE(realLine.find("xffname.txt"), std::string::npos);
    EXPECT_EQ(realLine.find("<x"), std::string::npos);
    EXPECT_NE(posingLine.find("bad<x3c>xff>name.txt"), std::string::npos);
  }
}

// Value "evil\x" of a key and value "x" of its subkey "evil" have one path: every rendering shows
// the backslash of the name as "<x5c>", so the two are two paths, and a name that holds "<x5c>"
// itself cannot pose as it. A node an earlier build recorded, which knows no name apart, shows
// its path as it was.
TEST(OddNameEvents, ABackslashInAValueNameNeverReadsAsASubkey) {
  const ScanDirective::Criticality criticality{1, 2, 3, 4, 5, 6};
  ChangeEntry named;
  named.action = ACTION_NEW;
  named.digest = DIGEST_SHA512;
  named.keytype = "2";
  named.checksum = std::string(128, 'c');
  named.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run\\evil\\x";
  named.valueName = u"evil\\x";
  ChangeEntry subkey = named;
  subkey.valueName = u"x";
  ChangeEntry posing = named;
  posing.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run\\evil<x5c>x";
  posing.valueName = u"evil<x5c>x";
  ChangeEntry earlier = named;
  earlier.valueName.reset();
  const std::vector<std::pair<const char*, ChangeEntry>> cases = {
      {"named", named}, {"subkey", subkey}, {"posing", posing}, {"earlier", earlier}};
  for (std::int32_t type = OutputFormat::VELUN; type <= OutputFormat::JSON; ++type) {
    OutputFormat format;
    format.type = type;
    std::vector<std::string> lines;
    for (const auto& [name, change] : cases) {
      RegistryEvent event(change, criticality, "host1");
      event.setTimestamp(Velun::timing::TimePoint{std::chrono::seconds{1700000000}});
      lines.push_back(event.format(format));
    }
    SCOPED_TRACE("type " + std::to_string(type) + "\n" + lines[0] + lines[1] + lines[2] + lines[3]);
    // CEF and JSON double each backslash of the path.
    const bool doubled = type == OutputFormat::CEF || type == OutputFormat::VELUN_V2 || type == OutputFormat::JSON;
    const std::string separator = doubled ? "\\\\" : "\\";
    const std::string run = "SOFTWARE" + separator + "Run" + separator;
    EXPECT_NE(lines[0].find(run + "evil<x5c>x"), std::string::npos);
    EXPECT_EQ(lines[0].find(run + "evil" + separator + "x"), std::string::npos);
    EXPECT_NE(lines[1].find(run + "evil" + separator + "x"), std::string::npos);
    EXPECT_EQ(lines[1].find("<x5c>"), std::string::npos);
    EXPECT_NE(lines[2].find(run + "evil<x3c>x5c>x"), std::string::npos);
    EXPECT_EQ(lines[3], lines[1]);
  }
  RegistryEvent event(named, criticality, "host1");
  EXPECT_EQ(event.getObjectName(), "HKEY_LOCAL_MACHINE\\SOFTWARE\\Run\\evil<x5c>x");
}

}  // namespace
}  // namespace FIM
