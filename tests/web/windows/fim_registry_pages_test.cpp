// The registry integrity pages on the Windows site: the monitor list with its root key and key
// status over the simulated registry, the form round trip, the refusals that differ from the
// file pages, and the registry module's part of the latest-events page.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fim/file_event.h"
#include "fim/registry_event.h"
#include "fim_page_site.h"
#include "platform/win_registry.h"
#include "service/event_buffer.h"
#include "web/fim/registry_web_handlers.h"

namespace Velun::test {
namespace {

using FIM::test::guid;
using FIM::test::registryDirective;

// Fixture for /rim and /setrim. It mirrors the one for files, with a root key as an additional
// form value and without a directory tree, because the keys live in the simulated registry.
class FimRegistryPagesTest : public FimPageTest {
 protected:
  FimBody monitorPost(const std::string& root, const std::string& key, const std::string& inclusion = "*") const {
    // The order of the entries matters: the test of refused monitors reaches the inclusion format
    // by its index, 9, so an entry inserted before it would make that test change another value.
    return {{"VelunAlertLevel", "2"},       {"SyslogAlertLevel", "5"},  {"CefAlertLevel", "1"},
            {"LeefAlertLevel", "2"},        {"schedule", "@midnight"},  {"custom_schedule", ""},
            {"registryRootKeys", root},     {"algorithm", "1"},         {"str_file_name", key},
            {"str_inc_format", inclusion},  {"str_exc_format", "Temp*"}, {"fim_count", "0"},
            {"ui_ChangeConfiguration", "Change Configuration"}};
  }
  // Presses Add first, so that the session holds a monitor form for the post to answer.
  reply addMonitor(const FimBody& body) {
    EXPECT_EQ("/setrim", location(pressButton("/rim", "ui_add", "Add")));
    return postForm("/setrim", body);
  }
};

// Compares a key that exists, one that does not, and one below a root that the form does not
// offer, first in the list and then, for the last one, in the form.
TEST_F(FimRegistryPagesTest, TheListShowsRootKeysAndWhetherTheKeyExists) {
  // Creates only the first monitor's key. The second one's is left out, so the list shows "OK" for
  // one and the missing-path warning for the other. The "\*" at the end of the first monitor's
  // path does not get in the way of finding the key.
  ASSERT_TRUE(WinRegistry(win::HKEY_LOCAL_MACHINE, "SOFTWARE\\PageWatch\\Run").createKey());
  buildSite({}, {registryDirective("SOFTWARE\\PageWatch\\Run\\*", "*", guid(1)),
             registryDirective("SOFTWARE\\PageWatch\\Gone", "Val'1&", guid(2), "@midnight", "Tmp*", "HKEY_CURRENT_USER")});
  {
    // A root key the pages do not offer.
    auto other = std::make_shared<FIM::RegistryScanDirective>();
    // The filters are set directly with a raw key handle instead of through a settings text. No
    // criticality is given either, so the row shows the default, CLEAR, next to an empty root
    // cell.
    other->setFilters(reinterpret_cast<win::HKEY>(std::uintptr_t{0xFFFFFFFF80000004}), 0, "Counters", "*", "");
    other->source = "LR";
    other->state = 1;
    // The directive is filled in before it is shared, so the lock is needed just for adding it to
    // the list.
    Configuration::Lock lock(registryConfiguration());
    registryConfiguration().setDirective(other);
  }
  ASSERT_EQ(3u, listed(registryConfiguration()).size());
  const std::string page = get("/rim").content;
  for (const std::string& row :
       {std::string("<td>INFO</td><td>HKEY_LOCAL_MACHINE</td><td>SOFTWARE\\PageWatch\\Run\\*</td><td>*</td><td>-</td>"
                    "<td>-</td><td>Disabled</td><td><span class='success'>OK</span></td>"),
        std::string("<td>HKEY_CURRENT_USER</td><td>SOFTWARE\\PageWatch\\Gone</td><td>Val&#39;1&amp;</td><td>Tmp*</td>"),
        std::string("<td><span class='warning'> Path does not exist</span></td>"),
        std::string("<td>CLEAR</td><td></td><td>Counters</td>"),
        std::string("The following registry keys and values are being monitored by Velun:"),
        std::string("<th>Registry Root Key</th>"), std::string("<a href=\"/rim\">Registry Integrity Monitoring</a>")}) {
    EXPECT_TRUE(has(page, row)) << row << "\n" << page;
  }
  // The unknown root's form selects none of the five.
  pressButton("/rim", "modify-" + listed(registryConfiguration())[2].substr(listed(registryConfiguration())[2].find("uuid=") + 5),
              "Modify");
  // The directive got its uuid without the test's doing, so the press above cuts it from the
  // settings text, where it is the last item.
  const std::string form = get("/setrim").content;
  EXPECT_TRUE(has(form, "Registry Integrity Monitor Configuration")) << form;
  EXPECT_TRUE(has(form, "RIM Schedule Selector"));
  // The fragment matches any selected option whose label begins with "HKEY_", whichever root it
  // is. The schedule's selected option does not match, so it cannot disturb the check.
  EXPECT_FALSE(has(form, "\" selected>HKEY_"));
}

// Runs one sound post and three refused ones. A refusal leads back to the form and leaves the
// single existing monitor alone; the sound post leads to the list and adds a second.
TEST_F(FimRegistryPagesTest, AddedAndRefusedMonitors) {
  struct Case {
    const char* what;
    FimBody body;
    const char* message;  // empty: saved
  };
  const Case cases[] = {
      {"saved", monitorPost("HKEY_CURRENT_USER", "Software\\Vendor\\*"), "RIM directive updated successfully"},
      {"an empty key", monitorPost("HKEY_USERS", ""), "&#39;Registry Key or Value&#39; must contain 1-512 characters"},
      {"an empty inclusion", monitorPost("HKEY_USERS", "Software"), "&#39;Inclusion Format&#39; must contain 1-512 characters"},
      {"a root the form does not offer", monitorPost("HKEY_PERFORMANCE_DATA", "Software"), "Unknown registry root key"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a new session and a new site, so the count of monitors always starts at 1.
    cookie.clear();
    buildSite({}, {registryDirective("SOFTWARE\\PageWatch", "*", guid(1))});
    FimBody body = c.body;
    // The table's entry for this case carries the default "*", so the value is emptied here, at
    // index 9 of the body made by monitorPost.
    if (std::string(c.what) == "an empty inclusion") body[9].second = "";
    const bool saved = std::string(c.what) == "saved";
    // The place the post leads to already tells success from refusal. The message is then looked
    // up on that same page at the end of the loop.
    EXPECT_EQ(saved ? "/rim" : "/setrim", location(addMonitor(body)));
    const auto texts = listed(registryConfiguration());
    ASSERT_EQ(saved ? 2u : 1u, texts.size());
    if (saved) {
      // Traces the post: the levels 2, 5, 1 and 2 become "2,5,5,5,1,2", with Syslog's value stored
      // three times. type=1 marks a registry monitor, where the file pages store type=0, and
      // state=2 is again a monitor that waits for a restart.
      for (const char* part : {"type=1,alg=1,criticality=2,5,5,5,1,2,", "schedule=@midnight", "regrootkey=\"HKEY_CURRENT_USER\"",
                               "pathfilter=\"Software\\Vendor\\*\"", "inclusions=\"*\"", "exclusions=\"Temp*\"", "state=2"}) {
        EXPECT_TRUE(has(texts[1], part)) << part << " in " << texts[1];
      }
    }
    EXPECT_TRUE(has(get(saved ? "/rim" : "/setrim").content, c.message));
  }
}

// Renders a single registry event. Unlike the table for files, this one writes the time with
// weekday and month name, and it escapes the key name in two stages.
TEST_F(FimRegistryPagesTest, TheLatestEventsTableWritesWeekdayAndMonthNames) {
  buildSite();
  FIM::ChangeEntry change;
  change.filename = "HKEY_LOCAL_MACHINE\\SOFTWARE\\Run\\<v>";
  // The key name is given a second time as UTF-16, next to the narrow filename, and both hold the
  // same path with "<v>" at its end.
  change.keyname = u"HKEY_LOCAL_MACHINE\\SOFTWARE\\Run\\<v>";
  change.action = "CHANGE";
  auto event = std::make_shared<FIM::RegistryEvent>(change, FIM::ScanDirective::Criticality{4, 4, 4, 4, 0, 1}, "host");
  // Marked as delivered before it is pushed, as the file test does for the events it expects in
  // the table.
  event->setSent();
  auto buffer = std::make_unique<EventBuffer<FIM::RegistryEvent>>(20);
  buffer->push(event);
  service->getEventBuffers()["RIM"] = std::move(buffer);
  std::string table;
  // The module is neither loaded nor started in this test, yet the event's row is rendered.
  FIM::renderRegistryLatestEvents(*windows->getRegistryWebHandlers(), table);
  EXPECT_TRUE(has(table, "<td>Fri, 2026-Dec-11 17:51:39")) << table;
  EXPECT_TRUE(has(table, "<th>Registry Path</th>"));
  // The name as every rendering shows it ("<" escaped as "<x3c>", so no name poses as an escaped
  // one), then escaped for HTML.
  EXPECT_TRUE(has(table, "SOFTWARE\\Run\\&lt;x3c&gt;v&gt;")) << table;
  // Criticality 4 gives the row its CRITICAL class, where the file test's 3 gives PRIORITY.
  EXPECT_TRUE(has(table, "row-CRITICAL"));

  // A buffer of file events under the registry's name yields nothing.
  std::vector<std::shared_ptr<FIM::RegistryEvent>> none;
  EventBuffers foreign;
  foreign["RIM"] = std::make_unique<EventBuffer<FIM::FileEvent>>(20);
  FIM::copyRecentRegistryEvents(foreign, none);
  EXPECT_TRUE(none.empty());

  // Compared as a whole, so title, link, the space after "btn" and the line end are all fixed by
  // this check.
  std::string menu;
  FIM::renderRegistryEventModuleMenu(menu, false);
  EXPECT_EQ("<li title=\"View the latest registry integrity events\"><a href=\"?RIM\" class=\"btn \">Registry "
            "Integrity</a></li>\r\n",
            menu);
}

}  // namespace
}  // namespace Velun::test
