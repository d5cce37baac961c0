// The restart from the console and the small pieces the status and event pages share: time
// texts, event id lists, the module choice, the management-console rows, the event source id
// row and the destinations status block.
#include <chrono>
#include <cstdint>
#include <ctime>
#include <exception>
#include <functional>
#include <iomanip>
#include <locale>
#include <sstream>
#include <stdexcept>
#include <string>

#include "constants/settings_names.h"
#include "destinations/destination.h"
#include "events/delivery/destination_manager.h"
#include "events/rendering/heartbeat_event.h"
#include "platform/common/byte_size.h"
#include "platform/common/html.h"
#include "service/agent_service.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/settings_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

// Claims and applies a restart, and turns settings, service state and destination figures into the
// short texts and table rows that the pages show. A restart runs in a fixed order: restartPage
// claims the flag through tryBeginRestart, applyClaimedRestart does the work and gives the flag
// back on an exception, and authenticate answers 503 while the flag is set. The time methods share
// useUtc for the choice of zone and utcOffsetText for the suffix. Most of the rest reads settings_
// at each call and keeps no copy, while restartMutex_ guards the restart flag and
// siteWarningMutex_ the search for duplicate warnings.
constexpr const char* EVENT_TIME_FORMAT = "%a, %Y-%b-%d %H:%M:%S";
constexpr std::size_t EVENT_ID_PIECE_LENGTH = 256;

std::string piecesTimeText(std::time_t seconds, bool utc, const char* format) {
  std::tm broken{};
  // The _r variants fill the caller's own tm, so requests on several threads do not overwrite each
  // other's result as they could with gmtime and localtime.
  const bool converted = utc ? gmtime_r(&seconds, &broken) != nullptr : localtime_r(&seconds, &broken) != nullptr;
  if (!converted) {
    throw std::runtime_error(utc ? "could not convert calendar time to UTC time"
                                 : "could not convert calendar time to local time");
  }
  std::ostringstream text;
  // The classic locale keeps day and month names in English whatever the process locale is.
  text.imbue(std::locale::classic());
  text << std::put_time(&broken, format);
  return text.str();
}

// The port of the console as a number for the restart page's script: never text from the store.
std::uint32_t restartPortNumber(const std::string& text) {
  // Gives 0 for a text with any character but a digit and for a number above 65535. An empty text
  // also gives 0, as the loop does not run.
  std::uint32_t port = 0;
  for (const char c : text) {
    // Testing port before the multiplication keeps the sum from wrapping: the largest value that
    // goes on is 65535, which grows to at most 655359. "700001" stops here at its last digit, when
    // port is 70000.
    if (c < '0' || c > '9' || port > 65535) return 0;
    port = port * 10 + static_cast<std::uint32_t>(c - '0');
  }
  // A fifth digit can still pass the limit after the last test in the loop: "70000" leaves the
  // loop as 70000 and becomes 0 here.
  return port <= 65535 ? port : 0;
}

}  // namespace

// The machine's present offset of local time from UTC: "UTC+10:00", "UTC-03:30", "UTC+00:00".
std::string utcOffsetText() {
  const std::time_t now = std::chrono::system_clock::to_time_t(timing::now());
  std::tm utc{};
  if (gmtime_r(&now, &utc) == nullptr) throw std::runtime_error("could not convert calendar time to UTC time");
  std::tm local{};
  if (localtime_r(&now, &local) == nullptr) throw std::runtime_error("could not convert calendar time to local time");
  // tm_gmtoff is in seconds east of UTC and includes daylight saving time when that is in force at
  // this moment.
  const long offset = local.tm_gmtoff;
  // The sign is split off before the division, because -1800 / 3600 is 0 and "-00:30" would lose
  // its minus. An offset of -12600 gives 12600, so 3 hours and 1800 / 60 = 30 minutes:
  // "UTC-03:30".
  const long magnitude = offset < 0 ? -offset : offset;
  std::ostringstream text;
  text << "UTC" << (offset < 0 ? '-' : '+') << std::setw(2) << std::setfill('0') << magnitude / 3600 << ':'
       << std::setw(2) << std::setfill('0') << (magnitude % 3600) / 60;
  return text.str();
}

// ---- Restart ----

bool AgentWebSite::tryBeginRestart() {
  // Test and set happen under one lock, so of two simultaneous requests just one gets true. The
  // caller that gets true owns the claim and has to go on to applyClaimedRestart, or the flag
  // stays set and authenticate keeps answering 503.
  std::lock_guard lock(restartMutex_);
  if (restartInProgress_) return false;
  restartInProgress_ = true;
  return true;
}

bool AgentWebSite::isRestartInProgress() const {
  // authenticate asks this for requests that it has not already redirected, from whichever thread
  // serves them, hence the lock even for a plain read.
  std::lock_guard lock(restartMutex_);
  return restartInProgress_;
}

// Call this only after tryBeginRestart has returned true: it does not check the claim itself.
// After success the flag is left set, so the console goes on answering 503.
void AgentWebSite::applyClaimedRestart(const std::function<void()>& prepare) {
  try {
    // The optional preparation runs inside the try, so its failure releases the claim just as a
    // failure of applyConfiguration does.
    if (prepare) prepare();
    applyConfiguration();
  } catch (...) {
    std::lock_guard lock(restartMutex_);
    // Without this reset a failed attempt would block later restarts and leave the console at 503.
    // The exception goes on to the caller, which reports it.
    restartInProgress_ = false;
    throw;
  }
}

void AgentWebSite::restartPage(const request&, reply& rep, SessionPtr session) {
  PageTemplate page(webTemplate("templates/agent/restart.html"));
  page.set("PROTOCOL", "https", PageTemplate::ONE_SHOT);
  page.setNumber("PORT", restartPortNumber(settings_->getString(SECTION_REMOTE, KEY_WEB_PORT)), PageTemplate::ONE_SHOT);
  page.set("agent_product_name", htmlEscape(productName_), PageTemplate::ONE_SHOT);
  setConfigurationStatus(false);
  VELUN_LOG("---", info) << APPLIED_NOTICE;
  // Without a session the notices go to the site's own area instead.
  NotificationArea& notices = session ? session->notifications() : getNotifications();
  notices.addOnce(APPLIED_NOTICE, NotificationArea::SUCCESS);
  try {
    if (tryBeginRestart()) {
      applyClaimedRestart();
    } else {
      // Another request holds the claim, so this one applies nothing and still shows the restart
      // page.
      notices.addOnce("Restart already in progress", NotificationArea::SUCCESS);
    }
  } catch (const std::exception& error) {
    notices.addOnce(std::string("Failed to apply changes: ") + error.what(), NotificationArea::ERROR);
    rep.redirect("/eventlog");
  }
  rep.content = page.render();
}

// ---- Times ----

bool AgentWebSite::useUtc() const {
  try {
    return settings_->getDWORD(SECTION_CONFIG, KEY_USE_UTC) != 0;
  } catch (const SettingsException& error) {
    VELUN_LOG("---", debug) << "Error getting UTC data." << error.what();
    // A setting that cannot be read counts as UTC, so pages are still built.
    return true;
  }
}

std::string AgentWebSite::architectureText() { return "AMD64 binary on " + std::to_string(64) + " bit arch"; }

std::string AgentWebSite::eventTimeText(timing::TimePoint time) const {
  // The setting is read once, so the conversion and the suffix cannot disagree if it changes in
  // between.
  const bool utc = useUtc();
  std::string text = piecesTimeText(std::chrono::system_clock::to_time_t(time), utc, EVENT_TIME_FORMAT) + " ";
  if (utc) text += utcOffsetText();
  return text;
}

std::string AgentWebSite::formatTimestamp(const std::string& time) const {
  // The digits of the time are left as they are; the setting decides only whether the offset text
  // follows.
  return useUtc() ? time + " " + utcOffsetText() : time;
}

std::string AgentWebSite::convertTimestamp(const std::string& time, const std::string& inputFormat,
                                           const std::string& outputFormat) const {
  const bool utc = useUtc();
  std::istringstream in(time);
  in.imbue(std::locale::classic());
  // Starts zeroed, so fields that the input format does not name have a defined value.
  std::tm broken{};
  in >> std::get_time(&broken, inputFormat.c_str());
  // A text the input format does not read gives the text itself: callers pass the agent's own.
  if (in.fail()) return utc ? time + " " + utcOffsetText() : time;
  // Only the fields the output names are written; the weekday is computed, not trusted.
  broken.tm_isdst = 0;
  // The trip through timegm and gmtime_r fills in the weekday and normalises the date without any
  // zone shift, which mktime would bring in. 2026-01-05 gets Monday, and 2026-02-31 becomes 3
  // March.
  const std::time_t asUtc = timegm(&broken);
  gmtime_r(&asUtc, &broken);
  std::ostringstream out;
  out.imbue(std::locale::classic());
  out << std::put_time(&broken, outputFormat.c_str());
  std::string text = out.str();
  if (utc) text += " " + utcOffsetText();
  return text;
}

// ---- Event id lists ----

std::string AgentWebSite::eventIdList(const std::string& text) {
  // Rebuilds the list from trimmed pieces and drops the blank ones: "4624, , 4625 ," becomes
  // "4624,4625". Duplicates stay, and the characters are not checked here; isEventIdListValid does
  // that.
  std::string list;
  std::size_t start = 0;
  // Equality is allowed so that the empty piece after a closing comma, or an empty text, gets one
  // pass. The last piece sets start to size + 1, which ends the loop.
  while (start <= text.size()) {
    std::size_t end = text.find(',', start);
    if (end == std::string::npos) end = text.size();
    std::string piece = text.substr(start, end - start);
    const auto first = piece.find_first_not_of(" \t\r\n\f\v");
    if (first != std::string::npos) {
      // The backward search is sure to find something, since first has already shown a character
      // that is not blank.
      piece = piece.substr(first, piece.find_last_not_of(" \t\r\n\f\v") - first + 1);
      if (piece.size() > EVENT_ID_PIECE_LENGTH) piece.resize(EVENT_ID_PIECE_LENGTH);
      if (!list.empty()) list += ',';
      list += piece;
    }
    start = end + 1;
  }
  return list;
}

bool AgentWebSite::isEventIdListValid(const std::string& text) {
  // Looks at characters, not at structure: an empty text, "**" and "1,,2" all pass. A tab fails
  // here, although eventIdList would trim it.
  for (const char c : text) {
    if (!((c >= '0' && c <= '9') || c == ' ' || c == '*' || c == ',')) return false;
  }
  return true;
}

// ---- Module choice and management-console rows ----

std::string AgentWebSite::moduleView(const request& req, reply& rep, const SessionPtr& session) {
  // The OS name is part of the cookie's name, so consoles on different systems that share a host
  // name do not overwrite each other's choice. A query wins over the cookie.
  const std::string cookieName = settings_->getOSName() + "_ModuleView";
  std::string name = req.query;
  if (name.empty()) req.getCookie(cookieName, name);
  // Only a registered module's name goes back into the cookie: the query is the caller's text.
  if (service_ == nullptr || !service_->getModules().hasModule(name)) name = "EventLog";
  // Set again on each call, so the choice takes on the session's current expiry time. Without a
  // session the expiry is 0.
  rep.cookies.push_back({cookieName, name, "/", session ? session->getExpiryTime() : 0});
  return name;
}

std::string AgentWebSite::remoteManagerGroupRows() const {
  const auto state = [this](const std::string& key) { return settings_->getString(SECTION_STATE, key); };
  // The checks run from the outermost condition inwards, and the first one that fails returns a
  // plain sentence in place of the table rows.
  if (state(KEY_AGENT_ID).empty()) return "Off";
  if (state(KEY_CONFIG_GROUP_ID).empty() || state(KEY_CONFIG_GROUP_NAME).empty()) {
    return "Velun is not assigned a configuration group";
  }
  // Version "0.0.0" counts as no master configuration, even when an id and a name are stored.
  if (state(KEY_MASTER_CONFIG_ID).empty() || state(KEY_MASTER_CONFIG_NAME).empty() ||
      state(KEY_MASTER_CONFIG_VERSION) == "0.0.0") {
    return "Velun is not assigned a master configuration";
  }
  // The values come from the management console: text, never markup.
  PageTemplate rows(webTemplate("templates/agent/master_config_rows.html"));
  rows.set("VDEX_CONFIG_GROUP_NAME", htmlEscape(state(KEY_CONFIG_GROUP_NAME)), PageTemplate::ONE_SHOT);
  rows.set("VDEX_MASTER_NAME", htmlEscape(state(KEY_MASTER_CONFIG_NAME)), PageTemplate::ONE_SHOT);
  rows.set("VDEX_MASTER_VERSION", htmlEscape(state(KEY_MASTER_CONFIG_VERSION)), PageTemplate::ONE_SHOT);
  rows.set("VDEX_MASTER_GROUP_CHECK_TIME", htmlEscape(state(KEY_LAST_MASTER_CONFIG_CHECK_TIME)), PageTemplate::ONE_SHOT);
  rows.set("VDEX_MASTER_GROUP_APPLY_TIME", htmlEscape(state(KEY_LAST_MASTER_CONFIG_APPLY_TIME)), PageTemplate::ONE_SHOT);
  rows.set("VDEX_MASTER_GROUP_STATUS", htmlEscape(state(KEY_MASTER_CONFIG_ERROR)), PageTemplate::ONE_SHOT);
  return rows.render();
}

// ---- Event source id ----

void AgentWebSite::getEventSourceIdDisplay(std::int32_t& type, std::string& text) const {
  // Type and text come from one record, so they belong together. Types other than free text and
  // registry path clear the caller's text, so no earlier value is left in it.
  const EventSourceIdSettings record = settings_->getEventSourceIdSettings();
  type = record.type;
  if (record.type == EventSourceIdSettings::FREE_TEXT) {
    text = record.value;
  } else if (record.type == EventSourceIdSettings::REGISTRY_PATH) {
    text = record.configuredText;
  } else {
    text.clear();
  }
}

void AgentWebSite::eventSourceIdRow(PageTemplate& page) {
  std::string value;
  std::string row;
  // The id is asked for only where it is supported. In the other cases the empty row is still set,
  // so the placeholder disappears from the page.
  if (eventSourceIdSupported_ && settings_->getEventSourceId(value)) {
    row = "<tr><td>Event Source ID</td><td>" + htmlEscape(value) + "</td></tr>";
  }
  page.set("EventSourceIdRow", row, PageTemplate::ONE_SHOT);
}

void AgentWebSite::eventSourceIdWarning(const std::string& text) {
  if (text.empty()) return;
  NotificationArea& notices = getNotifications();
  // Held over both the search and the add; otherwise two requests could each miss the other's
  // warning and add it twice. Only a persistent warning with the same text counts as a duplicate.
  std::lock_guard lock(siteWarningMutex_);
  for (const auto& notice : notices.notifications()) {
    if (notice.persistent && notice.criticality == NotificationArea::WARNING && notice.text == text) return;
  }
  notices.add(text, NotificationArea::WARNING, true);
}

void AgentWebSite::osCssClass(PageTemplate& frame) {
  frame.set("OS", htmlEscape(settings_->getOSFamily()), PageTemplate::PERSISTENT);
  frame.set("OSCSSCLASS", "", PageTemplate::ONE_SHOT);
}

// ---- Destinations status block ----

std::string AgentWebSite::destinationsStatusTable() {
  PageTemplate block(webTemplate("templates/agent/destinations_status.html"));
  std::string rows;
  if (destinationManager_ != nullptr) {
    for (const auto& destination : destinationManager_->getDestinations()) {
      const DestinationStatistics& statistics = destination->statistics();
      rows += "<tr><td>" + destination->getDescription() + "</td><td>" + destination->getStatusHtml() + "</td><td>" +
              formatByteSize(statistics.getBytesPerSecond()) + ", " + std::to_string(statistics.getEventsPerSecond()) +
              "EPS</td></tr>";
    }
  }
  // Covers both a missing manager and an empty list of destinations; the cell spans the
  // description, status and rate columns.
  if (rows.empty()) rows = "<td colspan='3'>No destinations are defined.</td>";
  block.set("DESTINATIONS", rows, PageTemplate::ONE_SHOT);
  std::string heartbeat;
  // The setting is looked at first, so an earlier heartbeat is not shown once heartbeats are
  // turned off.
  if (settings_->getDWORD(SECTION_CONFIG, KEY_HEART_BEAT) == 0) {
    heartbeat = "Heartbeats are disabled";
  } else if (const auto last = service_ != nullptr ? service_->getLastInternalEvent() : nullptr) {
    heartbeat = last->getDateTimeString(" ");
  } else {
    heartbeat = "No heartbeat has been sent as yet";
  }
  block.set("HEARTBEAT", heartbeat, PageTemplate::ONE_SHOT);
  return block.render();
}

}  // namespace Velun
