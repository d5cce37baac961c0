// The names the settings schema registered: every key with a default, the keys that hold numbers
// and the numbered families (prefix + N + suffix). The registry keeps names without regard to
// case, so the sources and the import read the schema's own spelling of a name from here.
// Filled while the store is built and only read afterwards; the sources and the copies of the
// store share it.
#pragma once

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace Velun {

class SchemaKeyTable {
 public:
  void add(const std::string& section, const std::string& key, bool numeric);
  void addFamily(const std::string& section, const std::string& prefix, const std::string& suffix, bool numeric);

  bool isNumeric(const std::string& section, const std::string& key) const;
  // The schema's spelling of the section (empty key) or of the key of that section, when the
  // name differs from a registered one at most in letter case; empty when it knows no such name.
  std::string spelling(const std::string& section, const std::string& key) const;

 private:
  struct Family {
    std::string section;
    std::string prefix;
    std::string suffix;
    bool numeric;
  };
  // Whether the key is prefix + digits + suffix, with the letters compared as given.
  static bool inFamily(const Family& family, const std::string& key, bool ignoreCase);

  std::set<std::pair<std::string, std::string>> numeric_;
  // Folded section to its spelling; folded section and key to the key's spelling.
  std::map<std::string, std::string> sections_;
  std::map<std::pair<std::string, std::string>, std::string> keys_;
  std::vector<Family> families_;
};

// The name in lower case (ASCII letters), as the registry compares names.
std::string foldedName(const std::string& name);

}  // namespace Velun
