/*
 * Translates format, delimiter, facility and priority codes to names, and writes a format
 * descriptor out as text. setDelimiter stores either a table kind or a custom text, and
 * delimiterView resolves that choice again for its callers. A descriptor has two text forms:
 * toString gives the short one that depends on the type, while renderingIdentity lists the
 * rendering fields one after another. The tables shared by these functions are built on first use
 * and never changed.
 */
#include "destinations/output_format.h"

#include <locale>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>

namespace Velun {
namespace {

// Codes 12 to 15 have no entry, so a lookup has to allow for the gap.
const std::map<std::int32_t, std::string>& facilityTable() {
  static const std::map<std::int32_t, std::string> table{
      {0, "Kernel"},  {1, "User"},    {2, "Mail"},    {3, "Daemon"},  {4, "Auth"},    {5, "Syslog"},
      {6, "Lpr"},     {7, "News"},    {8, "UUCP"},    {9, "Cron"},    {10, "Authpriv"}, {11, "Ftp"},
      {16, "Local0"}, {17, "Local1"}, {18, "Local2"}, {19, "Local3"}, {20, "Local4"}, {21, "Local5"},
      {22, "Local6"}, {23, "Local7"}};
  return table;
}

// The facility part of the syslog and JSON text forms: ":facility:16(Local0)".
std::string facilityText(std::int32_t facility) {
  // at() throws std::out_of_range for a code without a name, such as 12, and the exception passes
  // through toString for the syslog and JSON types.
  return ":facility:" + std::to_string(facility) + "(" + facilityTable().at(facility) + ")";
}

std::string deviceText(const std::string& version, const OutputFormat& f) {
  return "Version:(" + version + "):DeviceVendor:(" + f.deviceVendor + "):DeviceProduct:(" + f.deviceProduct +
         "):DeviceVersion:(" + f.deviceVersion + "):";
}

// Length-prefixed, so that no choice of texts can make two different descriptors read alike.
void appendField(std::string& out, std::string_view name, std::string_view value) {
  // A comma as delimiter becomes "delimiter(1:,)". A closing bracket inside a value cannot end the
  // field early, since the length before the colon says where the value stops.
  out += name;
  out += '(';
  out += std::to_string(value.size());
  out += ':';
  out += value;
  out += ')';
}

}  // namespace

const std::vector<std::pair<std::int32_t, std::string>>& delimiterNames() {
  // Each row stands at the index equal to its kind, because delimiterView indexes the table by
  // kind.
  static const std::vector<std::pair<std::int32_t, std::string>> table{{0, "\t"}, {1, ","}, {2, "|"}, {3, " "}};
  return table;
}

std::string_view OutputFormat::delimiterView() const {
  if (delimiterKind == CUSTOM_DELIMITER) return customDelimiter;
  const auto& table = delimiterNames();
  // A kind that is neither in the table nor CUSTOM_DELIMITER, such as -1 or 5, falls back to the
  // first row, TAB.
  if (delimiterKind >= 0 && delimiterKind < static_cast<std::int32_t>(table.size())) return table[delimiterKind].second;
  return table.front().second;
}

void OutputFormat::setDelimiter(const std::string& given) {
  std::string_view text = given;
  if (text == "\\x009") {
    text = "\t";
  } else if (text == "\\x020") {
    text = " ";
  }
  for (const auto& [kind, name] : delimiterNames()) {
    if (name == text) {
      // customDelimiter keeps its former text here, which does no harm: delimiterView reads it
      // only for the custom kind. A "|" ends up as kind 2, while "||" matches no row and becomes
      // custom.
      delimiterKind = kind;
      return;
    }
  }
  delimiterKind = CUSTOM_DELIMITER;
  customDelimiter.assign(text.data(), text.size());
}

std::string OutputFormat::toString() const {
  switch (type) {
    case VELUN:
      return "VELUN:v" + std::to_string(velunVersion);
    case VELUN_V2:
      return "VELUN_V2:v" + std::to_string(velunVersion);
    case SYSLOG:
      return "SYSLOG:" + facilityText(syslogFacility);
    case SYSLOG_ALT:
      return "SYSLOG_ALT:" + facilityText(syslogFacility);
    case SYSLOG_5424:
      return "SYSLOG_5424:" + facilityText(syslogFacility);
    case JSON:
      return "JSON:" + facilityText(syslogFacility);
    case CEF:
      return "CEF:" + deviceText(cefVersion, *this);
    case LEEF:
      return "LEEF:" + deviceText(leefVersion, *this);
    // A type outside the enum gives an empty text here, whereas formatTypeToString names it
    // "VELUN".
    default:
      return {};
  }
}

// The fields are written whatever the type is, so two SYSLOG descriptors that differ only in
// leefVersion read as different. A new field that changes the rendered bytes must be added here
// unless toString carries it.
std::string OutputFormat::renderingIdentity() const {
  std::string out;
  appendField(out, "type", std::to_string(type));
  // The resolved text is used instead of the kind, so a custom "," and kind 1 read alike.
  appendField(out, "delimiter", delimiterView());
  appendField(out, "tagTerminator", syslogTagTerminator ? "1" : "0");
  appendField(out, "checksum", checksum ? "1" : "0");
  appendField(out, "facility", std::to_string(syslogFacility));
  appendField(out, "vendor", deviceVendor);
  appendField(out, "product", deviceProduct);
  appendField(out, "version", deviceVersion);
  appendField(out, "velunVersion", std::to_string(velunVersion));
  appendField(out, "syslogVersion", syslogVersion);
  appendField(out, "cefVersion", cefVersion);
  appendField(out, "leefVersion", leefVersion);
  return out;
}

std::string formatTypeToString(std::int32_t type) {
  switch (type) {
    case OutputFormat::SYSLOG: return "SYSLOG";
    case OutputFormat::SYSLOG_ALT: return "SYSLOG_ALT";
    case OutputFormat::CEF: return "CEF";
    case OutputFormat::LEEF: return "LEEF";
    case OutputFormat::SYSLOG_5424: return "SYSLOG_5424";
    case OutputFormat::VELUN_V2: return "VELUN_V2";
    case OutputFormat::JSON: return "JSON";
    default: return "VELUN";
  }
}

std::int32_t formatTypeFromString(const std::string& name) {
  static const std::pair<const char*, std::int32_t> order[] = {
      {"VELUN", OutputFormat::VELUN}, {"VELUN_V2", OutputFormat::VELUN_V2},   {"SYSLOG", OutputFormat::SYSLOG},
      {"SYSLOG_ALT", OutputFormat::SYSLOG_ALT}, {"CEF", OutputFormat::CEF}, {"LEEF", OutputFormat::LEEF},
      {"SYSLOG_5424", OutputFormat::SYSLOG_5424}, {"JSON", OutputFormat::JSON}};
  for (const auto& [text, code] : order) {
    // Whole names are compared, so "syslog" gives SYSLOG and not SYSLOG_ALT. The classic locale
    // keeps the program's global locale from changing how case is folded.
    if (boost::algorithm::iequals(name, text, std::locale::classic())) return code;
  }
  throw std::out_of_range("Unknown Format String:" + name);
}

std::int32_t toFormatType(long long value) {
  // The unsigned cast turns a negative value into a huge one, so a single comparison checks both
  // ends: 7 stays 7, while 8 and -1 both become VELUN.
  return static_cast<unsigned long long>(value) <= 7 ? static_cast<std::int32_t>(value) : OutputFormat::VELUN;
}

std::map<std::int32_t, std::string> syslogFacilityNames() { return facilityTable(); }

std::map<std::int32_t, std::string> syslogPriorityNames() {
  return {{0, "Emergency"}, {1, "Alert"},       {2, "Critical"}, {3, "Error"},  {4, "Warning"},
          {5, "Notice"},    {6, "Information"}, {7, "Debug"},    {8, "DYNAMIC"}};
}

}  // namespace Velun
