/*
 * Converts between section and key pairs, dotted paths and property trees, and walks, merges,
 * prunes and prints those trees. The walk hands out each leaf under its dotted path, which the
 * overlay uses to put it into another tree. The dump keeps the names on its way down as a stack
 * instead, so that a leaf can be tested as a section and key before its text is printed.
 */
#include "settings/store/settings_tree.h"

#include <algorithm>
#include <iterator>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/store/key_material.h"
#include "settings/store/schema_key_table.h"

namespace Velun {

namespace pt = boost::property_tree;

// An empty section gives the bare key without a dot, so splitting that path again yields the key
// as the section.
std::string makeSettingsPath(const std::string& section, const std::string& key) {
  if (section.empty()) return key;
  std::string path;
  path.reserve(section.size() + 1 + key.size());
  path.append(section).append(1, '.').append(key);
  return path;
}

namespace {

void visitLeaves(const pt::ptree& node, std::string& path,
                 const std::function<void(const std::string&, const std::string&)>& visit) {
  for (const auto& [name, child] : node) {
    // One buffer serves the whole walk: each child appends its name and is cut back to the mark
    // afterwards, so a visitor that keeps the path must copy it.
    const std::size_t mark = path.size();
    if (!path.empty()) path.push_back('.');
    path.append(name);
    // A child without children counts as a leaf, even an empty section; text on a node that has
    // children is not reported.
    if (child.empty()) {
      visit(path, child.data());
    } else {
      visitLeaves(child, path, visit);
    }
    path.resize(mark);
  }
}

}  // namespace

void forEachLeaf(const pt::ptree& tree,
                 const std::function<void(const std::string& path, const std::string& value)>& visit) {
  std::string path;
  visitLeaves(tree, path, visit);
}

void overlayLeaves(pt::ptree& target, const pt::ptree& source) {
  forEachLeaf(source, [&target](const std::string& path, const std::string& value) {
    // Overwrites the value at that path or creates it, so the target keeps the leaves the source
    // lacks.
    target.put(settingsPath(path), value);
  });
}

void sortTreeChildren(pt::ptree& tree) {
  tree.sort([](const pt::ptree::value_type& a, const pt::ptree::value_type& b) { return a.first < b.first; });
  for (auto& child : tree) sortTreeChildren(child.second);
}

SectionKey splitSettingsPath(const std::string& path) {
  const auto first = path.find('.');
  if (first == std::string::npos) return {path, ""};
  const auto second = path.find('.', first + 1);
  // Only the first two parts survive: "A.b.c" has dots at 1 and 3, which gives "A" and, with
  // length 3 - 1 - 1, "b".
  return {path.substr(0, first), path.substr(first + 1, second == std::string::npos ? second : second - first - 1)};
}

bool isSecretSettingName(const std::string& section, const std::string& key) {
  if (section == SECTION_CONFIG && key == KEY_AGENT_KEY) return true;
  if (section == SECTION_REMOTE && key == KEY_ACCESS_KEY_AUTH) return true;
  // The console's token for this agent opens its console session as a password would.
  if (section == SECTION_STATE && key == KEY_VDEX_TOKEN) return true;
  if (section == SECTION_KEY_MATERIAL) return true;
  return key.size() >= KEY_AUTH_KEY.size() &&
         key.compare(key.size() - KEY_AUTH_KEY.size(), KEY_AUTH_KEY.size(), KEY_AUTH_KEY) == 0;
}

std::string loggedSettingValue(const std::string& section, const std::string& key, const std::string& value) {
  constexpr std::size_t limit = 256;
  if (isSecretSettingName(section, key)) return MASKED_VALUE;
  if (value.size() <= limit) return value;
  // The cut steps back to the start of a UTF-8 character the limit would split: one filling bytes
  // 255 to 257 moves it from 256 to 255 and is dropped whole.
  std::size_t cut = limit;
  while (cut > 0 && (static_cast<unsigned char>(value[cut]) & 0xC0) == 0x80) --cut;
  return value.substr(0, cut) + "...";
}

namespace {

std::string indent(int depth) { return std::string(static_cast<std::size_t>(depth) * 2, ' '); }

void dumpNode(const pt::ptree& node, int depth, std::vector<const std::string*>& names, const SecretTest& secret,
              std::string& out) {
  if (node.empty()) {
    if (depth == 0) {
      out += "{ <empty ptree> }\n";
      return;
    }
    // The names are the path from the starting node, so the test is asked only for a leaf exactly
    // two levels below it; an empty test masks nothing.
    const bool masked = secret && names.size() == 2 && secret(*names[0], *names[1]);
    out += indent(depth) + "\"" + (masked ? std::string(MASKED_VALUE) : node.data()) + "\"";
    return;
  }
  if (depth > 0) out += "\n";
  // A node whose children are all unnamed prints as a list; in a mixed node the unnamed ones are
  // skipped.
  const bool list = std::all_of(node.begin(), node.end(), [](const auto& child) { return child.first.empty(); });
  std::size_t index = 0;
  const std::size_t count = node.size();
  if (list) {
    out += indent(depth) + "[\n";
    for (const auto& child : node) {
      names.push_back(&child.first);
      dumpNode(child.second, depth + 1, names, secret, out);
      names.pop_back();
      if (++index < count) out += ",";
      out += "\n";
    }
    out += indent(depth) + "]";
  } else {
    out += indent(depth) + "{\n";
    for (const auto& child : node) {
      ++index;
      if (child.first.empty()) continue;
      out += indent(depth + 1) + "\"" + child.first + "\": ";
      names.push_back(&child.first);
      dumpNode(child.second, depth + 1, names, secret, out);
      names.pop_back();
      if (index < count) out += ",";
      out += "\n";
    }
    out += indent(depth) + "}";
  }
  if (depth == 0) out += "\n";
}

}  // namespace

std::string ptreeToString(const pt::ptree& tree, int depth) {
  return ptreeToString(tree, depth, isSecretSettingName);
}

std::string ptreeToString(const pt::ptree& tree, int depth, const SecretTest& secret) {
  std::string out;
  std::vector<const std::string*> names;
  dumpNode(tree, depth, names, secret, out);
  return out;
}

void erasePtreeSections(pt::ptree& tree, const std::vector<std::string>& sections) {
  // The registry keeps names without regard to case: "state" is the section "State".
  for (const auto& name : sections) {
    const std::string folded = foldedName(name);
    for (auto child = tree.begin(); child != tree.end();) {
      // Erasing returns the next child, so the walk never touches a removed one, and repeated
      // sections all go.
      child = foldedName(child->first) == folded ? tree.erase(child) : std::next(child);
    }
  }
}

void erasePtreeKeys(pt::ptree& tree, const std::vector<SectionKey>& keys) {
  for (const auto& [section, key] : keys) {
    const std::string foldedSection = foldedName(section);
    const std::string foldedKey = foldedName(key);
    // Every section of that name loses the key: a document may repeat a section.
    for (auto& [name, values] : tree) {
      if (foldedName(name) != foldedSection) continue;
      for (auto child = values.begin(); child != values.end();) {
        // A section emptied here stays in the tree.
        child = foldedName(child->first) == foldedKey ? values.erase(child) : std::next(child);
      }
    }
  }
}

}  // namespace Velun
