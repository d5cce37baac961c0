// An event class for tests and benchmarks: named fields written in their order, a CEF
// signature and a LEEF event id, and a tree with the fields under "Event.Data".
#pragma once

#include <string>
#include <utility>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "events/rendering/event.h"
#include "events/rendering/event_text.h"
#include "events/rendering/json_body.h"

namespace Velun::test {

class SampleEvent : public Event {
 public:
  using Fields = std::vector<std::pair<std::string, std::string>>;

  SampleEvent(std::string host, Fields fields, std::string source = "TestSource")
      : Event(std::move(source), std::move(host)), fields_(std::move(fields)) {}

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override {
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += delimiter;
      out += fields_[i].second;
    }
  }
  void writeCEFExtension(std::string& out) const override {
    out += "TestSig|Test Event|";
    appendDecimal(out, getCriticalities()[CEF_CRITICALITY]);
    out += '|';
    for (std::size_t i = 0; i < fields_.size(); ++i) {
      if (i > 0) out += ' ';
      out += fields_[i].first;
      out += '=';
      appendCefEscaped(out, fields_[i].second, false);
    }
  }
  void writeLEEFAttributes(std::string& out) const override {
    out += "TestSig|";
    for (const auto& [key, value] : fields_) appendLeefAttribute(out, key, value);
    if (!fields_.empty()) out.pop_back();
  }
  void fillTree(boost::property_tree::ptree& tree) const override {
    tree.put("Event.System.Computer", hostName());
    for (const auto& [key, value] : fields_) tree.put(boost::property_tree::ptree::path_type("Event.Data." + key, '.'), value);
  }
  // The same members as the tree, straight into the body.
  bool fillBody(JsonBody& body) const override {
    body.put("Event.System.Computer", hostName());
    if (fields_.empty()) return true;
    const auto data = body.child(body.child(JsonBody::root, "Event"), "Data");
    for (const auto& [key, value] : fields_) body.putMember(data, key, value);
    return true;
  }

 private:
  Fields fields_;
};

}  // namespace Velun::test
