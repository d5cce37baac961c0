// The configuration document as the console and the management console hand it in: read by the
// document formatter, imported into a store, saved, dumped and copied. Whatever the document,
// nothing may crash, and an import that is taken never holds a name that stands for another.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "fuzz_support.h"
#include "settings/agent/agent_json_config_formatter.h"
#include "settings/store/buffer_source.h"
#include "settings/store/ptree_source.h"
#include "settings/store/schema_key_table.h"
#include "settings/store/settings.h"
#include "settings/validators/settings_schema_validator.h"
#include "settings/store/settings_tree.h"

namespace {

using Velun::Settings;

// A store with a few names of its schema, so that spellings are folded as the agent folds them.
class FuzzSettings : public Settings {
 public:
  FuzzSettings() {
    Velun::SettingsSchemaValidator schema(*this);
    schema.setDefault("Config", "AgentKey", "");
    schema.setDefault("Network", "CheckTime", "600");
    schema.addNumericKeyFamily("Network", "Destination", "Port");
    schema.addKeyFamily("Network", "Destination", "Host");
    schema.addLocalSection("State");
    schema.addLocalConfigKey("HostIP");
  }
};

bool ownName(const std::string& name) {
  if (name.empty()) return false;
  for (const char c : name) {
    if (c == '.' || static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// Every section and key of the tree a name of its own, and no two alike but for letter case.
void checkNames(const boost::property_tree::ptree& tree) {
  std::set<std::string> sections;
  for (const auto& [section, values] : tree) {
    if (!ownName(section) || !sections.insert(Velun::foldedName(section)).second) std::abort();
    std::set<std::string> keys;
    for (const auto& [key, value] : values) {
      if (!ownName(key) || !value.empty() || !keys.insert(Velun::foldedName(key)).second) std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Velun::fuzz::quietLogging();
  FuzzSettings settings;
  Velun::PTreeSource local(boost::property_tree::ptree(), "LR", 1);
  settings.addSource(4, &local, "LR", 0);
  settings.load();
  Velun::AgentJSONConfigFormatter formatter(settings);
  Velun::BufferSource document(formatter);
  document.setText(std::string(reinterpret_cast<const char*>(data), size));
  bool imported = false;
  try {
    imported = settings.importFrom(document, false, true);
  } catch (const std::exception&) {
    return 0;
  }
  if (!imported) return 0;
  settings.save();
  checkNames(local.tree());
  const boost::property_tree::ptree copy = local.tree();
  (void)Velun::ptreeToString(copy, 0);
  settings.load();
  (void)settings.toString();
  return 0;
}
