/*
 * Tests the Windows site beyond its account reports: routes, the status page, applying the
 * configuration, and the lookups of modules and recent events. The page tests share a fixture that
 * puts OrderedService behind the site, so that a restart can be compared with what was stored at
 * that moment. They build the site from rows of settings and then request pages or call
 * applyConfiguration. The remaining tests need no site and work on a registry, a table or event
 * buffers of their own.
 */
#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include <openssl/crypto.h>

#include "../../support/log_capture.h"
#include "../../support/sample_event.h"
#include "../../support/sim_host.h"
#include "../agent/page_site.h"
#include "windows_site_fixture.h"
#include "constants/settings_names.h"
#include "eventlog/readers/windows_agent_event.h"
#include "platform/certificate_store.h"
#include "platform/system.h"
#include "service/event_buffer.h"
#include "service/module_registry.h"
#include "web/windows/windows_velun_agent_web_site.h"

namespace Velun::test {
namespace {

// A service whose restart notes whether the settings were on disk by then.
class OrderedService : public PageService {
 public:
  // The callback is kept and not called here, because the value of interest is the one stored at
  // the time of the restart.
  OrderedService(AgentSettings& settings, std::function<std::string()> storedValue)
      : PageService(settings), storedValue_(std::move(storedValue)) {}
  // The base class does its part first, then the stored value is read within the same call. A save
  // that came after the restart would be too late to show up in seenAtRestart.
  void restartCore() override {
    PageService::restartCore();
    seenAtRestart = storedValue_();
  }
  std::string seenAtRestart;

 private:
  std::function<std::string()> storedValue_;
};

// Has its own buildWindows, which hides the base fixture's version and passes the site an
// OrderedService in place of the plain service.
class WindowsSiteTest : public WindowsPageTest {
 protected:
  void TearDown() override {
    // The site holds a plain pointer to the service, and the service refers to the agent's
    // settings. They therefore go in the order site, service, settings, the last left to the base
    // class.
    windows.reset();
    ordered.reset();
    WindowsPageTest::TearDown();
  }
  void buildWindows(const Rows& rows = {}) {
    build(false, rows);
    ASSERT_FALSE(HasFatalFailure());
    // The lambda captures the fixture, so the service must not outlive it; TearDown sees to that.
    ordered = std::make_unique<OrderedService>(*agent->settings, [this] { return stored("Config", "Verbose"); });
    windows = std::make_unique<WindowsVelunAgentWebSite>(ordered.get(), agent->settings.get());
    served = windows.get();
  }
  std::unique_ptr<OrderedService> ordered;
};

TEST_F(WindowsSiteTest, RoutesOfTheWindowsSite) {
  buildWindows();
  struct Case {
    const char* path;
    int status;
    const char* mimeType;  // empty: not looked at
    const char* contains;
  };
  // An empty text to search for is found at position 0 of any content, so rows that leave it empty
  // check the status and, where given, the type. For the images the text is part of the format's
  // signature, which shows that real image data is served.
  const Case cases[] = {
      {"/", 200, "text/html", "Agent Status"},  // the page itself, not a redirect
      {"/status", 200, "text/html", "Agent Status"},
      {"/setobjective", 302, "", ""},  // no action chosen on the list: back to it
      {"/general", 200, "text/html", "General Configuration</h1>"},
      {"/LocalUsers", 200, "text/plain", "Administrator\t"},
      {"/eventlogAutoRefresh", 302, "", ""},  // back to the page itself
      {"/jstree_style.min.css", 200, "text/css", ""},
      {"/jquery3.5.1.min.js", 200, "text/javascript", "jQuery"},
      {"/jstree.min.js", 200, "text/javascript", "jstree"},
      {"/throbber.gif", 200, "image/gif", "GIF8"},
      {"/32px.png", 200, "image/png", "PNG"},
      {"/40px.png", 200, "image/png", "PNG"},
      // No module is registered: their pages are unknown paths.
      {"/fim", 404, "", ""},
      {"/setrim", 404, "", ""},
      {"/log", 404, "", ""},
      {"/filter", 404, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const reply rep = get(c.path);
    EXPECT_EQ(c.status, rep.status);
    if (*c.mimeType != '\0') {
      EXPECT_EQ(0u, rep.contentType.rfind(c.mimeType, 0)) << rep.contentType;
    }
    EXPECT_NE(std::string::npos, rep.content.find(c.contains));
  }
  EXPECT_EQ(std::string("/eventlogAutoRefresh"), windows->getPageRefreshUrl("/eventlog"));
}

TEST_F(WindowsSiteTest, StatusPageAndMenus) {
  buildWindows();
  const std::string page = get("/").content;
  const std::string machine = System::instance().getFullyQualifiedName();
  for (const std::string& row :
       {std::string("<td>Agent Name</td><td>Windows</td>"), std::string("<td>Version</td><td>5.8.1</td>"),
        std::string("<td>Build ID</td><td>-5c0e81a3f</td>"),
        std::string("<td>Architecture Type</td><td>AMD64 binary on 64 bit arch</td>"),
        "<td>Machine</td><td>" + machine + "</td>",
        "<td>Current User</td><td>" + System::instance().getCurrentUserName() + "</td>",
        "<td>OS Version</td><td>" + System::instance().getOperatingSystemName() + "</td>",
        // The library this process runs with, not a fixed text.
        std::string("<td>OpenSSL Version</td><td>") + OpenSSL_version(OPENSSL_VERSION) + "</td>",
        std::string("<td>Managed Configuration Status</td><td>Off</td>"), std::string("Welcome to "),
        // The frame's Windows entries.
        std::string("<a href=\"/general\">General Configuration</a>"),
        std::string("<a href=\"/ViewAdvAuditPolicy\">View System Audit Policies</a>"),
        std::string("<a href=\"/UsersAndMembers\">Users And Members</a>")}) {
    EXPECT_NE(std::string::npos, page.find(row)) << row;
  }
  // The expected time is formatted by the site's own function, so the test checks which moment is
  // shown and does not depend on the time zone.
  EXPECT_NE(std::string::npos, page.find("Current Time</td><td>" + windows->eventTimeText(FRIDAY) + "</td>"));
  EXPECT_NE(std::string::npos, page.find("Build Date</td><td>20")) << "four-digit year first";
  // With no module registered, the menus must not link to module pages. The closing quote belongs
  // to the search text: it keeps "/log" from matching a longer path that merely begins with it.
  for (const char* absent : {"/fim\"", "/rim\"", "/log\"", "/filter\"", "@@@"}) {
    EXPECT_EQ(std::string::npos, page.find(absent)) << absent;
  }
}

TEST_F(WindowsSiteTest, ManagedConfigurationStates) {
  const Rows assigned = {{SECTION_STATE, KEY_AGENT_ID, "7"},
                         {SECTION_STATE, KEY_CONFIG_GROUP_ID, "3"},
                         {SECTION_STATE, KEY_CONFIG_GROUP_NAME, "<script>group</script>"},
                         {SECTION_STATE, KEY_MASTER_CONFIG_ID, "9"},
                         {SECTION_STATE, KEY_MASTER_CONFIG_NAME, "M&\"1"},
                         {SECTION_STATE, KEY_MASTER_CONFIG_VERSION, "1.2.3"}};
  struct Case {
    Rows rows;
    std::string expected;
  };
  // The states build on one another. Without an agent ID the status is Off, with the ID alone a
  // group is missing, and with a group the master configuration is missing. The last two cases use
  // the complete set and look for its two names, which contain markup characters and must come out
  // escaped.
  const std::vector<Case> cases = {
      {Rows{}, "<td>Managed Configuration Status</td><td>Off</td>"},
      {Rows{{SECTION_STATE, KEY_AGENT_ID, "7"}}, "Velun is not assigned a configuration group"},
      {Rows{{SECTION_STATE, KEY_AGENT_ID, "7"},
            {SECTION_STATE, KEY_CONFIG_GROUP_ID, "3"},
            {SECTION_STATE, KEY_CONFIG_GROUP_NAME, "g"}},
       "Velun is not assigned a master configuration"},
      {assigned, "<td>&lt;script&gt;group&lt;/script&gt;</td>"},
      {assigned, "M&amp;&quot;1"},
  };
  for (const auto& [rows, expected] : cases) {
    SCOPED_TRACE(expected);
    buildWindows(rows);
    const std::string page = get("/status").content;
    EXPECT_NE(std::string::npos, page.find(expected));
    EXPECT_EQ(std::string::npos, page.find("<script>group")) << "foreign text is escaped";
    EXPECT_EQ(std::string::npos, page.find("M&\"1"));
  }
}

TEST_F(WindowsSiteTest, ApplySavesBeforeTheReaderRestarts) {
  buildWindows();
  // This changes the settings in memory. Writing them out is up to applyConfiguration, which has
  // to do so before it restarts the reader.
  agent->settings->setDWORD("Config", "Verbose", 1);
  windows->applyConfiguration();
  EXPECT_EQ(1, ordered->restarts);
  EXPECT_EQ("1", ordered->seenAtRestart) << "the restarted reader must find the saved settings";
}

TEST_F(WindowsSiteTest, ApplyLooksTheConsoleCertificateUp) {
  const std::string held = System::instance().getCertificateStore().createSelfSignedCertificate("Console");
  // Builds an ID of twenty "ff" pairs joined by colons, for which the store is expected to have no
  // certificate.
  std::string gone = "ff";
  for (int pair = 1; pair < 20; ++pair) gone += ":ff";
  const std::string missing = "Unable to find the Remote Web Console certificate with ID: '";
  for (const std::string& id : {held, gone}) {
    SCOPED_TRACE(id);
    buildWindows({{SECTION_CERTIFICATE, KEY_WEB_CERT_ID, id}});
    // Capturing starts after the site is built, so the messages checked are those of the apply.
    LogCapture log;
    windows->applyConfiguration();
    EXPECT_TRUE(log.contains("Searching for Certificate with id of:"));
    EXPECT_EQ(id == gone, log.contains(missing + gone + "': Certificate Not Found"));
    // A new service comes with each buildWindows, so the count starts at 0 for both IDs.
    EXPECT_EQ(1, ordered->restarts) << "a missing console certificate does not stop the apply";
    // An ID that was not found stays in the settings; the apply reports it but does not remove it.
    EXPECT_EQ(id, stored(SECTION_CERTIFICATE, KEY_WEB_CERT_ID));
  }
}

TEST(WindowsEventCategories, KeysAndLabelsInFormOrder) {
  // Positions matter as well as texts: a category inserted among the first eight would move the
  // USB entry away from index 7.
  ASSERT_EQ(10u, EVENT_CATEGORIES.size());
  EXPECT_STREQ("Logon_Logoff", EVENT_CATEGORIES.front().key);
  EXPECT_STREQ("Logon or Logoff", EVENT_CATEGORIES.front().label);
  EXPECT_STREQ("USB_Audit_Events", EVENT_CATEGORIES[7].key);
  EXPECT_STREQ("Any event(s)", EVENT_CATEGORIES.back().label);
}

// Two module drivers of different types, as the registry makes them.
template <int N>
struct WindowsTestDriver {
  struct Configuration {};
  // All instantiations carry this same name, so a lookup by name alone could not tell them apart.
  // The number N exists to make them distinct types, each with its own Configuration.
  static constexpr const char* MODULE_NAME = "LogAudit";
  explicit WindowsTestDriver(std::shared_ptr<Configuration>) {}
  void start() {}
  void stop() {}
  void resume() {}
  void pause() {}
};

TEST(WindowsModuleLookUp, TypedByNameAndDriver) {
  ModuleRegistry registry;
  const auto added = registry.add<WindowsTestDriver<1>>(std::make_shared<WindowsTestDriver<1>::Configuration>());
  EXPECT_EQ(added, getModule<WindowsTestDriver<1>>(registry, "LogAudit"));
  // The name matches here but the type does not. The lookup must then give null, as a pointer of
  // the wrong type would be used as something it is not.
  EXPECT_EQ(nullptr, getModule<WindowsTestDriver<2>>(registry, "LogAudit")) << "another type counts as absent";
  EXPECT_EQ(nullptr, getModule<WindowsTestDriver<1>>(registry, "logaudit")) << "names compare exactly";
  EXPECT_EQ(nullptr, getModule<WindowsTestDriver<1>>(registry, "FIM"));
}

std::shared_ptr<WindowsAgentEvent> windowsBufferEvent(std::uint32_t id) {
  auto event = std::make_shared<WindowsAgentEvent>();
  WindowsAgentEvent::Fields fields;
  fields.eventId = id;
  event->setFields(fields);
  return event;
}

TEST(WindowsLatestEvents, CopiesThePointersOldestFirst) {
  struct Case {
    const char* name;
    std::size_t pushed;
    std::vector<std::uint32_t> expected;
  };
  // "missing" and "empty" both push nothing; the difference is that the first has no "EventLog"
  // entry in the map at all. In "wrapped", 25 events go into a buffer for 20, so 1 to 5 drop out
  // and 6 to 25 remain.
  const Case cases[] = {
      {"missing", 0, {}},
      {"empty", 0, {}},
      {"three", 3, {1, 2, 3}},
      {"wrapped", 25, {6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EventBuffers buffers;
    std::vector<std::shared_ptr<WindowsAgentEvent>> pushed;
    if (std::string(c.name) != "missing") {
      auto buffer = std::make_unique<EventBuffer<WindowsAgentEvent>>(20);
      for (std::uint32_t id = 1; id <= c.pushed; ++id) {
        pushed.push_back(windowsBufferEvent(id));
        buffer->push(pushed.back());
      }
      buffers["EventLog"] = std::move(buffer);
    }
    // An event with ID 99 is already in the vector, to show that getLatestEvents appends and does
    // not clear. It takes index 0, which is why the results are compared from i + 1.
    std::vector<std::shared_ptr<WindowsAgentEvent>> events{windowsBufferEvent(99)};
    getLatestEvents(buffers, events);
    ASSERT_EQ(c.expected.size() + 1, events.size()) << "appended after what was there";
    for (std::size_t i = 0; i < c.expected.size(); ++i) {
      // Pointers are compared here. IDs start at 1 and the vector at 0, so event 6 is found at
      // pushed[5].
      EXPECT_EQ(pushed[c.expected[i] - 1], events[i + 1]) << "the same event, not a copy";
    }
  }
  // A buffer of another kind of event under that name yields nothing.
  EventBuffers other;
  auto foreign = std::make_unique<EventBuffer<SampleEvent>>(20);
  foreign->push(std::make_shared<SampleEvent>("host", SampleEvent::Fields{{"id", "1"}}));
  other["EventLog"] = std::move(foreign);
  std::vector<std::shared_ptr<WindowsAgentEvent>> none;
  getLatestEvents(other, none);
  EXPECT_TRUE(none.empty());
}

}  // namespace
}  // namespace Velun::test
