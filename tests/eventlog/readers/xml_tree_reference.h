// The property tree of a record's XML built step by step on property trees, as the record's body
// was first built: the XML read with the property tree's XML reader, the System members and the
// data items copied into place, text beside members moved into "Data", repeated names normalised,
// the event-log counter put last. The tests compare the body the agent builds in one pass with
// the JSON written from this tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>

#include <boost/property_tree/ptree.hpp>
#include <boost/property_tree/xml_parser.hpp>

#include "eventlog/readers/xml_event_body.h"
#include "events/rendering/event.h"
#include "events/rendering/event_time.h"

namespace Velun::test {

namespace xmlreference {

using boost::property_tree::ptree;

inline bool isMarkup(const std::string& name) { return name == "<xmlattr>" || name == "<xmlcomment>"; }

// Attributes other than Name become members, comments go, text beside members moves into "Data".
inline void cleanUp(ptree& node) {
  if (node.empty()) return;
  if (const auto attributes = node.get_child_optional("<xmlattr>")) {
    const ptree copy = *attributes;
    node.erase("<xmlattr>");
    for (const auto& [name, value] : copy) {
      if (name != "Name") node.push_back(ptree::value_type(name, ptree(value.data())));
    }
  }
  node.erase("<xmlcomment>");
  for (auto& child : node) cleanUp(child.second);
  if (!node.empty() && !node.data().empty()) {
    node.push_back(ptree::value_type("Data", ptree(node.data())));
    node.data().clear();
  }
}

inline ptree data(const ptree& root) {
  ptree data;
  if (const auto eventData = root.get_child_optional("Event.EventData")) {
    if (const auto attributes = eventData->get_child_optional("<xmlattr>")) {
      data.push_back(ptree::value_type(std::string(), *attributes));
    }
    for (const auto& [name, child] : *eventData) {
      if (isMarkup(name)) continue;
      const std::string key = child.get_optional<std::string>("<xmlattr>.Name").value_or(name);
      if (child.empty()) {
        data.push_back(ptree::value_type(key, ptree(child.data())));
      } else {
        ptree cleaned = child;
        cleanUp(cleaned);
        data.push_back(ptree::value_type(key, std::move(cleaned)));
      }
    }
  } else if (const auto userData = root.get_child_optional("Event.UserData")) {
    for (const auto& [name, child] : *userData) {
      if (isMarkup(name)) continue;
      ptree cleaned = child;
      if (const auto attributes = cleaned.get_child_optional("<xmlattr>")) {
        data.push_back(ptree::value_type(name, *attributes));
        cleaned.erase("<xmlattr>");
      }
      cleanUp(cleaned);
      data.push_back(ptree::value_type(name, std::move(cleaned)));
    }
  }
  Event::normaliseTree(data);
  return data;
}

// The local time of a SystemTime read with the C library's scanner.
inline std::string localTime(const std::string& text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0, consumed = 0;
  long micro = 0;
  if (text.size() == 10) {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &year, &month, &day, &consumed) != 3 || consumed != 10) return {};
  } else {
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d%n", &year, &month, &day, &hour, &minute, &second,
                    &consumed) != 6 ||
        consumed != 19) {
      return {};
    }
    std::size_t at = 19;
    if (at < text.size() && text[at] == '.') {
      long scale = 100000;
      for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
        micro += (text[at] - '0') * scale;
        scale /= 10;
      }
    }
    if (at < text.size() && text[at] == 'Z') ++at;
    if (at != text.size()) return {};
  }
  using namespace std::chrono;
  const year_month_day date{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                            std::chrono::day{static_cast<unsigned>(day)}};
  if (year < 0 || !date.ok() || hour > 23 || minute > 59 || second > 60) return {};
  const timing::TimePoint instant(sys_days(date).time_since_epoch() + hours(hour) + minutes(minute) + seconds(second) +
                                  microseconds(micro));
  std::string out;
  appendIsoTimestamp(out, toCivilTime(instant, false));
  return out;
}

}  // namespace xmlreference

// The record's tree; an empty tree for XML that does not parse or lacks what the tree needs.
inline boost::property_tree::ptree xmlReferenceTree(const std::string& xml, bool useUTC, std::uint32_t eventLogCounter) {
  using xmlreference::ptree;
  try {
    if (eventXmlDepth(xml) > kMaxEventXmlDepth) return {};
    ptree root;
    std::istringstream stream(xml);
    boost::property_tree::read_xml(stream, root);
    ptree event;
    if (const auto attributes = root.get_child("Event").get_child_optional("<xmlattr>")) {
      for (const auto& [name, value] : *attributes) event.push_back(ptree::value_type(name, ptree(value.data())));
    }
    ptree system;
    for (const auto& [name, child] : root.get_child("Event.System")) {
      if (xmlreference::isMarkup(name)) continue;
      if (const auto attributes = child.get_child_optional("<xmlattr>")) {
        ptree members;
        for (const auto& [attribute, value] : *attributes) {
          members.push_back(ptree::value_type(attribute, ptree(value.data())));
        }
        if (!child.data().empty()) members.push_back(ptree::value_type(name, ptree(child.data())));
        system.push_back(ptree::value_type(name, std::move(members)));
      } else if (!child.data().empty()) {
        system.push_back(ptree::value_type(name, ptree(child.data())));
      }
    }
    if (!useUTC) {
      ptree& created = system.get_child("TimeCreated");
      const std::string local = xmlreference::localTime(created.get<std::string>("SystemTime"));
      if (!local.empty()) created.push_back(ptree::value_type("LocalTime", ptree(local)));
    }
    event.push_back(ptree::value_type("System", std::move(system)));
    event.push_back(ptree::value_type("Data", xmlreference::data(root)));
    ptree tree;
    tree.push_back(ptree::value_type("Event", std::move(event)));
    tree.put("Event.Data.EventLogCounter", std::to_string(eventLogCounter));
    return tree;
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace Velun::test
