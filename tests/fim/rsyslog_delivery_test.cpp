// The file integrity driver's events through a TCP destination to rsyslog: after each scheduled
// scan exactly one line per created, changed or deleted file arrives, file names with delimiters
// and control characters stay inside their field, and an unchanged tree sends nothing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "../destinations/io_thread.h"
#include "../destinations/peers.h"
#include "../support/sim_host.h"
#include "destinations/tcp_network_destination.h"
#include "events/rendering/event.h"
#include "destinations/output_format.h"
#include "fim/configuration.h"
#include "fim/driver.h"
#include "fim/file_scan_directive.h"
#include "fim_test_support.h"

namespace FIM {
namespace {

using namespace std::chrono_literals;

class FimRsyslogTest : public Velun::test::DestinationTest<Velun::TCPNetworkDestination> {};

// Lines of rsyslog's output holding the text.
std::size_t linesWith(const std::vector<std::string>& lines, const std::string& text) {
  return static_cast<std::size_t>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

TEST_F(FimRsyslogTest, EachChangeReachesRsyslogAsOneLine) {
  Velun::test::resetSimHost();
  test::TestTime time(test::utcTime(2024, 6, 1, 10, 30));
  Velun::test::Rsyslog rsyslog(Velun::test::Rsyslog::TCP);
  ASSERT_TRUE(rsyslog.ready());
  make("127.0.0.1", rsyslog.port());
  ASSERT_TRUE(Velun::test::waitUntil([&] { return connected == 1; }));

  const test::TreeDir tree;
  const test::TreeDir stores;
  tree.write("d/plain.txt", "p");
  tree.write("d/a=b|c\td.txt", "x");
  tree.write("d/line\nbreak.txt", "y");
  auto configuration = std::make_shared<FileConfiguration>(stores.windowsPath("fim"));
  {
    Velun::Configuration::Lock lock(*configuration);
    auto directive = std::make_shared<FileScanDirective>();
    ASSERT_TRUE(directive->parse(test::fileDirective(tree.windowsPath("d") + "\\*", "*", test::guid(1)), "5"));
    configuration->setDirective(directive);
  }
  Velun::OutputFormat format;
  format.type = Velun::OutputFormat::SYSLOG;
  format.setDelimiter("|");
  FileDriver driver(configuration);
  driver.setEventCallback([&](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) -> boost::logic::tribool {
    return !thread.deliver(destination, event->format(format));
  });
  driver.start();
  driver.resume();

  const auto database = stores.native("fim/" + test::guid(1));
  time.advance(1h);
  ASSERT_TRUE(rsyslog.waitForLines(3));
  // The first scan is committed as the baseline before the next one falls due: a schedule that
  // comes while a scan is still being delivered waits for the one after it.
  ASSERT_TRUE(test::eventually([&] { return test::sqliteQuery(database, "SELECT COUNT(*) FROM scan;") == "0"; }));
  const std::string d = tree.windowsPath("d");
  tree.write("d/plain.txt", "P");
  std::filesystem::remove(tree.native("d/a=b|c\td.txt"));
  tree.write("d/new.txt", "n");
  ASSERT_TRUE(test::scanClosed(driver, test::guid(1)));
  time.advance(1h);
  ASSERT_TRUE(rsyslog.waitForLines(6));
  // An unchanged tree: its scan is compared and committed, and nothing more is sent.
  ASSERT_TRUE(test::scanClosed(driver, test::guid(1)));
  time.advance(1h);
  ASSERT_TRUE(test::eventually([&] {
    return test::sqliteQuery(database, "SELECT starttime FROM scaninfo; SELECT COUNT(*) FROM scan;") ==
           "20240601T133000\n0";
  }));
  driver.stop();

  const std::vector<std::string> lines = rsyslog.lines();
  ASSERT_EQ(lines.size(), 6u);
  // The delimiter "|" becomes a blank in a name; the control characters are escaped.
  const std::string hostile = d + "\\a=b c<x09>d.txt";
  EXPECT_EQ(linesWith(lines, "|NEW|FILE|" + d + "\\plain.txt|"), 1u);
  EXPECT_EQ(linesWith(lines, "|NEW|FILE|" + hostile + "|"), 1u);
  EXPECT_EQ(linesWith(lines, "|NEW|FILE|" + d + "\\line<x0a>break.txt|"), 1u);
  EXPECT_EQ(linesWith(lines, "|CHANGE|FILE|" + d + "\\plain.txt|"), 1u);
  EXPECT_EQ(linesWith(lines, "|DELETE|FILE|" + hostile + "|"), 1u);
  EXPECT_EQ(linesWith(lines, "|NEW|FILE|" + d + "\\new.txt|"), 1u);
}

}  // namespace
}  // namespace FIM
