// Advanced objectives in the settings: one JSON object per objective, checked and normalised on
// the way in, the general term wrapped in stars on the way out.
#include <cstddef>
#include <exception>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "constants/settings_names.h"
#include "eventlog/objectives/audit_entries.h"
#include "eventlog/objectives/core.h"
#include "eventlog/objectives/objective_record.h"
#include "base/logging.h"
#include "settings/agent/criticality_set.h"
#include "settings/store/json_formatter.h"
#include "settings/agent/windows_agent_configuration.h"

namespace {

using Tree = boost::property_tree::ptree;

// The parts of a stored advanced objective, in the order they are examined.
constexpr const char* kAdvObjectiveKeys[] = {"events",     "general_match", "general_match_regex",
                                             "event_id_match", "user_match", "source_match",
                                             "event_type", "log_type",      "criticality"};
// Each key must be present in the stored object, since advFlag throws on a missing path.
constexpr const char* kAdvEventTypeKeys[] = {"SuccessAudit", "FailureAudit", "Information", "Warning",
                                             "Error",        "Critical",     "Verbose",     "ActivityTracing"};
constexpr const char* kAdvLogTypeKeys[] = {"Security",       "System",         "Application", "DirectoryService",
                                           "DNSServer",      "DFSReplication", "LegacyFRS",   "CustomEventLog"};

// The limits on text count bytes, not characters, because they are compared with std::string
// sizes.
constexpr std::size_t kMaxAdvEvents = 150;
constexpr std::size_t kMaxAdvEventsText = 38400;
constexpr std::size_t kMaxAdvGeneralText = 514;
// Applies to the summed text of one list, not to a single entry.
constexpr std::size_t kMaxAdvListText = 256;
// A stored value is read whole only up to this size: far above what the limits above allow.
constexpr std::size_t kMaxAdvObjectiveText = 65536;

// A flag counts as set only as the text "1".
const char* advFlag(const Tree& tree, const std::string& path) { return tree.get<std::string>(path) == "1" ? "1" : "0"; }

// Not derived from std::exception, so the two handlers below stay apart: a limit gives
// ADV_OBJECTIVE_TOO_LONG, a parse error or missing path gives ADV_OBJECTIVE_INVALID.
struct AdvLimitExceeded {};

}  // namespace

// Builds a normalised copy of the stored objective: flags become "0" or "1", empty list entries
// disappear and levels are converted. The output is not cleared first and may be partly filled on
// failure, so it is complete only with ADV_OBJECTIVE_READ.
std::uint16_t Core::ReadAdvObjective(int number, boost::property_tree::ptree& out) {
  using namespace Velun;
  VELUN_LOG("Policy", info) << "Reading AdvObjective Registry [" << number << "]";
  const std::optional<std::string> stored =
      settings_ == nullptr ? std::nullopt
                           : settings_->getOptionalString(SECTION_ADV_OBJECTIVE, SECTION_ADV_OBJECTIVE + std::to_string(number));
  if (!stored) {
    VELUN_LOG("Main", debug) << "Fails to read policy " << number << "."
                             << " Key not found: " << SECTION_ADV_OBJECTIVE << number;
    return ADV_OBJECTIVE_MISSING;
  }
  if (stored->empty()) {
    VELUN_LOG("Main", error) << "The policy " << number << " has empty value; it is left out.";
    return ADV_OBJECTIVE_EMPTY;
  }
  const auto refuse = [number](std::uint16_t result) {
    VELUN_LOG("Main", error) << "Invalid format of audit policy " << number << "; it is left out.";
    return result;
  };
  // Checked before parsing, so an oversized value costs no tree.
  if (stored->size() > kMaxAdvObjectiveText) return refuse(ADV_OBJECTIVE_TOO_LONG);
  try {
    Tree in;
    std::istringstream stream(*stored);
    // The objective, its parts and the lists inside them: three levels.
    JSONFormatter(3).read(in, stream);
    // Tells a missing part from a damaged one: without "log_type" the result is
    // ADV_OBJECTIVE_KEY_MISSING, while a "log_type" that lacks "System" throws later and gives
    // ADV_OBJECTIVE_INVALID.
    for (const char* key : kAdvObjectiveKeys) {
      if (in.find(key) == in.not_found()) return refuse(ADV_OBJECTIVE_KEY_MISSING);
    }
    // Copied part by part, so the parts before a failing one are already in the output.
    Tree events;
    std::size_t eventsText = 0;
    for (const auto& child : in.get_child("events")) {
      const std::string& name = child.second.data();
      // Skipped before counting, so empty names use up neither limit.
      if (name.empty()) continue;
      eventsText += name.size();
      // Tested before the push: the 150th name still fits and the 151st is refused. A total of
      // exactly 38400 bytes passes.
      if (events.size() >= kMaxAdvEvents || eventsText > kMaxAdvEventsText) throw AdvLimitExceeded();
      // A property tree represents a JSON array as children with empty keys.
      events.push_back({"", Tree(name)});
    }
    out.put_child("events", events);

    const std::string general = in.get<std::string>("general_match.data");
    // Measured before the wildcards are stripped, so stars in the stored term count towards the
    // limit.
    if (general.size() > kMaxAdvGeneralText) throw AdvLimitExceeded();
    out.put("general_match.data", StripWildcards(general));
    out.put("general_match.exclude", advFlag(in, "general_match.exclude"));
    out.put("general_match_regex", advFlag(in, "general_match_regex"));

    for (const char* list : {"event_id_match", "user_match", "source_match"}) {
      Tree data;
      // Declared inside the loop so that the three lists do not share one allowance.
      std::size_t text = 0;
      for (const auto& child : in.get_child(std::string(list) + ".data")) {
        const std::string& value = child.second.data();
        if (value.empty()) continue;
        text += value.size();
        if (text > kMaxAdvListText) throw AdvLimitExceeded();
        data.push_back({"", Tree(value)});
      }
      out.put_child(std::string(list) + ".data", data);
      out.put(std::string(list) + ".exclude", advFlag(in, std::string(list) + ".exclude"));
    }
    for (const char* key : kAdvEventTypeKeys) out.put(std::string("event_type.") + key, advFlag(in, std::string("event_type.") + key));
    for (const char* key : kAdvLogTypeKeys) out.put(std::string("log_type.") + key, advFlag(in, std::string("log_type.") + key));

    const std::string velun = in.get<std::string>("criticality.velun_alert_level");
    // The converted level goes to the output only; the syslog, CEF and LEEF conversions below
    // receive the text as it was stored.
    const std::string velunLevel = toVelunCriticality(velun);
    const std::string syslog = toSyslogCriticality(in.get<std::string>("criticality.syslog3164_alert_level"), velun, "8");
    out.put("criticality.velun_alert_level", velunLevel);
    out.put("criticality.syslog3164_alert_level", syslog);
    // The stored syslog3164 level decides the three syslog levels; stored values under the other
    // two syslog keys are not looked at.
    out.put("criticality.syslogAlt_alert_level", syslog);
    out.put("criticality.syslog5424_alert_level", syslog);
    out.put("criticality.cef_alert_level", toCefCriticality(in.get<std::string>("criticality.cef_alert_level"), velun));
    out.put("criticality.leef_alert_level", toLeefCriticality(in.get<std::string>("criticality.leef_alert_level"), velun));
    // Written as "0" whatever the stored object holds, so the reserve keys need not be present in
    // it.
    for (const char* reserve : {"reserve1", "reserve2", "reserve3", "reserve4"})
      out.put(std::string("criticality.") + reserve, "0");
  } catch (const AdvLimitExceeded&) {
    return refuse(ADV_OBJECTIVE_TOO_LONG);
  } catch (const std::exception&) {
    return refuse(ADV_OBJECTIVE_INVALID);
  }
  return ADV_OBJECTIVE_READ;
}

void Core::WriteAdvObjective(int number, const boost::property_tree::ptree& objective) {
  using namespace Velun;
  VELUN_LOG("Policy", info) << "Writing AdvObjective Registry [" << number << "]";
  // The stars go into a copy, so the caller's tree keeps the bare term that ReadAdvObjective
  // produces.
  Tree copy = objective;
  // Throws if the objective has no general term. Nothing here catches that, so it reaches the
  // caller before the settings are touched.
  copy.put("general_match.data", WrapWildcards(objective.get<std::string>("general_match.data")));
  std::ostringstream text;
  JSONFormatter().write(copy, text);
  // Without settings the call ends quietly, and nothing is stored.
  if (settings_ == nullptr) return;
  settings_->setString(SECTION_ADV_OBJECTIVE, SECTION_ADV_OBJECTIVE + std::to_string(number), text.str());
  settings_->saveChanges();
}
