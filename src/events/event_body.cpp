// The JSON bodies of the VELUN_V2 and JSON formats and the normalisation of repeated names.
#include <unordered_set>

#include <boost/property_tree/ptree.hpp>

#include "events/event.h"
#include "events/json_text.h"

namespace Velun {

using boost::property_tree::ptree;

void Event::buildBody(std::string& body, bool withTimes) {
  ptree tree;
  fillTree(tree);
  if (withTimes) {
    std::string utc;
    appendIsoTimestamp(utc, toCivilTime(timestamp_, true));
    tree.put("Event.System.TimeCreated.SystemTime", utc);
    if (!useUTC_) {
      std::string local;
      appendIsoTimestamp(local, toCivilTime(timestamp_, false));
      if (!local.empty()) tree.put("Event.System.TimeCreated.LocalTime", local);
    }
  }
  if (hasEventSourceId_) tree.put("Event.Data.EventSourceId", eventSourceId_);
  // Built into a local text first: a tree the writer refuses leaves nothing stored.
  std::string text;
  text.reserve(1024);
  writeCompactJson(tree, text);
  // Stored as it goes on the line: the writer escapes every TAB, CR and LF inside names and
  // values, so its closing line end is the only one, and it becomes a space once, here.
  text.back() = ' ';
  body = std::move(text);
}

void Event::writeV2Body(std::string& out) {
  if (cachedV2Body_.empty()) buildBody(cachedV2Body_, true);
  out += cachedV2Body_;
}

void Event::writeJsonBody(std::string& out) {
  if (cachedJsonBody_.empty()) buildBody(cachedJsonBody_, false);
  out += cachedJsonBody_;
}

void Event::normaliseTree(ptree& tree) {
  // Distinct names in their first order, so that the arrays are appended in a stable order.
  std::vector<std::string> names;
  std::unordered_set<std::string> seen;
  for (const auto& child : tree) {
    if (seen.insert(child.first).second) names.push_back(child.first);
  }
  for (const auto& name : names) {
    const auto count = tree.count(name);
    if (count == 1) {
      normaliseTree(tree.find(name)->second);
      continue;
    }
    ptree array;
    bool first = true;
    bool withChildren = false;
    for (auto& child : tree) {
      if (child.first != name) continue;
      if (first) {
        withChildren = !child.second.empty();
        first = false;
      }
      if (withChildren) {
        if (!child.second.empty()) normaliseTree(child.second);
        array.push_back(ptree::value_type(std::string(), child.second));
      } else {
        array.push_back(ptree::value_type(std::string(), ptree(child.second.data())));
      }
    }
    tree.erase(name);
    tree.push_back(ptree::value_type(name, std::move(array)));
  }
}

}  // namespace Velun
