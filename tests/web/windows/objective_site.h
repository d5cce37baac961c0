// The Windows site over a service whose event-log reader is the channel reader on the test's
// settings, as the objective pages meet it in the agent; stored objectives in their stored forms;
// a client that walks the list page into the forms.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include <boost/property_tree/ptree.hpp>

#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "windows_site_fixture.h"
#include "eventlog/objectives/objective_record.h"
#include "eventlog/readers/channel_reader.h"
#include "settings/store/settings_tree.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun::test {

class ReaderPageService : public PageService {
 public:
  explicit ReaderPageService(WindowsAgentConfiguration& settings)
      : PageService(settings), reader(std::make_unique<Core08>(&settings, false, EventCallback())) {}
  Core* getCore() override { return reader.get(); }
  std::unique_ptr<Core08> reader;
};

// A classic objective's stored line: criticality, event types, logs, event IDs, general term,
// user mode, users, event-ID mode, general mode, sources, source mode, regex flag.
inline std::string storedObjective(const std::string& eventIds, const std::string& users = "*",
                                   const std::string& criticality = "3", const std::string& eventTypes = "16",
                                   const std::string& logs = "32") {
  return criticality + ",4,4,4,0,1,0,0,0,0\t" + eventTypes + "\t" + logs + "\t" + eventIds + "\t*term*\t0\t" + users +
         "\t0\t0\t*\t0\t0";
}

// An advanced objective as stored, with the events given.
inline std::string storedAdvObjective(const std::vector<std::string>& events, const std::string& level = "2") {
  std::string list;
  for (const std::string& event : events) list += (list.empty() ? "\"" : ",\"") + event + "\"";
  return "{\"events\":[" + list +
         "],\"event_id_match\":{\"exclude\":\"0\",\"data\":[\"4624\"]},\"general_match\":{\"exclude\":\"1\",\"data\":"
         "\"*x*\"},\"general_match_regex\":\"0\",\"user_match\":{\"exclude\":\"0\",\"data\":[\"*\"]},\"source_match\":{"
         "\"exclude\":\"0\",\"data\":[\"*\"]},\"event_type\":{\"SuccessAudit\":\"1\",\"FailureAudit\":\"0\","
         "\"Information\":\"0\",\"Warning\":\"0\",\"Error\":\"0\",\"Critical\":\"0\",\"Verbose\":\"0\","
         "\"ActivityTracing\":\"0\"},\"log_type\":{\"Security\":\"1\",\"System\":\"0\",\"Application\":\"0\","
         "\"DirectoryService\":\"0\",\"DNSServer\":\"0\",\"DFSReplication\":\"0\",\"LegacyFRS\":\"0\","
         "\"CustomEventLog\":\"0\"},\"criticality\":{\"velun_alert_level\":\"" +
         level +
         "\",\"syslog3164_alert_level\":\"4\",\"syslogAlt_alert_level\":\"4\",\"syslog5424_alert_level\":\"4\","
         "\"cef_alert_level\":\"0\",\"leef_alert_level\":\"1\",\"reserve1\":\"0\",\"reserve2\":\"0\",\"reserve3\":"
         "\"0\",\"reserve4\":\"0\"}}";
}

class ObjectiveSiteTest : public WindowsPageTest {
 protected:
  void TearDown() override {
    windows.reset();
    readerService.reset();
    WindowsPageTest::TearDown();
  }
  // The local rows, and rows of the agent group policy source.
  void buildObjectives(const Rows& rows, const Rows& policyRows = {}) {
    boost::property_tree::ptree local;
    for (const auto& [section, key, value] : rows) local.put(settingsPath(makeSettingsPath(section, key)), value);
    local.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
    agent = std::make_unique<test::WindowsAgent>(local);
    boost::property_tree::ptree policy;
    // A key that tells the source's layout, so its values count.
    if (!policyRows.empty()) policy.put(settingsPath(makeSettingsPath("Network", "SyslogPriority")), "5");
    for (const auto& [section, key, value] : policyRows) policy.put(settingsPath(makeSettingsPath(section, key)), value);
    agent->agp.write(policy);
    ASSERT_TRUE(agent->load());
    readerService = std::make_unique<ReaderPageService>(*agent->settings);
    windows = std::make_unique<WindowsVelunAgentWebSite>(readerService.get(), agent->settings.get());
    served = windows.get();
  }
  // The current value of a setting; "<missing>" when there is none.
  std::string current(const std::string& section, const std::string& key) const {
    return agent->settings->getOptionalString(section, key).value_or("<missing>");
  }
  // Presses a button of the list page as shown; the redirect's target ("" when the page was shown).
  std::string press(const std::string& name, const std::string& value) {
    const reply rep = postForm("/objective", {{name, value}});
    return rep.status == 302 ? rep.location : std::string();
  }
  // The text of the one-shot notices the next page shows.
  std::string noticesOf(const std::string& path = "/objective") { return get(path).content; }

  std::unique_ptr<ReaderPageService> readerService;
};

}  // namespace Velun::test
