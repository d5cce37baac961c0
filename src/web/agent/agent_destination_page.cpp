// The destination configuration page ("/network"): where events go and how they are shaped.
// A GET shows the form built from the settings; a POST is checked against the form this session
// was shown (its nonce), written into the settings store and answered with a redirect. The
// changes take effect when the operator applies them.
#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <typeinfo>
#include <vector>

#include "constants/settings_names.h"
#include "destinations/destination_configuration.h"
#include "destinations/output_format.h"
#include "platform/common/html.h"
#include "platform/network_adapter.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/path_validator.h"
#include "platform/common/validation_exception.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"

namespace Velun {

using http::server::reply;
using http::server::request;

namespace {

constexpr const char* SESSION_INVALID = "Your session has become invalid, please try again";
// Upper bound of the MaxFileSize validator. It is also handed to the template as Max_File_Size, so
// the limit shown and the limit checked stay the same.
constexpr std::uint32_t MAX_FILE_SIZE_MB = 2048;

// The stream's default format keeps six significant digits: 0.0625 gives "0.0625", and whole
// numbers below a million come out with all their digits.
std::string doubleText(double value) {
  std::ostringstream text;
  text << value;
  return text.str();
}

// Paths equal element by element: "\" and "/" are one separator, a run of them counts once.
std::string pageComparablePath(const std::string& path) {
  // The result is for comparing, not for storing: "C:\logs//a.log" and "C:/logs/a.log" both become
  // "C:/logs/a.log".
  std::string text;
  for (const char c : path) {
    const bool separator = c == '\\' || c == '/';
    // The empty test has to come first, because back() on an empty string is undefined. A leading
    // run still yields one "/", since its first separator is appended.
    if (separator && !text.empty() && text.back() == '/') continue;
    text += separator ? '/' : c;
  }
  return text;
}

// Plain ASCII ranges do not depend on the locale, and they avoid the undefined result std::isalnum
// has for negative char values.
bool isAlphanumeric(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

}  // namespace

// Builds the form from the stored settings. Typically a control takes its current value, is
// disabled when its key is read-only and gets a marker text beside it. The row functions append
// their controls to the form themselves; the others are appended near the end. destinationPage
// calls this on each request, a POST included.
std::shared_ptr<Form> AgentWebSite::buildDestinationForm() {
  auto form = std::make_shared<Form>("NetworkConfig", "/network");
  PageTemplate page(webTemplate("templates/agent/destination_page.html"));
  // Persistent, because the page becomes the form's template and the same form can be rendered
  // again after a refused post. The rows are rendered once and use ONE_SHOT.
  const auto set = [&page](const std::string& name, const std::string& value) { page.set(name, value, PageTemplate::PERSISTENT); };
  const auto readOnly = [this](const std::string& section, const std::string& key) {
    return keyReadOnly(section, key);
  };
  std::vector<std::shared_ptr<Field>> controls;

  auto clientName = std::make_shared<TextField>("Clientname", 0, 1023);
  clientName->setValue(settings_->getString(SECTION_CONFIG, KEY_CLIENT_NAME));
  clientName->setDisabled(readOnly(SECTION_CONFIG, KEY_CLIENT_NAME));
  set("Clientname_GPO", keyMarker(SECTION_CONFIG, KEY_CLIENT_NAME));

  // The helper is given the page and the marker's name, so no separate set call follows as it does
  // for the text fields.
  auto useHostIp = settingCheckBox("UseHostIP", SECTION_CONFIG, KEY_USE_HOST_IP, page, "UseHostIP_GPO");
  auto hostIp = std::make_shared<ComboBox>("HostIP");
  const std::vector<NetworkAdapter> adapters = settings_->getHostAddresses();
  if (adapters.empty()) {
    useHostIp->setDisabled(true);
    set("HostIPError", "<font color=\"red\"> No IP address found for the host </font>");
  } else {
    const std::string configured = settings_->getString(SECTION_CONFIG, KEY_HOST_IP);
    std::string chosen = "0";
    // Each address of each adapter becomes an option. The option's value is the serialized adapter
    // with that address, which saveDestinationForm parses back to store both the address and the
    // adapter's name. The setting read here holds the address alone, so the match is made on its
    // text. Without a match the choice stays "0".
    for (const NetworkAdapter& adapter : adapters) {
      for (const auto& address : adapter.addresses) {
        const std::string text = address.to_string();
        hostIp->options.emplace_back(adapter.serialize(text), adapter.describe(text));
        if (text == configured) chosen = hostIp->options.back().first;
      }
    }
    hostIp->setValue(chosen);
    set("HostIPError", "");
  }

  std::string networkRows;
  std::string fileRows;
  // The tables count separately from 1: network, file, network in the list give the rows
  // NetworkOutput1, FileOutput1 and NetworkOutput2. saveDestinationForm relies on this numbering
  // to find the entry behind a row.
  std::uint32_t n = 1;
  std::uint32_t m = 1;
  for (const DestinationConfiguration& destination : settings_->getDestinations()) {
    if (destination.isNetwork()) {
      networkRows += networkDestinationRow(*form, n++, &destination);
    } else {
      fileRows += fileOutputRow(*form, m++, &destination);
    }
  }
  // One blank row closes each table, for adding an entry. n and m already point past the last
  // filled row, so an empty list gives a blank row 1.
  networkRows += networkDestinationRow(*form, n, nullptr);
  fileRows += fileOutputRow(*form, m, nullptr);
  // The rows hold their controls' placeholders: they go into the template's text, not its values.
  std::string& text = page.text();
  for (const auto& [slot, rows] : {std::pair<std::string, std::string>{"@@@DESTINATIONS@@@", networkRows},
                                   std::pair<std::string, std::string>{"@@@FILEOUTPUTS@@@", fileRows}}) {
    // A template without the slot is left as it is: its rows do not appear, though their controls
    // are already in the form.
    const auto at = text.find(slot);
    if (at != std::string::npos) text.replace(at, slot.size(), rows);
  }

  auto maxFileSize = std::make_shared<TextField>("MaxFileSize", 0, 4);
  maxFileSize->validators.push_back(std::make_shared<NumberValidator<>>(1, MAX_FILE_SIZE_MB));
  maxFileSize->setValue(settings_->getString(SECTION_CONFIG, KEY_FILE_SIZE));
  maxFileSize->setDisabled(readOnly(SECTION_CONFIG, KEY_FILE_SIZE));
  set("MaxFileSize_GPO", keyMarker(SECTION_CONFIG, KEY_FILE_SIZE));
  set("Max_File_Size", std::to_string(MAX_FILE_SIZE_MB));

  // Cache sizes: the memory per destination and the events it holds, at the planned event size.
  const double perEvent = static_cast<double>(settings_->getMaxEventSize()) * 9.5367431640625e-07;
  // With a maximum event size of 65536, perEvent is 0.0625 and 1024 / 0.0625 allows 16384 events.
  // A larger event size lowers the limit.
  const double maxEvents = 1024 / perEvent;
  // Stays in force when the computed maximum lies outside the 32-bit range, the case that is
  // logged below.
  std::uint32_t validatorMaximum = 500000;
  if (maxEvents >= 0 && maxEvents <= static_cast<double>(std::numeric_limits<std::uint32_t>::max())) {
    validatorMaximum = static_cast<std::uint32_t>(maxEvents);
  } else {
    VELUN_LOG("---", error) << "The maximum event count of the cache overflows: " << maxEvents;
  }
  const std::string maxEventsText = doubleText(static_cast<double>(static_cast<std::uint32_t>(maxEvents)));
  auto cacheSize = std::make_shared<TextField>("CacheSize", 0, 6);
  cacheSize->validators.push_back(std::make_shared<NumberValidator<>>(1, validatorMaximum));
  // The data attributes carry the event limit and the memory per event into the page. Both are
  // numbers formatted here, so they hold nothing that needs HTML escaping.
  cacheSize->setSuffix("data-max-cache-size=\"" + maxEventsText + "\" data-msg-size-m-str=\"" + doubleText(perEvent) + "\"");
  const std::uint32_t cacheMegabytes = settings_->getDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_M);
  // The event count shown is derived from the stored memory size, not read from KEY_CACHE_SIZE:
  // with perEvent at 0.0625, a stored 100 shows as 1600. The cast drops a fraction.
  cacheSize->setValue(std::to_string(static_cast<std::uint32_t>(cacheMegabytes / perEvent)));
  cacheSize->setDisabled(readOnly(SECTION_NETWORK, KEY_CACHE_SIZE));
  set("CacheSize_GPO", keyMarker(SECTION_NETWORK, KEY_CACHE_SIZE));
  set("Max_Cache_Size", maxEventsText);
  set("EventCacheSize_Token", maxEventsText);

  auto cacheSizeM = std::make_shared<TextField>("CacheSizeM", 0, 4);
  // The start's own check of the value: a size it would replace with its default is refused here.
  if (auto check = settings_->formCheck(SECTION_NETWORK, KEY_CACHE_SIZE_M)) cacheSizeM->validators.push_back(std::move(check));
  // This field and CacheSize show the same stored number in two units, yet each has its own key
  // and its own read-only state.
  cacheSizeM->setValue(std::to_string(cacheMegabytes));
  cacheSizeM->setDisabled(readOnly(SECTION_NETWORK, KEY_CACHE_SIZE_M));
  cacheSizeM->setSuffix("data-msg-size-m-str=\"" + doubleText(perEvent) + "\"");
  set("CacheSizeM_GPO", keyMarker(SECTION_NETWORK, KEY_CACHE_SIZE_M));

  auto cachePath = std::make_shared<TextField>("CachePath", 0, 1023);
  // The flags ask for a directory and make an empty path an error, so a cleared field refuses the
  // whole post.
  cachePath->validators.push_back(
      std::make_shared<PathValidator>("", PathValidator::DIRECTORY, PathValidator::EMPTY_IS_ERROR, true));
  cachePath->setValue(settings_->getString(SECTION_CONFIG, KEY_CACHE_PATH));
  cachePath->setDisabled(readOnly(SECTION_CONFIG, KEY_CACHE_PATH));
  set("CachePath_GPO", keyMarker(SECTION_CONFIG, KEY_CACHE_PATH));

  auto useUtcBox = settingCheckBox("UseUTC", SECTION_CONFIG, KEY_USE_UTC, page, "UseUTC_GPO");
  auto facility = std::make_shared<ComboBox>("SyslogFacility");
  fillTableChoice(*facility, syslogFacilityNames(), settings_->getDWORD(SECTION_NETWORK, KEY_SYSLOG_FACILITY));
  facility->setDisabled(readOnly(SECTION_NETWORK, KEY_SYSLOG_FACILITY));
  set("SyslogFacility_GPO", keyMarker(SECTION_NETWORK, KEY_SYSLOG_FACILITY));
  auto tagTerminator =
      settingCheckBox("SYSLOGTAGTerminator", SECTION_NETWORK, KEY_SYSLOG_TAG_TERMINATOR, page, "SYSLOG_TAG_GPO");
  auto rateLimit = settingNumberField("RateLimit", SECTION_NETWORK, KEY_RATE_LIMIT, 7, 1, 1000000, page, "RateLimit_GPO");
  auto notify = settingCheckBox("NotifyMsgLimit", SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, page, "NotifyMsgLimit_GPO");
  auto frequency = settingNumberField("NotifyMsgLimitFrequency", SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT_FREQUENCY, 5, 1,
                                      60, page, "NotifyMsgLimitFrequency_GPO");

  auto submit = std::make_shared<Button>(Button::SUBMIT, "ui_submit");
  submit->setValue(std::string("Update Destinations"));
  auto reset = std::make_shared<Button>(Button::RESET, "ui_reset");
  reset->setValue(std::string("Reset"));
  // The rows' controls are already in form->fields, so these follow them. A setting's control left
  // out of this list would not be found by getField, and saveDestinationForm would then refuse the
  // post.
  for (const auto& control : std::vector<std::shared_ptr<Field>>{
           maxFileSize, clientName, cacheSize, cacheSizeM, cachePath, useUtcBox, tagTerminator, useHostIp, hostIp,
           facility, rateLimit, notify, frequency, submit, reset}) {
    form->fields.push_back(control);
  }
  // Without support for event source ids the two placeholders are blanked, so that their names do
  // not remain in the page.
  if (eventSourceIdSupported_) {
    for (auto& control : buildEventOptions(page)) form->fields.push_back(std::move(control));
  } else {
    set("EventOptionsLink", "");
    set("EventOptions", "");
  }
  set("GPODescription", policyDescription());
  // Comes last, once the rows are in the page's text and its placeholders have their values.
  form->setTemplate(page);
  return form;
}

// The three arguments describe the event source id as the scripts are to show it, which after a
// refused post can differ from the stored one. Without support the template's script data is
// cleared instead.
std::string AgentWebSite::destinationPageScripts(std::int32_t type, const std::string& value,
                                                 const std::string& validation) const {
  PageTemplate script(webTemplate("templates/agent/destination_scripts.html"));
  if (eventSourceIdSupported_) {
    setEventSourceIdScriptData(script, type, value, validation);
  } else {
    clearEventSourceIdScriptData(script);
  }
  return script.render();
}

// Handles both methods in one flow. A GET builds the form, stores it in the session and renders
// it. A POST is loaded into a copy of the stored form and then either saved and redirected, so
// that a browser reload does not post again, or refused, in which case it falls through to the
// same rendering with the posted input still in the form.
void AgentWebSite::destinationPage(const request& req, reply& rep, SessionPtr session) {
  checkServiceStatus();
  std::shared_ptr<Form> form = buildDestinationForm();
  std::int32_t type = 0;
  std::string value;
  std::string validation;
  if (eventSourceIdSupported_) getEventSourceIdDisplay(type, value);
  NotificationArea& notices = session->notifications();
  // Warnings and errors are worked out anew on each request, so the old ones go first. Success
  // notices stay: the one added before the redirect below has to survive until the GET that
  // follows.
  notices.remove(NotificationArea::WARNING);
  notices.remove(NotificationArea::ERROR);
  // The four conditions are evaluated while the table is built, and the notes appear in this
  // order. A further condition needs one more entry and no other code.
  const struct {
    bool found;
    const char* text;
  } policyNotes[] = {
      {settings_->hasIgnoredLocalNetworkDestinations(),
       "Local registry network destinations were found and ignored due to GPO network desinations"},
      {settings_->hasIgnoredLocalFileDestinations(),
       "Local registry file destinations were found and ignored due to GPO file desinations"},
      {settings_->hasPreV5GroupPolicyNetworkDestinations(),
       "Pre v5 GPO network destinations were found. Please update to latest Velun GPO files and remove pre v5 GPO"},
      {settings_->hasPreV5GroupPolicyFileDestinations(),
       "Pre v5 GPO file destinations were found. Please update to latest Velun GPO files  and remove pre v5 GPO"},
  };
  for (const auto& note : policyNotes) {
    if (note.found) notices.add(note.text, NotificationArea::WARNING, false);
  }
  checkDestinationPorts(notices);
  checkDestinationDelimiters(notices);

  if (req.method == request::POST) {
    const auto stored = session->getShared<Form>(Session::FORM);
    // With a value of another kind in the session, the request goes on to show the newly built
    // form, which then replaces that value. With nothing stored, the browser is sent to a plain
    // GET.
    if (!stored) {
      // Nothing this session was shown (or another kind of value): nothing is written.
      if (session->hasAttribute(Session::FORM)) {
        notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
      } else {
        notices.addOnce(SESSION_INVALID, NotificationArea::WARNING);
        rep.redirect("/network");
        return;
      }
    } else {
      // Starting from the stored form keeps the rows and validators of the page the user saw, even
      // if the settings have changed since. The form built at the top of this method is dropped.
      form = std::make_shared<Form>(*stored);
      try {
        // The order matters: the event source id's validator is adjusted once the posted values
        // are in and before validate runs, and saveDestinationForm narrows numbers without a range
        // check of its own, so it needs a validated form.
        form->load(req);
        if (eventSourceIdSupported_) updateValidatorEventSourceIdInput(*form);
        form->validate();
        saveDestinationForm(*form);
        // Reached when the save did not throw, so a refused post leaves the status alone.
        setConfigurationStatus(true);
        VELUN_LOG("---", info)
            << "Network Configuration Settings updated successfully : agent restart required to apply changes";
        notices.add("Configuration Settings updated successfully", NotificationArea::SUCCESS, false);
        // The form is used up: until the redirected GET stores a new one, posting the old page
        // again finds no form and writes nothing.
        session->removeAttribute(Session::FORM);
        rep.redirect("/network");
        return;
      } catch (const ValidationException& error) {
        // A ValidationException becomes a notice; other exceptions leave this method. The posted
        // values stay in form, which is rendered below and becomes the session's form for the next
        // attempt.
        if (eventSourceIdSupported_) updateInitialEvtSourceIdInfo(*form, type, value, validation);
        notices.addOnce(error.what(), NotificationArea::ERROR);
      }
    }
  }
  // Built after the post was handled, because type, value and validation are passed to the refusal
  // branch first.
  const std::string scripts = destinationPageScripts(type, value, validation);
  // The form rendered here has to be the one in the session, as the next POST is checked against
  // it.
  session->setAttribute(Session::FORM, form);
  rep.content = renderPage(form->render(), session, scripts);
}

// Expects a form that has passed load and validate. It builds the destination list, collects the
// other settings as KeyWrite entries and then writes both. A ValidationException from the first
// two steps reaches destinationPage, which shows its text as an error.
void AgentWebSite::saveDestinationForm(Form& form) {
  const auto field = [&form](const std::string& name) {
    // A control the form lacks becomes a ValidationException, so the user gets a message and no
    // null pointer is followed.
    const auto control = form.getField(name);
    if (!control) throw ValidationException("The posted form lacks the control " + name);
    return control;
  };
  const auto integer = [&](const std::string& name) { return static_cast<std::uint32_t>(field(name)->getIntValue()); };
  // Everything that can refuse the post is checked before the first key is written: a refused
  // post leaves the store as it was.
  NetworkAdapter adapter;
  // Reverses the serialize call of buildDestinationForm. Further down the first address becomes
  // KEY_HOST_IP and the adapter's name KEY_HOST_GUID. A value without an address is refused here,
  // because front() on an empty list would be undefined.
  adapter.parse(field("HostIP")->getValue());
  if (adapter.addresses.empty()) throw ValidationException("Invalid NetworkAdapter : address not found");
  // Row N of each table shows the N-th destination (file output) of the list: an emptied row
  // removes that entry, an edited one keeps its number, and the last row adds one.
  std::vector<std::uint32_t> shownNetwork;
  std::vector<std::uint32_t> shownFiles;
  // Splits the stored list the way buildDestinationForm numbered its rows. The pairing holds as
  // long as getDestinations gives the same order as when the page was shown.
  for (const DestinationConfiguration& shown : settings_->getDestinations()) {
    (shown.isNetwork() ? shownNetwork : shownFiles).push_back(shown.number);
  }
  // Rows count from 1. With the shown numbers 3 and 7, row 1 gives 3, row 2 gives 7 and the added
  // row 3 gives 0, which marks an entry not stored yet.
  const auto shownNumber = [](const std::vector<std::uint32_t>& shown, std::uint32_t row) {
    return row <= shown.size() ? shown[row - 1] : 0u;
  };
  AgentSettings::Destinations list;
  // The tables can differ in length, so the loop ends at the first n that neither has. With two
  // network destinations and no file output, passes 1 to 3 find network rows, pass 1 also finds
  // the blank file row, and pass 4 ends the loop.
  for (std::uint32_t n = 1;; ++n) {
    const std::string networkPrefix = "NetworkOutput" + std::to_string(n) + "_";
    const std::string filePrefix = "FileOutput" + std::to_string(n) + "_";
    const bool networkRow = !form.getFieldsByPrefix(networkPrefix).empty();
    const bool fileRow = !form.getFieldsByPrefix(filePrefix).empty();
    if (!networkRow && !fileRow) break;
    // One record serves both rows of a pass: push_back copies the network version into the list
    // before the file half sets kind, number, path and format anew.
    DestinationConfiguration record;
    record.format.deviceVersion = settings_->getVersion();
    record.number = shownNumber(shownNetwork, n);
    if (networkRow) {
      // typed is kept for the messages, while the host is stored without blanks: "log host"
      // becomes "loghost". A row left with nothing is not added to the list, which is how an entry
      // is removed.
      const std::string typed = field(networkPrefix + "DNSNAME")->getValue();
      std::string host = typed;
      std::erase(host, ' ');
      if (!host.empty()) {
        record.kind = DestinationConfiguration::NETWORK;
        record.network.host = host;
        record.network.protocol = protocolFromString(field(networkPrefix + "PROTOCOL")->getValue());
        // Fits 16 bits because the row's validator has already limited the port to 1 to 65535.
        record.network.port = static_cast<std::uint16_t>(integer(networkPrefix + "PORT"));
        record.format.type = formatTypeFromString(field(networkPrefix + "FORMAT")->getValue());
        record.network.authKey = field(networkPrefix + "PROTOCOL_TLSAUTHKEY")->getValue();
        // These checks sit here and not in a validator because they span several fields: protocol,
        // format and key.
        if (record.network.protocol == NetworkConfiguration::TLS_AUTH) {
          if (record.format.type != OutputFormat::VELUN && record.format.type != OutputFormat::VELUN_V2) {
            throw ValidationException("Must specify VELUN or VELUN V2 format with TLS_AUTH for destination: " + typed);
          }
          if (record.network.authKey.empty()) {
            throw ValidationException("Must specify TLS Auth Key with TLS_AUTH for destination: " + typed);
          }
        }
        // The DELIMITER select alone is read, not DELIMITER_CUSTOM. Unless a custom delimiter is
        // stored, the "Custom" option starts with an empty value, and a post that still carries it
        // fails the length test.
        const std::string delimiter = field(networkPrefix + "DELIMITER")->getValue();
        if (delimiter.size() != 1) throw ValidationException("Must specify a single character delimiter for destination: " + typed);
        // Applies to the SYSLOG type alone; SYSLOG_ALT, SYSLOG_5424 and the other formats accept a
        // letter or digit.
        if (isAlphanumeric(delimiter[0]) && record.format.type == OutputFormat::SYSLOG) {
          throw ValidationException("Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: " + typed);
        }
        record.format.setDelimiter(delimiter);
        for (const DestinationConfiguration& earlier : list) {
          if (earlier.isNetwork() && earlier.network.host == host && earlier.network.port == record.network.port &&
              earlier.network.protocol == record.network.protocol) {
            throw ValidationException(
                "Invalid destination - A destination with this address, port and protocol has already been "
                "configured." + host + ":" + std::to_string(record.network.port));
          }
        }
        list.push_back(record);
      }
    }
    if (fileRow) {
      const std::string name = field(filePrefix + "FILENAME")->getValue();
      // An emptied file row adds nothing, which removes its entry. The loop goes on, because later
      // rows of either table may still be filled.
      if (name.empty()) continue;
      record.kind = DestinationConfiguration::FILE_OUTPUT;
      // Replaces the number taken from the network table at the top of the pass, which belongs to
      // a different entry.
      record.number = shownNumber(shownFiles, n);
      record.file.path = name;
      record.format.type = formatTypeFromString(field(filePrefix + "FORMAT")->getValue());
      const std::string delimiter = field(filePrefix + "DELIMITER")->getValue();
      if (delimiter.size() != 1) throw ValidationException("Must specify a delimiter for destination: " + name);
      if (isAlphanumeric(delimiter[0]) && record.format.type == OutputFormat::SYSLOG) {
        throw ValidationException("Must specify non-alphanumeric delimiter for SYSLOG (RFC3164) destination: " + name);
      }
      record.format.setDelimiter(delimiter);
      for (const DestinationConfiguration& earlier : list) {
        // The comparison uses the normalised text, so C:\logs\a.log and C:/logs//a.log count as
        // one file, while the path is stored as typed. Network entries are passed over, as they
        // have no file path to compare.
        if (!earlier.isNetwork() && pageComparablePath(earlier.file.path) == pageComparablePath(name)) {
          throw ValidationException("Invalid File Output - A file output with this name has already been configured." +
                                    name);
        }
      }
      list.push_back(record);
    }
  }

  // The values are all read (a forged number throws here) before the first write.
  struct KeyWrite {
    // Section and key are references, so they must be named strings that outlive the list; a
    // temporary would dangle. The text is owned by the entry because it is made on the spot.
    const std::string& section;
    const std::string& key;
    std::string text;
    // Chooses between setDWORD and setString in the write loop.
    bool number;
  };
  // Keeps the number as text so that one struct serves both kinds: 42 becomes "42" here and is
  // turned back when written.
  const auto number = [&](const std::string& section, const std::string& key, const std::string& control) {
    return KeyWrite{section, key, std::to_string(integer(control)), true};
  };
  // CacheSize and CacheSizeM are both written as posted; neither is recomputed from the other.
  std::vector<KeyWrite> writes = {
      {SECTION_CONFIG, KEY_CLIENT_NAME, field("Clientname")->getValue(), false},
      number(SECTION_CONFIG, KEY_USE_HOST_IP, "UseHostIP"),
      {SECTION_CONFIG, KEY_HOST_IP, adapter.addresses.front().to_string(), false},
      {SECTION_CONFIG, KEY_HOST_GUID, adapter.name, false},
      number(SECTION_CONFIG, KEY_FILE_SIZE, "MaxFileSize"),
      number(SECTION_NETWORK, KEY_CACHE_SIZE, "CacheSize"),
      number(SECTION_NETWORK, KEY_CACHE_SIZE_M, "CacheSizeM"),
      {SECTION_CONFIG, KEY_CACHE_PATH, field("CachePath")->getValue(), false},
      number(SECTION_CONFIG, KEY_USE_UTC, "UseUTC"),
      number(SECTION_NETWORK, KEY_SYSLOG_FACILITY, "SyslogFacility"),
      number(SECTION_NETWORK, KEY_SYSLOG_TAG_TERMINATOR, "SYSLOGTAGTerminator"),
      number(SECTION_NETWORK, KEY_RATE_LIMIT, "RateLimit"),
      number(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, "NotifyMsgLimit"),
      number(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT_FREQUENCY, "NotifyMsgLimitFrequency"),
  };
  // The form need not have this control, so it is looked up directly; field() would refuse the
  // post when it is absent.
  if (form.getField("Checksum")) writes.push_back(number(SECTION_CONFIG, KEY_CHECKSUM, "Checksum"));
  // Read here and not beside their writes below, because a lacking control has to throw while the
  // store is still untouched. Without support the 0 and the empty text are not used.
  const std::uint32_t idType = eventSourceIdSupported_ ? integer("EventSourceIdType") : 0;
  const std::string idInput = eventSourceIdSupported_ ? field("EventSourceIdInput")->getValue() : std::string();

  // A write to a key a read-only source owns is skipped by the store.
  for (const KeyWrite& write : writes) {
    if (write.number) {
      // stoul cannot fail here: an entry with number set got its text from to_string on a 32-bit
      // value.
      settings_->setDWORD(write.section, write.key, static_cast<std::uint32_t>(std::stoul(write.text)));
    } else {
      settings_->setString(write.section, write.key, write.text);
    }
  }
  // One input serves two kinds of id, so its text goes to the setter that fits the type. With
  // another type just the type is stored and neither text is written.
  if (eventSourceIdSupported_) {
    settings_->setEventSourceIdType(idType);
    if (idType == EventSourceIdSettings::FREE_TEXT) settings_->setEventSourceIdText(idInput);
    if (idType == EventSourceIdSettings::REGISTRY_PATH) settings_->setEventSourceId(idInput);
  }
  // The list holds what is to remain: entries whose rows were emptied are gone because they were
  // not added.
  settings_->setDestinations(list);
}

}  // namespace Velun
