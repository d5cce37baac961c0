/*
 * Pins the registry root lookup and the word lists of the audit policy. Lookups go through
 * registryRootName(), which answers an unknown root with an empty string; the lists are compared
 * whole.
 */
#include "constants/eventlog_names.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace Velun {
namespace {

// The short names are matched by case and in full, so "machine" and the long name
// HKEY_LOCAL_MACHINE both give "".
TEST(EventLogNames, RegistryRootsAreLookedUpExactly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"MACHINE", "HKEY_LOCAL_MACHINE"},   {"CLASSES_ROOT", "HKEY_CLASSES_ROOT"},
      {"CURRENT_USER", "HKEY_CURRENT_USER"}, {"USERS", "HKEY_USERS"},
      {"CONFIG", "HKEY_CURRENT_CONFIG"},   {"machine", ""},
      {"HKEY_LOCAL_MACHINE", ""},          {"HKLM", ""},
      {"", ""},
  };
  for (const auto& [root, expected] : cases) EXPECT_EQ(registryRootName(root), expected) << root;
  EXPECT_EQ(MAP_REGISTRY_ROOTS.size(), 5u);
}

// Vector equality also compares positions, so reordering a list fails here.
TEST(EventLogNames, PolicyVocabularyInItsOrder) {
  EXPECT_EQ(TEXT_POLICY_OBJECT_TYPES, (std::vector<std::string>{"File", "Folder", "Registry"}));
  EXPECT_EQ(TEXT_POLICY_EVENT_TYPES, (std::vector<std::string>{"Success", "Fail", "Both"}));
  EXPECT_EQ(TEXT_POLICY_SEARCH_TYPES, (std::vector<std::string>{"Include", "Exclude"}));
}

}  // namespace
}  // namespace Velun
