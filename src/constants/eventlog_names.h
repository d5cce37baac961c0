// Names of the Windows side of the agent: event-log and audit switches, the reading-position
// section, the access-policy vocabulary and registry root names, the audit pages' action names
// and the product title.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

namespace Velun {

// Access-policy vocabulary; readers compare exactly and some take members by position.
inline const std::vector<std::string> TEXT_POLICY_OBJECT_TYPES = {"File", "Folder", "Registry"};
inline const std::vector<std::string> TEXT_POLICY_EVENT_TYPES = {"Success", "Fail", "Both"};
inline const std::vector<std::string> TEXT_POLICY_SEARCH_TYPES = {"Include", "Exclude"};

// Root names of the security interfaces -> registry root names; see registryRootName.
inline const std::unordered_map<std::string, std::string> MAP_REGISTRY_ROOTS = {
    {"CLASSES_ROOT", "HKEY_CLASSES_ROOT"}, {"CURRENT_USER", "HKEY_CURRENT_USER"},
    {"MACHINE", "HKEY_LOCAL_MACHINE"},     {"USERS", "HKEY_USERS"},
    {"CONFIG", "HKEY_CURRENT_CONFIG"}};

// The registry root name for an exact key of MAP_REGISTRY_ROOTS, else the empty text.
const std::string& registryRootName(const std::string& securityRootName);

inline const std::string TEXT_PRODUCT_TITLE = "Velun Audit Edition for Windows";

// Section "Config" (defaults: FileAudit 1, the others 0).
inline const std::string KEY_CLEAR_TABS = "ClearTabs";
inline const std::string KEY_CRIT_AUDIT = "CritAudit";
inline const std::string KEY_ENABLE_USB = "EnableUSB";
inline const std::string KEY_FILE_AUDIT = "FileAudit";
inline const std::string KEY_ADVANCED_AUDIT = "AdvancedAudit";
inline const std::string KEY_LEAVE_RETENTION = "LeaveRetention";
inline const std::string KEY_ENABLE_EVENT_XML = "EnableEventXML";
inline const std::string KEY_LUMBRA_IMPORT = "LumbraImport";
inline const std::string KEY_LUMBRA_IMPORT_COMPLETE = "LumbraImportComplete";
// Section "Network" (defaults: CacheSizeSet 0, CacheSizeEventLog 5 MB, TruncateList empty).
inline const std::string KEY_CACHE_SIZE_SET = "CacheSizeSet";
inline const std::string KEY_CACHE_SIZE_EVENT_LOG = "CacheSizeEventLog";
inline const std::string KEY_TRUNCATE_LIST = "TruncateList";
inline const std::string TEXT_DEFAULT_TRUNCATE_LIST = "";
// Section "State" (defaults: OrgAuditOption 1, AuditOptChangedByAgent 0).
inline const std::string KEY_ORG_AUDIT_OPTION = "OrgAuditOption";
inline const std::string KEY_AUDIT_OPT_CHANGED_BY_AGENT = "AuditOptChangedByAgent";

// The local key's section of reading positions and status values (local source only).
inline const std::string SECTION_STATUS = "Status";

// Button labels of the audit-policy pages, compared exactly with the posted text.
inline const std::string TEXT_ACTION_ADD_FAM_POLICY = "Add FAM Policy";
inline const std::string TEXT_ACTION_ADD_RAM_POLICY = "Add RAM Policy";
inline const std::string TEXT_ACTION_MODIFY_FAM = "Modify FAM";
inline const std::string TEXT_ACTION_MODIFY_RAM = "Modify RAM";
inline const std::string TEXT_ACTION_DELETE_FAM = "Delete FAM";
inline const std::string TEXT_ACTION_DELETE_RAM = "Delete RAM";
inline const std::string TEXT_PLACEHOLDER_REMOVE_FRAM = "RemoveFRAM";
inline const std::string TEXT_PLACEHOLDER_EDIT_FRAM = "EditFRAM";
inline const std::string TEXT_ACTION_ADD_ADVANCED_POLICY = "Add Advanced Policy";
inline const std::string TEXT_ACTION_ADD_AUDIT_POLICY = "Add Audit Policy";

}  // namespace Velun
