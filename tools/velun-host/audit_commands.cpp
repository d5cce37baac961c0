// velun-host audit: the machine's audit policy, classic and advanced, as one state.
#include <array>
#include <ostream>

#include "command.h"
#include "win/lsa.h"
#include "win/sim/security/audit_catalog.h"
#include "win/sim/host/guid_text.h"
#include "win/sim/security/audit_store.h"

namespace Velun::HostTool::AuditCommands {

namespace {

// Shows and changes the audit policy held by the simulated host, both the nine classic categories
// and the advanced subcategories. run checks the command and its argument count together, then the
// helpers turn words, names, indexes and GUIDs into the numbers the win::sim functions take. Text
// that a helper does not recognise becomes a UsageError before anything is written. Settings are
// bit sets in which 1 stands for success and 2 for failure.
constexpr std::string_view kUsage =
    "Usage: velun-host audit <command> [arguments]\n"
    "  show     the classic policy (auditing mode, then per category: index, name, option)\n"
    "           and every advanced subcategory (category, subcategory, setting), tab-separated\n"
    "  set SUBCATEGORY none|success|failure|both\n"
    "           set one subcategory (its name, such as \"File System\", or its GUID)\n"
    "  classic CATEGORY OPTION\n"
    "           write one classic category (index 0-8 or name) as the LSA does: OPTION 1\n"
    "           success, 2 failure, 3 both are added to what is set; 4 switches auditing off;\n"
    "           4 with 1, 2 or 3 (5-7) starts a new set\n"
    "  mode on|off\n"
    "           the classic auditing mode\n";

// The position in this table is the category index. show pairs it with classic.options and
// classicCategory returns it, so the order must stay that of the policy's options.
constexpr const char* kClassicNames[] = {"System",      "Logon",          "ObjectAccess",
                                         "PrivilegeUse", "DetailedTracking", "PolicyChange",
                                         "AccountManagement", "DirectoryServiceAccess", "AccountLogon"};

std::string settingWord(win::ULONG setting) {
  // Just the two outcome bits count here; a value of 4 has neither set and reads as "No Auditing".
  switch (setting & 3u) {
    case 1:
      return "Success";
    case 2:
      return "Failure";
    case 3:
      return "Success and Failure";
    default:
      return "No Auditing";
  }
}

std::string classicWord(win::ULONG option) {
  // The classic policy tells 0, nothing defined, from the explicit none value. Both have to be
  // caught here, since settingWord would give the same words for them.
  if (option == 0) return "Not Defined";
  if (option == win::POLICY_AUDIT_EVENT_NONE) return "No Auditing";
  return settingWord(option);
}

int show(std::ostream& out) {
  const win::sim::ClassicAuditPolicy classic = win::sim::classicAuditPolicy();
  out << "AuditingMode\t" << (classic.auditingMode ? "on" : "off") << "\n";
  for (std::size_t i = 0; i < classic.options.size(); ++i)
    out << i << "\t" << kClassicNames[i] << "\t" << classicWord(classic.options[i]) << "\n";
  const auto& subs = win::sim::auditSubcategories();
  std::vector<std::size_t> all(subs.size());
  // Asks for the whole catalog in one call. all[i] equals i, so settings[i] belongs to subs[i] in
  // the loop below.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = i;
  const std::vector<win::ULONG> settings = win::sim::subcategorySettings(all);
  for (std::size_t i = 0; i < subs.size(); ++i) {
    out << win::sim::auditCategories()[static_cast<std::size_t>(subs[i].category)].name << "\t" << subs[i].name
        << "\t" << settingWord(settings[i]) << "\n";
  }
  return kExitOk;
}

std::size_t subcategory(const std::string& text) {
  // The GUID form is tried first. Text that parses as a GUID but is not in the catalog still goes
  // through the name lookup before it is refused.
  if (const auto guid = win::sim::guidFromText(text)) {
    if (const auto index = win::sim::auditSubcategoryByGuid(*guid)) return *index;
  }
  if (const auto index = win::sim::auditSubcategoryByName(text)) return *index;
  throw UsageError("no such subcategory: '" + text + "'");
}

win::ULONG settingOf(const std::string& word) {
  // "none" is the empty bit set, 0, and not POLICY_AUDIT_EVENT_NONE.
  if (word == "none") return 0;
  if (word == "success") return win::POLICY_AUDIT_EVENT_SUCCESS;
  if (word == "failure") return win::POLICY_AUDIT_EVENT_FAILURE;
  if (word == "both") return win::POLICY_AUDIT_EVENT_SUCCESS | win::POLICY_AUDIT_EVENT_FAILURE;
  throw UsageError("not a setting: '" + word + "' (none, success, failure, both)");
}

std::size_t classicCategory(const std::string& text) {
  for (std::size_t i = 0; i < std::size(kClassicNames); ++i) {
    // A name must match exactly, including case, and an index must be written as to_string writes
    // it: "2" and "ObjectAccess" both give 2, but "02" is refused.
    if (text == kClassicNames[i] || text == std::to_string(i)) return i;
  }
  throw UsageError("no such category: '" + text + "'");
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream&) {
  if (args.empty()) throw UsageError("a command is missing");
  const std::string& command = args[0];
  if (command == "show" && args.size() == 1) return show(out);
  if (command == "set" && args.size() == 3) {
    win::sim::writeSubcategorySettings({{subcategory(args[1]), settingOf(args[2])}});
    return kExitOk;
  }
  if (command == "classic" && args.size() == 3) {
    const std::size_t category = classicCategory(args[1]);
    const auto option = static_cast<win::ULONG>(parseNumber(args[2], 7, "option"));
    // The other eight categories stay 0 in the request. "classic ObjectAccess 3" therefore sends 3
    // at index 2 and zeros elsewhere.
    std::array<win::ULONG, 9> requested{};
    requested[category] = option;
    // The present auditing mode is read and passed back, so changing a category leaves the mode as
    // it was. The last argument is true when subcategorySettingsOverride() returns false.
    win::sim::writeClassicAuditPolicy(win::sim::classicAuditPolicy().auditingMode, requested,
                                      !win::sim::subcategorySettingsOverride());
    return kExitOk;
  }
  if (command == "mode" && args.size() == 2 && (args[1] == "on" || args[1] == "off")) {
    // The option list is passed empty, so the request carries the new mode and no category
    // options.
    win::sim::writeClassicAuditPolicy(args[1] == "on", {}, false);
    return kExitOk;
  }
  throw UsageError("unknown command or wrong arguments: '" + command + "'");
}

const CommandGroup kGroup{"audit", "show and set the audit policy (classic and advanced)", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::AuditCommands
