// The rows of the destination page's two tables and the alert level row of the rule forms: the
// controls are appended to the caller's form, and the row's HTML keeps a placeholder named after
// each control, so that the form's own render (the first one, or one after a refused post) shows
// the control with its current value.
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "constants/security_constants.h"
#include "constants/settings_names.h"
#include "destinations/destination_configuration.h"
#include "destinations/output_format.h"
#include "platform/common/html.h"
#include "settings/agent/agent_settings.h"
#include "settings/validators/criticality_validator.h"
#include "platform/host_validator.h"
#include "settings/validators/auth_key_validator.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/path_validator.h"
#include "web/agent/agent_web_site.h"
#include "web/server/choice_fields.h"
#include "web/server/form.h"
#include "web/server/input_fields.h"
#include "web/server/web_resources.h"

namespace Velun {

namespace {

using RowOptions = std::vector<std::pair<std::string, std::string>>;

// The first part of each pair is the posted value, the second the label. The values have to match
// the names that formatTypeToString yields and formatTypeFromString reads, or a stored format
// would not be selected or a chosen one not recognised. Built once and shared by both tables.
const RowOptions& rowFormatOptions() {
  static const RowOptions options = {{"VELUN", "VELUN"},
                                     {"VELUN_V2", "VELUN V2"},
                                     {"SYSLOG", "SYSLOG (RFC3164)"},
                                     {"SYSLOG_ALT", "SYSLOG Alt (RFC5424 Compatible)"},
                                     {"SYSLOG_5424", "SYSLOG (RFC5424)"},
                                     {"CEF", "CEF"},
                                     {"LEEF", "LEEF"},
                                     {"JSON", "SYSLOG JSON"}};
  return options;
}

// The first four delimiter options; the fifth, "Custom", carries the custom text.
RowOptions rowDelimiterOptions(const char* spaceLabel) {
  // Returned by value, because each select gets its own fifth option afterwards: from
  // setRowDelimiter for a stored entry, or an empty one for the blank row. The two tables differ
  // just in the label of the space.
  return {{"\t", "Tab"}, {",", "Comma [ , ]"}, {"|", "Vertical Bar [ | ]"}, {" ", spaceLabel}};
}

// The delimiter select and its custom companion from a stored format.
void setRowDelimiter(ComboBox& select, TextField& custom, const OutputFormat& format) {
  const std::string text = format.getDelimiter();
  // The stored kind decides, not the text. A custom ";" becomes the value of the "Custom" option
  // itself, so setValue selects that option and a post carries ";" back. With a stored "," the
  // "Custom" value stays empty and the comma option is selected.
  if (format.delimiterKind == OutputFormat::CUSTOM_DELIMITER) {
    custom.setValue(text);
    select.options.emplace_back(text, "Custom");
  } else {
    select.options.emplace_back("", "Custom");
  }
  select.setValue(text);
}

// Gives the settings key for one part of a numbered entry: "Destination", 2 and "Port" make
// "Destination2Port".
std::string rowKey(const char* family, std::uint32_t n, const char* part) {
  return std::string(family) + std::to_string(n) + part;
}

std::shared_ptr<ComboBox> makeRowSelect(const std::string& name, const RowOptions& options, const std::string& extra) {
  auto select = std::make_shared<ComboBox>(name);
  select->options = options;
  // The blanks keep the extra attribute apart from the markup around it.
  if (!extra.empty()) select->setSuffix(" " + extra + " ");
  return select;
}

// The validator is needed besides the options, because a posted value need not be one of those
// offered.
std::shared_ptr<ComboBox> makeLevelList(const std::string& name, RowOptions options, std::shared_ptr<Validatable> validator,
                                        const std::string& value) {
  auto list = std::make_shared<ComboBox>(name);
  list->options = std::move(options);
  list->setValue(value);
  list->validators.push_back(std::move(validator));
  return list;
}

// Both ends are included: 1 and 10 give ten options, from "1 - Least Important" through the plain
// numbers 2 to 9 up to "10 - Most Important".
RowOptions numberedLevels(int first, int last) {
  RowOptions options;
  for (int level = first; level <= last; ++level) {
    std::string label = std::to_string(level);
    if (level == first) label += " - Least Important";
    if (level == last) label += " - Most Important";
    options.emplace_back(std::to_string(level), label);
  }
  return options;
}

// A host name or address, or nothing: a row without a host is no destination. Blanks do not
// count, as the saving drops them.
class RowHostValidator : public Validatable {
 public:
  void validate() override {
    std::string host = value_;
    std::erase(host, ' ');
    if (host.empty()) return;
    HostValidator check(HostValidator::ADDRESS_OR_HOSTNAME, HostValidator::IPV4, false);
    check.setValue(host);
    check.validate();
  }
};

}  // namespace

// Renders the four lists at once with the given levels, whereas the table rows leave placeholders
// for the form's render. The lists are appended to the form as well, so that it knows them when a
// post is loaded and validated.
std::string AgentWebSite::criticalityRows(Form& form, const std::string& own, const std::string& syslog,
                                          const std::string& cef, const std::string& leef) {
  PageTemplate row(webTemplate("templates/agent/criticality_row.html"));
  // The scales differ in range and direction: SYSLOG has its gravest level at 0, the Velun list at
  // 4, CEF runs from 0 to 10 and LEEF from 1 to 10. Hence each list has a validator of its own.
  const std::shared_ptr<ComboBox> lists[] = {
      makeLevelList("VelunAlertLevel",
                    {{"0", "Clear"}, {"1", "Information"}, {"2", "Warning"}, {"3", "Priority"}, {"4", "Critical"}},
                    std::make_shared<VelunCriticalityValidator>(), own),
      makeLevelList("SyslogAlertLevel",
                    {{"0", "Emergency"}, {"1", "Alert"}, {"2", "Critical"}, {"3", "Error"}, {"4", "Warning"},
                     {"5", "Notice"}, {"6", "Info"}, {"7", "Debug"}},
                    std::make_shared<SyslogCriticalityValidator>(), syslog),
      makeLevelList("CefAlertLevel", numberedLevels(0, 10), std::make_shared<CEFCriticalityValidator>(), cef),
      makeLevelList("LeefAlertLevel", numberedLevels(1, 10), std::make_shared<LEEFCriticalityValidator>(), leef),
  };
  for (const auto& list : lists) {
    form.fields.push_back(list);
    // The placeholders in the template carry the names of the lists, which is what lets
    // withCriticalityRows insert the same template unrendered.
    row.set(list->name, list->render(), PageTemplate::ONE_SHOT);
  }
  return row.render();
}

// Puts the raw row template into a form's text with its placeholders unfilled, so that the form
// can fill them from its own lists when it renders. The text is taken by value: the caller's
// string stays unchanged and the result is returned.
std::string AgentWebSite::withCriticalityRows(std::string text, const std::string& placeholder) {
  const std::string marker = "@@@" + placeholder + "@@@";
  const auto at = text.find(marker);
  // A template without the marker is a programming error and not bad input, so this throws a
  // logic_error, whereas buildDestinationForm passes over a slot it does not find.
  if (at == std::string::npos) throw std::logic_error("The form template lacks " + marker);
  text.replace(at, marker.size(), webTemplate("templates/agent/criticality_row.html"));
  return text;
}

// Creates the controls under a prefix such as NetworkOutput2_, which saveDestinationForm looks
// for, then fills and locks them, and renders the row with placeholders where the controls belong.
// A null destination gives the blank row for adding an entry.
std::string AgentWebSite::networkDestinationRow(Form& form, std::uint32_t n,
                                                const DestinationConfiguration* destination) const {
  PageTemplate row(webTemplate("templates/agent/network_row.html"));
  const std::string prefix = "NetworkOutput" + std::to_string(n) + "_";
  auto host = std::make_shared<TextField>(prefix + "DNSNAME", 0, 253);
  auto port = std::make_shared<TextField>(prefix + "PORT", 0, 5);
  auto protocol = makeRowSelect(prefix + "PROTOCOL", {{"UDP", "UDP"}, {"TCP", "TCP"}, {"TLS", "TLS"}, {"TLS_AUTH", "TLS_AUTH"}},
                                "OnChange=\"onChangeProtocolSelect(this)\"");
  auto format = makeRowSelect(prefix + "FORMAT", rowFormatOptions(), "");
  auto key = std::make_shared<TextField>(prefix + "PROTOCOL_TLSAUTHKEY", 8, 4096);
  key->validators.push_back(std::make_shared<VDQAuthKeyValidator>());
  auto delimiter = makeRowSelect(prefix + "DELIMITER", rowDelimiterOptions("Space [ ]"),
                                 "OnChange=\"onChangeDelimiterSelect(this)\"");
  auto custom = std::make_shared<TextField>(prefix + "DELIMITER_CUSTOM", 0, 1023);
  // One character, in line with the length test on the delimiter in saveDestinationForm.
  custom->setMaxLength(1);

  const auto readOnly = [this, n](const char* part) { return keyReadOnly(SECTION_NETWORK, rowKey("Destination", n, part)); };
  if (destination != nullptr) {
    const NetworkConfiguration& network = destination->network;
    host->setValue(network.host);
    protocol->setValue(protocolToString(network.protocol));
    format->setValue(formatTypeToString(destination->format.type));
    port->setValue(std::to_string(network.port));
    // Shown as a password input that never carries the stored key; an empty post keeps it.
    key->setValue(network.authKey);
    key->setMasked();
    setRowDelimiter(*delimiter, *custom, destination->format);
  } else {
    // The first destination's Host key stands for the whole table: if it is read-only, the row for
    // adding a destination is locked too.
    const bool locked = keyReadOnly(SECTION_NETWORK, rowKey("Destination", 1, "Host"));
    for (Field* control : {static_cast<Field*>(host.get()), static_cast<Field*>(protocol.get()),
                           static_cast<Field*>(format.get()), static_cast<Field*>(port.get()),
                           static_cast<Field*>(delimiter.get()), static_cast<Field*>(key.get())}) {
      control->setDisabled(locked);
    }
    // These defaults let an untouched blank row pass: 6161 is within the port validator's range,
    // and the saving skips the row because its host is empty.
    delimiter->setValue("\t");
    delimiter->options.emplace_back("", "Custom");
    port->setValue("6161");
    key->setValue(TEXT_TLS_AUTH_KEY_PLACEHOLDER);
    // Overrides what the loop set: in the blank row the key starts disabled even when the table is
    // not locked, as it does in filled rows whose protocol is not TLS_AUTH.
    key->setDisabled(true);
  }
  host->validators.push_back(std::make_shared<RowHostValidator>());
  // saveDestinationForm narrows the port to 16 bits and depends on this range.
  port->validators.push_back(std::make_shared<NumberValidator<>>(1, 65535));
  // In the form the controls can be found by getField and by their prefix. The shared pointers
  // keep them alive after this method returns.
  for (const auto& control : std::vector<std::shared_ptr<Field>>{host, port, protocol, format, key, delimiter, custom}) {
    form.fields.push_back(control);
  }

  // Pairs a placeholder of the template with a key part. The parts are those of the readOnly calls
  // below, so a marker and the lock of its control refer to the same key.
  const std::pair<const char*, const char*> markers[] = {{"Destination_GPO", "Host"},   {"DestPort_GPO", "Port"},
                                                          {"SocketType_GPO", "SocketType"}, {"Format_GPO", "Format"},
                                                          {"TLSAuthKey_GPO", "TLSAuthKey"}, {"Delimiter_GPO", "Delimiter"}};
  if (destination != nullptr) {
    host->setDisabled(readOnly("Host"));
    port->setDisabled(readOnly("Port"));
    format->setDisabled(readOnly("Format"));
    protocol->setDisabled(readOnly("SocketType"));
    // Disabled for either of two reasons: the stored protocol is not TLS_AUTH, or the key's
    // setting is read-only.
    key->setDisabled(destination->network.protocol != NetworkConfiguration::TLS_AUTH || readOnly("TLSAuthKey"));
    delimiter->setDisabled(readOnly("Delimiter"));
    for (const auto& [placeholder, part] : markers) {
      // Escaped because the text goes into the row's HTML directly and not through a control.
      row.set(placeholder, htmlEscape(keySource(SECTION_NETWORK, rowKey("Destination", n, part))),
              PageTemplate::ONE_SHOT);
    }
    row.set("TLSAuthKeyEye", eyeToggle(key->name), PageTemplate::ONE_SHOT);
  } else {
    // Blanked, as the new entry has no stored keys whose source could be shown, and the
    // placeholder names must not remain in the row.
    for (const auto& [placeholder, part] : markers) row.set(placeholder, "", PageTemplate::ONE_SHOT);
    row.set("TLSAuthKeyEye", "", PageTemplate::ONE_SHOT);
  }
  const std::pair<const char*, std::shared_ptr<Field>> columns[] = {
      {"Destination", host}, {"DestPort", port},       {"SocketType", protocol},      {"Format", format},
      {"TLSAuthKey", key},   {"Delimiter", delimiter}, {"Delimiter_custom", custom}};
  // Swaps the template's general names for those of this row's controls: in row 2 DestPort becomes
  // @@@NetworkOutput2_PORT@@@, which the form's render fills later. Without the row number in the
  // name, the rows could not be told apart there.
  for (const auto& [placeholder, control] : columns) row.set(placeholder, "@@@" + control->name + "@@@", PageTemplate::ONE_SHOT);
  return row.render();
}

// Follows the steps of networkDestinationRow for a file output, with control names such as
// FileOutput1_FILENAME and settings keys such as FileOutput1FileName. A null output gives the
// blank row.
std::string AgentWebSite::fileOutputRow(Form& form, std::uint32_t n, const DestinationConfiguration* output) const {
  PageTemplate row(webTemplate("templates/agent/file_row.html"));
  const std::string prefix = "FileOutput" + std::to_string(n) + "_";
  auto name = std::make_shared<TextField>(prefix + "FILENAME", 40, 1023);
  name->validators.push_back(std::make_shared<PathValidator>());
  auto format = makeRowSelect(prefix + "FORMAT", rowFormatOptions(), "");
  auto delimiter = makeRowSelect(prefix + "DELIMITER", rowDelimiterOptions("Space"),
                                 "OnChange=\"onChangeDelimiterSelect(this)\"");
  auto custom = std::make_shared<TextField>(prefix + "DELIMITER_CUSTOM", 0, 1023);
  custom->setMaxLength(1);
  custom->setSuffix(" placeholder=\"Delimiter\" ");

  const auto readOnly = [this, n](const char* part) { return keyReadOnly(SECTION_NETWORK, rowKey("FileOutput", n, part)); };
  if (output != nullptr) {
    name->setValue(output->file.path);
    format->setValue(formatTypeToString(output->format.type));
    setRowDelimiter(*delimiter, *custom, output->format);
  } else {
    // As in the network table, the first entry's key decides whether the blank row is locked.
    const bool locked = keyReadOnly(SECTION_NETWORK, rowKey("FileOutput", 1, "FileName"));
    name->setDisabled(locked);
    format->setDisabled(locked);
    delimiter->setDisabled(locked);
    delimiter->setValue("\t");
    // Picking "Custom" without supplying a character posts an empty delimiter, which the saving
    // refuses if the row has a file name.
    delimiter->options.emplace_back("", "Custom");
  }
  for (const auto& control : std::vector<std::shared_ptr<Field>>{name, format, delimiter, custom}) form.fields.push_back(control);

  const std::pair<const char*, const char*> markers[] = {
      {"FileOutput_GPO", "FileName"}, {"FileOutputFormat_GPO", "Format"}, {"FileDelimiter_GPO", "Delimiter"}};
  if (output != nullptr) {
    // Each control follows its own key, so the format can be locked while the name stays open for
    // editing.
    name->setDisabled(readOnly("FileName"));
    format->setDisabled(readOnly("Format"));
    delimiter->setDisabled(readOnly("Delimiter"));
    for (const auto& [placeholder, part] : markers) {
      row.set(placeholder, htmlEscape(keySource(SECTION_NETWORK, rowKey("FileOutput", n, part))),
              PageTemplate::ONE_SHOT);
    }
  } else {
    for (const auto& [placeholder, part] : markers) row.set(placeholder, "", PageTemplate::ONE_SHOT);
  }
  const std::pair<const char*, std::shared_ptr<Field>> columns[] = {
      {"FileOutput", name}, {"FileOutputFormat", format}, {"FileDelimiter", delimiter}, {"FileDelimiter_custom", custom}};
  // The controls themselves are not rendered here, so a form shown again after a refused post puts
  // the posted values into the same row text.
  for (const auto& [placeholder, control] : columns) row.set(placeholder, "@@@" + control->name + "@@@", PageTemplate::ONE_SHOT);
  return row.render();
}

}  // namespace Velun
