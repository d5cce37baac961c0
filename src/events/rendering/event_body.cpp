// The JSON bodies of the VELUN_V2 and JSON formats and the normalisation of repeated names.
#include <memory>
#include <string>
#include <unordered_set>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "events/rendering/event.h"
#include "events/rendering/json_body.h"
#include "events/rendering/json_text.h"

namespace Velun {

using boost::property_tree::ptree;

namespace {

// What every body gets after the event's own members, in this order: the times of a VELUN_V2
// body, then the source identifier. For a property tree and a JSON body alike.
template <typename Body>
void putEventBodyTail(Body& body, Event::TimePoint timestamp, bool useUTC, bool withTimes, const std::string* sourceId) {
  if (withTimes) {
    std::string utc;
    appendIsoTimestamp(utc, toCivilTime(timestamp, true));
    body.put("Event.System.TimeCreated.SystemTime", utc);
    if (!useUTC) {
      std::string local;
      appendIsoTimestamp(local, toCivilTime(timestamp, false));
      if (!local.empty()) body.put("Event.System.TimeCreated.LocalTime", local);
    }
  }
  if (sourceId != nullptr) body.put("Event.Data.EventSourceId", *sourceId);
}

}  // namespace

bool Event::fillBody(JsonBody&) const { return false; }

void Event::buildBody(std::string& body, bool withTimes) {
  // Built into a local text first: a body the writer refuses leaves nothing stored.
  std::string text;
  text.reserve(1024);
  const std::string* sourceId = eventSourceId_.get();
  JsonBody direct;
  if (fillBody(direct)) {
    putEventBodyTail(direct, timestamp_, useUTC_, withTimes, sourceId);
    direct.write(text);
  } else {
    ptree tree;
    fillTree(tree);
    putEventBodyTail(tree, timestamp_, useUTC_, withTimes, sourceId);
    writeCompactJson(tree, text);
  }
  // Stored as it goes on the line: the writer escapes every TAB, CR and LF inside names and
  // values, so its closing line end is the only one, and it becomes a space once, here.
  text.back() = ' ';
  body = std::move(text);
}

Event::Bodies& Event::bodies() {
  if (!bodies_) bodies_ = std::make_unique<Bodies>();
  return *bodies_;
}

void Event::writeV2Body(std::string& out) {
  std::string& body = bodies().v2;
  if (body.empty()) buildBody(body, true);
  out += body;
}

void Event::writeJsonBody(std::string& out) {
  std::string& body = bodies().json;
  if (body.empty()) buildBody(body, false);
  out += body;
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
