// The console's statistics and status pages as an operator reads them on a default agent (no
// password: the console answers on 127.0.0.1 without a login): the statistics page lists the
// destinations under their registry numbers, in that order, start after start, and the file
// output after them; the status page names the OpenSSL the agent runs with.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "../support/run_command.h"
#include "agent_harness.h"
#include "console_client.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

// The headings of the statistics page's blocks in page order, each with the endpoint shown
// beside it: "Destination 2 127.0.0.1:5515".
std::vector<std::string> statisticsHeadings(const std::string& page) {
  std::vector<std::string> headings;
  const std::regex heading(R"re(<h2>([^<]*?) <span class="subtitle">([^<]*)</span></h2>)re");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), heading); it != std::sregex_iterator(); ++it) {
    std::string endpoint = (*it)[2].str();
    endpoint = endpoint.substr(0, endpoint.find(' '));
    headings.push_back((*it)[1].str() + " " + endpoint);
  }
  return headings;
}

// The version the OpenSSL tool of this machine reports for its library, the one the agent loads.
std::string machineOpenSslVersion() {
  std::string text = test::runCommand("/usr/bin/openssl version");
  const std::string library = "(Library: ";
  if (const auto at = text.find(library); at != std::string::npos) {
    text = text.substr(at + library.size());
    text = text.substr(0, text.find(')'));
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

TEST(ConsolePages, TheStatisticsPageListsTheDestinationsByTheirNumbersAtEveryStart) {
  AgentHost host;
  // Collectors that need not exist: UDP sends whether or not anyone listens.
  const unsigned short ports[] = {test::freeLoopbackPort(), test::freeLoopbackPort(), test::freeLoopbackPort()};
  std::vector<AgentHost::LocalValue> values;
  // Written last first: no order of writing or of making gives the page its order.
  for (unsigned n = 3; n >= 1; --n) {
    for (auto&& value : AgentHost::destinationValues(n, ports[n - 1], 0)) values.push_back(value);
  }
  std::filesystem::create_directories(host.driveC() / "Out");
  values.push_back({"Network", "FileOutput1FileName", "sz", "C:\\Out\\events.log"});
  ASSERT_TRUE(host.setLocal(values));
  // The file output shows the day's file (events_YYYYMMDD.log).
  const std::vector<std::string> expected = {
      "Destination 1 127.0.0.1:" + std::to_string(ports[0]), "Destination 2 127.0.0.1:" + std::to_string(ports[1]),
      "Destination 3 127.0.0.1:" + std::to_string(ports[2]), "File Output 1 C:\\Out\\events_"};
  const std::string openSsl = machineOpenSslVersion();
  ASSERT_FALSE(openSsl.empty());

  for (int start = 1; start <= 4; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    AgentProcess agent(host, {"-c"});
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    test::TemporaryDirectory jar;
    const ConsoleClient console(jar, host.consolePort());
    ASSERT_TRUE(console.answers(20s)) << agent.log();
    std::vector<std::string> headings;
    // Every destination is on the page once the manager has made them all.
    test::waitUntil(
        [&] {
          headings = statisticsHeadings(console.request("/stats").out);
          return headings.size() >= expected.size();
        },
        20s);
    ASSERT_EQ(headings.size(), expected.size()) << testing::PrintToString(headings) << agent.log();
    for (std::size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(headings[i].rfind(expected[i], 0), 0u) << testing::PrintToString(headings);
    }
    if (start == 1) {
      const std::string status = console.request("/status").out;
      EXPECT_NE(status.find("<td>OpenSSL Version</td><td>" + openSsl + "</td>"), std::string::npos)
          << openSsl << "\n" << status;
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  }
}

}  // namespace
}  // namespace Velun::e2e
