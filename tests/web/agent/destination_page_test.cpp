// The destination configuration page over settings in memory: what it shows for a table of
// stored states, the post round trip into the settings store, the refusals, the warnings and
// the event options.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"
#include "destinations/destination_configuration.h"
#include "destinations/output_format.h"
#include "page_site.h"
#include "platform/common/validation_exception.h"
#include "web/server/field.h"
#include "web/server/form.h"
#include "web/server/notification_area.h"

namespace Velun {
namespace {

using http::server::reply;
using http::server::request;
using Body = std::vector<std::pair<std::string, std::string>>;
using Rows = test::AgentSiteTest::Rows;

// Exercises the /network page over settings held in memory: a test builds a site from stored rows,
// posts changed fields with the form's nonce, then reads the settings, the stored rows or the next
// page. Live settings and stored rows are read separately, because the numbering of the
// destinations shows only in the rows written by a save. The port and delimiter warnings are
// checked without the page, on destinations put straight into the settings. Tables that need a
// site build a new one for each row, so no nonce, notice or setting passes from one case to the
// next.
class DestinationPageTest : public test::AgentSiteTest {
 protected:
  // The page's nonce as the browser has it, then a post of the given values with it.
  reply post(Body body, bool withNonce = true) {
    if (withNonce) return postForm("/network", std::move(body));
    get("/network");
    // The page was fetched just before, so the session has a form and the refusal is for the
    // missing nonce, not for a form that was never shown.
    return get("/network", request::POST, std::move(body));
  }
  // Reads the live settings, with no save needed. Numbers come back as text too, so a test
  // compares with "2500".
  std::string value(const std::string& section, const std::string& key) const {
    return agent->settings->getString(section, key);
  }
  // What the store would write: the destination keys after a save.
  std::string saved(const std::string& key) {
    // Without the save, the stored rows would still be those the test was built with. A key that
    // is not there reads as <missing>.
    EXPECT_TRUE(agent->settings->save());
    return stored(SECTION_NETWORK, key);
  }
  // Runs the two checks on a notification area of its own, so notices the site already holds do
  // not mix in. The order of the texts matters, as the table of warnings is compared position by
  // position.
  std::vector<std::string> warnings() {
    NotificationArea notices("P", "N");
    site->checkDestinationPorts(notices);
    site->checkDestinationDelimiters(notices);
    std::vector<std::string> texts;
    for (const auto& notice : notices.notifications()) texts.push_back(notice.text);
    return texts;
  }
};

// Two network destinations and one file, so getDestinations returns three. The second destination
// is UDP (0) in SYSLOG format (1) with a custom delimiter, which the duplicate and delimiter
// refusals build on; the first has neither format nor delimiter stored.
const Rows TWO_AND_ONE = {
    {SECTION_NETWORK, "Destination1Host", "collector.example"}, {SECTION_NETWORK, "Destination1Port", "6161"},
    {SECTION_NETWORK, "Destination1SocketType", "1"},           {SECTION_NETWORK, "Destination2Host", "10.1.1.1"},
    {SECTION_NETWORK, "Destination2Port", "514"},               {SECTION_NETWORK, "Destination2SocketType", "0"},
    {SECTION_NETWORK, "Destination2Format", "1"},               {SECTION_NETWORK, "Destination2Delimiter", ";"},
    {SECTION_NETWORK, "FileOutput1FileName", "Z:\\tmp\\events.log"}};

TEST_F(DestinationPageTest, PageShowsTheStoredStates) {
  struct Case {
    const char* what;
    Rows rows;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  };
  // The page offers one empty row after the stored ones: with nothing stored it has row 1 and no
  // row 2, with two destinations it has row 3 and no row 4, and the file rows follow the same
  // rule. The cache limits match at 0.015625 MB an event: 640 events make 10 MB and 65536 make
  // 1024 MB. The free-text id holds a quote and a closing script tag, which would end the page's
  // script if it were written out raw.
  const Case cases[] = {
      {"nothing stored",
       {},
       {"id=\"NetworkOutput1_DNSNAME\"  value=\"\"", "id=\"NetworkOutput1_PORT\"  value=\"6161\"",
        "value=\"PLACEHOLDER_SECURE_PASSPHRASE_NOTSET\"", "id=\"FileOutput1_FILENAME\"", "placeholder=\"Delimiter\"",
        "id=\"CacheSize\"  value=\"640\"", "data-max-cache-size=\"65536\" data-msg-size-m-str=\"0.015625\"",
        "<span>640 - 65536 Events</span>", "About Policies", "Event Options", "var initialSelectedType = 0;"},
       {"NetworkOutput2_", "FileOutput2_", "@@@", "_EYE"}},
      {"two destinations and a file",
       TWO_AND_ONE,
       {"id=\"NetworkOutput1_DNSNAME\"  value=\"collector.example\"", "id=\"NetworkOutput2_PORT\"  value=\"514\"",
        "id=\"NetworkOutput3_DNSNAME\"  value=\"\"", "value=\"Z:\\tmp\\events.log\"", "id=\"FileOutput2_FILENAME\"",
        "<option value=\";\" selected>Custom</option>", "data-policy=\"LR\"", "NetworkOutput1_PROTOCOL_TLSAUTHKEY_EYE"},
       {"NetworkOutput4_", "FileOutput3_"}},
      {"a stored free-text id",
       {{SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, "1"}, {SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT, "abc\"</script>"}},
       {"var initialSelectedType = 1;"},
       {"abc\"</script>"}},
  };
  for (const Case& c : cases) {
    build(false, c.rows);
    const reply page = get("/network");
    ASSERT_EQ(page.status, 200) << c.what;
    for (const auto& text : c.present) EXPECT_NE(page.content.find(text), std::string::npos) << c.what << ": " << text;
    for (const auto& text : c.absent) EXPECT_EQ(page.content.find(text), std::string::npos) << c.what << ": " << text;
  }
}

TEST_F(DestinationPageTest, TheStoredKeyOfATlsAuthDestinationNeverReachesThePage) {
  build(false, {{SECTION_NETWORK, "Destination1Host", "collector.example"},
                {SECTION_NETWORK, "Destination1Port", "6164"},
                {SECTION_NETWORK, "Destination1SocketType", "3"},
                {SECTION_NETWORK, "Destination1TLSAuthKey", "a-secret-token-key"}});
  const std::string page = get("/network").content;
  // The password field has to be there, or the missing key in the next check would prove nothing.
  EXPECT_NE(page.find("type=\"password\"   name=\"NetworkOutput1_PROTOCOL_TLSAUTHKEY\""), std::string::npos) << page;
  EXPECT_EQ(page.find("a-secret-token-key"), std::string::npos);
  // Posting the row without the key keeps it.
  const reply saved = post({{"NetworkOutput1_DNSNAME", "collector.example"}, {"NetworkOutput1_PROTOCOL_TLSAUTHKEY", ""},
                            {"RateLimit", "500"}});
  EXPECT_EQ(location(saved), "/network");
  // The page never shows the key, so only the settings can tell whether the empty field left it in
  // place.
  const auto destinations = agent->settings->getDestinations();
  ASSERT_EQ(destinations.size(), 1u);
  EXPECT_EQ(destinations[0].network.authKey, "a-secret-token-key");
}

TEST_F(DestinationPageTest, APostIsWrittenIntoTheSettingsStore) {
  build(false, TWO_AND_ONE);
  // Row numbers are those of the page: 1 and 2 are stored, 3 is the empty row, and file row 2 is
  // the empty one after the stored file. A host of blanks counts as no host, and the blanks around
  // new.example are cut before it is stored. Row 2 is not posted and must keep its values.
  const reply done = post({{"NetworkOutput1_DNSNAME", "  "},  // removes destination 1
                           {"NetworkOutput3_DNSNAME", " new.example "},
                           {"NetworkOutput3_PORT", "6163"},
                           {"NetworkOutput3_PROTOCOL", "TLS"},
                           {"NetworkOutput3_FORMAT", "VELUN_V2"},
                           {"NetworkOutput3_DELIMITER", "\t"},
                           {"FileOutput2_FILENAME", "Z:\\tmp\\more.log"},
                           {"FileOutput2_FORMAT", "JSON"},
                           {"FileOutput2_DELIMITER", "|"},
                           {"RateLimit", "2500"},
                           {"CacheSizeM", "12"},
                           {"UseUTC", "1"},
                           {"SyslogFacility", "17"},
                           {"Clientname", "renamed-host"},
                           {"Checksum", "1"},
                           {"EventSourceIdType", "1"},
                           {"EventSourceIdInput", "site-7"}});
  // A redirect means that every field passed. On a refusal the checks below would fail one after
  // another, so the test stops here and prints the page with its reason.
  ASSERT_EQ(location(done), "/network") << done.content;
  EXPECT_EQ(value(SECTION_NETWORK, KEY_RATE_LIMIT), "2500");
  EXPECT_EQ(value(SECTION_NETWORK, KEY_CACHE_SIZE_M), "12");
  EXPECT_EQ(value(SECTION_CONFIG, KEY_USE_UTC), "1");
  EXPECT_EQ(value(SECTION_NETWORK, KEY_SYSLOG_FACILITY), "17");
  EXPECT_EQ(value(SECTION_CONFIG, KEY_CLIENT_NAME), "renamed-host");
  EXPECT_EQ(value(SECTION_CONFIG, KEY_CHECKSUM), "1");
  EXPECT_EQ(value(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT), "site-7");
  // Other fields left out of a post keep their value, as the delimiter of row 2 does below, but a
  // checkbox left out is read as unticked.
  EXPECT_EQ(value(SECTION_CONFIG, "UseHostIP"), "0") << "an unticked box posts nothing";
  // The removal writes the family back without a gap, in its order: row 2 becomes destination
  // 1 and the new row follows it, so that a reader that stops at a gap still reads them all.
  EXPECT_EQ(saved("Destination1Host"), "10.1.1.1");
  EXPECT_EQ(saved("Destination1Delimiter"), ";");
  EXPECT_EQ(saved("Destination1Format"), "1");
  EXPECT_EQ(saved("Destination2Host"), "new.example");
  // The form's words are stored as numbers: TLS as 2, VELUN_V2 as 6 and, for the file, JSON as 7.
  EXPECT_EQ(saved("Destination2SocketType"), "2");
  EXPECT_EQ(saved("Destination2Format"), "6");
  // The new destination was row 3 on the page, but with row 1 removed it is stored as number 2, so
  // nothing may stand under 3.
  EXPECT_EQ(saved("Destination3Host"), "<missing>");
  EXPECT_EQ(saved("Destination3Port"), "<missing>");
  EXPECT_EQ(saved("FileOutput2FileName"), "Z:\\tmp\\more.log");
  EXPECT_EQ(saved("FileOutput2Format"), "7");

  // The next page says so, and the frame asks for the restart.
  const std::string next = get("/network").content;
  // The post itself answered only with a redirect, so its success message has to be kept for the
  // next page that is built.
  EXPECT_NE(next.find("Configuration Settings updated successfully"), std::string::npos);
  EXPECT_NE(next.find(AgentWebSite::PENDING_NOTICE), std::string::npos);
  EXPECT_NE(next.find("item.classList[2] === 'pending'"), std::string::npos);
}

TEST_F(DestinationPageTest, RefusedPostsWriteNothing) {
  struct Case {
    const char* what;
    Body body;
    bool nonce;
    std::string message;  // empty: refused by the nonce, answered with the page
  };
  // Apart from the case of rate limit 0, each body also carries the valid RateLimit 7 as a probe:
  // a 7 in the settings would mean that part of a refused post was written. The values sit just
  // past their limits, such as port 65536, 9 MB and 129 characters. The TLS_AUTH message repeats
  // the host as posted, with its leading blank, hence the two spaces. The duplicate file differs
  // from the stored one only in its slashes and a doubled separator, so names are compared after
  // these are evened out.
  const Case cases[] = {
      {"no nonce", {{"RateLimit", "7"}}, false, Form::NONCE_MISMATCH},
      {"rate limit 0", {{"RateLimit", "0"}}, true, "RateLimit"},
      // The start would run with its default instead: 10 MB at least.
      {"event cache of 9 MB", {{"CacheSizeM", "9"}, {"RateLimit", "7"}}, true, "CacheSizeM"},
      {"port 65536", {{"NetworkOutput3_DNSNAME", "x.example"}, {"NetworkOutput3_PORT", "65536"}, {"RateLimit", "7"}}, true,
       "NetworkOutput3_PORT"},
      {"TLS_AUTH with JSON",
       {{"NetworkOutput3_DNSNAME", " x.example"}, {"NetworkOutput3_PROTOCOL", "TLS_AUTH"}, {"NetworkOutput3_FORMAT", "JSON"},
        {"NetworkOutput3_PROTOCOL_TLSAUTHKEY", "a-long-enough-key"}, {"RateLimit", "7"}},
       true, "Must specify VELUN or VELUN V2 format with TLS_AUTH for destination:  x.example"},
      {"duplicate destination",
       {{"NetworkOutput3_DNSNAME", "10.1.1.1"}, {"NetworkOutput3_PORT", "514"}, {"NetworkOutput3_PROTOCOL", "UDP"},
        {"NetworkOutput3_FORMAT", "SYSLOG"}, {"RateLimit", "7"}},
       true,
       "Invalid destination - A destination with this address, port and protocol has already been configured.10.1.1.1:514"},
      {"empty custom delimiter", {{"NetworkOutput2_DELIMITER", ""}, {"RateLimit", "7"}}, true,
       "Must specify a single character delimiter for destination: 10.1.1.1"},
      {"alphanumeric delimiter for SYSLOG", {{"NetworkOutput2_DELIMITER", "a"}, {"RateLimit", "7"}}, true,
       "Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: 10.1.1.1"},
      {"duplicate file",
       {{"FileOutput2_FILENAME", "Z:/tmp//events.log"}, {"FileOutput2_FORMAT", "VELUN"}, {"FileOutput2_DELIMITER", "\t"},
        {"RateLimit", "7"}},
       true,
       "Invalid File Output - A file output with this name has already been configured.Z:/tmp//events.log"},
      {"id text too long", {{"EventSourceIdType", "1"}, {"EventSourceIdInput", std::string(129, 'a')}, {"RateLimit", "7"}},
       true, "EventSourceIdInput: Event Source Id Text is too long (more than 128 characters)"},
  };
  for (const Case& c : cases) {
    build(false, TWO_AND_ONE);
    const reply refused = post(c.body, c.nonce);
    EXPECT_EQ(refused.status, 200) << c.what;
    EXPECT_NE(refused.content.find(c.message), std::string::npos) << c.what << "\n" << refused.content.substr(refused.content.find("<div class=\"main\">"), 1500);
    EXPECT_NE(value(SECTION_NETWORK, KEY_RATE_LIMIT), "7") << c.what;
    // Two network destinations and the file. It is an ASSERT because the next line takes the first
    // element.
    ASSERT_EQ(agent->settings->getDestinations().size(), 3u) << c.what;
    EXPECT_EQ(agent->settings->getDestinations()[0].network.host, "collector.example") << c.what;
  }
  // The shown page keeps what was posted for the id, with the cut message for the script.
  build(false, TWO_AND_ONE);
  // 129 characters again, one over the limit. The refused text must come back in full, so the user
  // can shorten it instead of typing it anew.
  const std::string again = post({{"EventSourceIdType", "1"}, {"EventSourceIdInput", std::string(129, 'b')}}).content;
  EXPECT_NE(again.find("var initialSelectedType = 1;"), std::string::npos);
  EXPECT_NE(again.find("value: \"" + std::string(129, 'b') + "\""), std::string::npos);
  // The script's strings are encoded for a script: brackets travel as escapes.
  EXPECT_NE(again.find(R"(validation_err: "Event Source Id Text is too long \u0028more than 128 characters\u0029.")"),
            std::string::npos);

  // A nonce counts once: the replay of a saved post is refused.
  build(false, TWO_AND_ONE);
  // The nonce is taken out by hand and both posts go through get, because post would fetch a new
  // page and with it a new nonce, and nothing would be replayed.
  const Body body = {{"nonce", formNonce(get("/network").content)}, {"RateLimit", "8"}};
  EXPECT_EQ(location(get("/network", request::POST, body)), "/network");
  EXPECT_EQ(value(SECTION_NETWORK, KEY_RATE_LIMIT), "8");
  const Body replay = {body[0], {"RateLimit", "9"}};
  // The replay is answered with the same redirect as a saved post, so the location cannot tell
  // them apart. Only the rate limit, still 8 and not 9, shows that it was refused.
  EXPECT_EQ(location(get("/network", request::POST, replay)), "/network") << "no form shown since: session warning";
  EXPECT_EQ(value(SECTION_NETWORK, KEY_RATE_LIMIT), "8");
}

TEST_F(DestinationPageTest, WarningsAboutPortsProtocolsAndDelimiters) {
  using Net = NetworkConfiguration;
  // The delimiter is a tab unless a case names another. The VELUN cases with the tab draw no
  // delimiter warning, while the VELUN_V2 case with a bar does.
  struct Dest {
    std::string host;
    std::uint16_t port;
    std::int32_t protocol;
    std::int32_t format;
    std::string delimiter = "\t";
  };
  struct Case {
    std::vector<Dest> destinations;
    std::vector<std::string> starts;  // the warnings, by their beginnings
  };
  // Both warnings of the SYSLOG case on port 6161 begin with this text; the second is told apart
  // by a longer beginning.
  const std::string w1 = "You have configured to send SYSLOG format logs for host r.example to a port 6161";
  const Case cases[] = {
      {{{"r.example", 6161, Net::TCP, OutputFormat::VELUN}}, {}},
      {{{"r.example", 514, Net::UDP, OutputFormat::VELUN}},
       {"You have configured to send VELUN format logs for UDP host r.example to a port 514, whereas",
        "You have configured to send VELUN format logs for host r.example to ports 514 or 6514"}},
      {{{"r.example", 6161, Net::UDP, OutputFormat::SYSLOG}},
       {w1, "You have configured to send SYSLOG format logs for host r.example to a port 6161, whereas SYSLOG"}},
      {{{"r.example", 514, Net::UDP, OutputFormat::SYSLOG}}, {}},
      {{{"r.example", 6514, Net::TLS, OutputFormat::JSON}}, {}},
      {{{"r.example", 6161, Net::TLS, OutputFormat::VELUN}},
       {"You have configured TLS as the protocol for host r.example", "You have configured to send VELUN format logs for TLS host"}},
      {{{"127.0.0.1", 6161, Net::TCP, OutputFormat::VELUN}}, {"You have configured TCP/TLS/TLS_AUTH"}},
      {{{"LOCALHOST", 6161, Net::TCP, OutputFormat::VELUN}}, {}},
      {{{"127.0.0.1", 6161, Net::UDP, OutputFormat::VELUN}, {"r.example", 6161, Net::UDP, OutputFormat::VELUN}},
       {"You have configured to send logs to a non-local network destination."}},
      {{{"r.example", 6161, Net::UDP, OutputFormat::VELUN_V2, "|"}},
       {"You have specified VELUN or VELUN V2 format for destination r.example. If"}},
  };
  for (const Case& c : cases) {
    build(false);
    AgentSettings::Destinations list;
    for (const Dest& d : c.destinations) {
      DestinationConfiguration record;
      record.network.host = d.host;
      record.network.port = d.port;
      record.network.protocol = d.protocol;
      record.format.type = d.format;
      record.format.setDelimiter(d.delimiter);
      list.push_back(record);
    }
    // Set directly and not posted, so the form's own refusals play no part in what the checks see.
    agent->settings->setDestinations(list);
    const auto texts = warnings();
    // The loop below indexes both lists by the same number, so their sizes must agree first. If
    // there are no texts but some were expected, the first expected one is printed; front() is
    // then never called on an empty list.
    ASSERT_EQ(texts.size(), c.starts.size()) << (texts.empty() ? c.starts.front() : texts.front());
    // Searching backwards from position 0 can match only at the very start, so this tests how the
    // text begins.
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(texts[i].rfind(c.starts[i], 0), 0u) << texts[i];
  }
}

// The site keeps an event source id warning once, however often the page builds it.
TEST_F(DestinationPageTest, TheEventSourceIdWarningIsShownOnce) {
  build(false, {{SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, "1"}, {SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT, ""}});
  const std::string warning = "Event source Id text is empty.";
  // Four visits before the counted one: a warning added on each build of the page would by then
  // stand there several times.
  for (int visit = 0; visit < 4; ++visit) get("/network");
  const auto count = [&warning](const std::string& page) {
    std::size_t n = 0;
    for (auto at = page.find(warning); at != std::string::npos; at = page.find(warning, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count(get("/network").content), 1u);
  // The warning belongs to the site and not to the network page, so another page shows it as well,
  // and also once.
  EXPECT_EQ(count(get("/stats").content), 1u);
  // Counts in the site's own list too, since a page could show one line while the list behind it
  // kept growing.
  std::size_t kept = 0;
  for (const auto& notice : site->getNotifications().notifications()) kept += notice.text == warning ? 1 : 0;
  EXPECT_EQ(kept, 1u);
}

TEST_F(DestinationPageTest, AlertLevelRow) {
  Form form("rule", "/objective");
  // Needs no site: the call is static, adds its four fields to the form it is given and returns
  // their HTML. The four values are the preselected options, in the order of the selects checked
  // below.
  const std::string row = AgentWebSite::criticalityRows(form, "0", "4", "0", "1");
  ASSERT_EQ(form.fields.size(), 4u);
  for (const char* selected : {"<option value=\"0\" class=\"criticality-CLEAR\" selected>Clear</option>",
                               "<option value=\"4\" selected>Warning</option>",
                               "<option value=\"0\" selected>0 - Least Important</option>",
                               "<option value=\"1\" selected>1 - Least Important</option>", "Select the Alert Level"}) {
    EXPECT_NE(row.find(selected), std::string::npos) << selected << "\n" << row;
  }
  struct Case {
    const char* name;
    const char* value;
    bool valid;
  };
  // The scales differ: the Velun level takes 4 but not 5, the CEF level goes up to 10 at least,
  // the LEEF level refuses 0 because its options start at 1, and the syslog level refuses 8.
  const Case cases[] = {{"SyslogAlertLevel", "8", false}, {"LeefAlertLevel", "0", false}, {"CefAlertLevel", "10", true},
                        {"VelunAlertLevel", "4", true},    {"VelunAlertLevel", "5", false}};
  for (const Case& c : cases) {
    const auto field = form.getField(c.name);
    // Stands outside the try on purpose of the check: setting must take even a bad value, and only
    // validate may refuse it. Another kind of exception from validate would fail the test as well.
    field->setValue(std::string(c.value));
    bool valid = true;
    try {
      field->validate();
    } catch (const ValidationException&) {
      valid = false;
    }
    EXPECT_EQ(valid, c.valid) << c.name << " " << c.value;
  }
}

}  // namespace
}  // namespace Velun
