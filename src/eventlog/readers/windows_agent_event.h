// The event of one Windows event-log record, made by either reader from its raw record. It
// supplies the Windows fields to the base's eight output formats: the delimited field list, the
// CEF signature and extension, the LEEF attributes and the JSON body (built once from the
// record's XML, or from its fields when it has none, and kept for every later rendering).
//
// The fields are filled on the service thread before the event is queued and only read after;
// the reading position it carries is taken by the position save once the event is delivered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "eventlog/objectives/event_log_position.h"
#include "events/rendering/event.h"
#include "base/timing.h"

class WindowsAgentEvent : public Velun::Event, public Velun::EventLogPosition {
 public:
  static constexpr const char* SOURCE_NAME = "VelunWinEventLog";

  // What a reader knows of one record; texts are UTF-8.
  struct Fields {
    // The creation time as the reader wrote it: "Fri Jan 05 13:04:05 2024", local time unless
    // the agent renders times in UTC.
    std::string dateText;
    // The same instant, when the reader knows it: the times of the JSON body and CEF's start=
    // come from it, so that they do not depend on reading a local time text back.
    std::optional<Velun::timing::TimePoint> creationTime;
    std::uint32_t velunCounter = 0;
    std::uint32_t eventId = 0;
    std::string eventType;  // the category (task) text
    std::string logName;
    std::string eventSource;
    std::string userName;
    std::string sidType;
    std::string eventLogType;  // "Success Audit", "Error", ...
    std::string message;
    std::string computerName;
    std::uint32_t eventLogCounter = 0;
    std::string dataString;
    // Where `message` has a blank that was a line end of the record's message, in ascending
    // order (the classic reader makes its messages one line): the account and process details
    // of a body without XML are read from the message with its lines back.
    std::vector<std::uint32_t> messageLineEnds;
  };

  WindowsAgentEvent();
  ~WindowsAgentEvent() override;

  void setFields(Fields fields) { fields_ = std::move(fields); }
  const Fields& fields() const { return fields_; }

  std::uint32_t getVelunCounter() const { return fields_.velunCounter; }
  std::uint32_t getEventID() const { return fields_.eventId; }
  std::string getEventType() const { return fields_.eventType; }
  std::string getLogName() const { return fields_.logName; }
  std::string getEventSource() const { return fields_.eventSource; }
  std::string getUserName() const { return fields_.userName; }
  std::string getSidType() const { return fields_.sidType; }
  std::string getEventLogType() const { return fields_.eventLogType; }
  std::string getMessage() const { return fields_.message; }
  std::string getEventXml() const { return eventXml_; }
  void setEventXml(std::string xml) { eventXml_ = std::move(xml); }

  // The reading position the record leaves behind (setWideNames: the status value name of its
  // log and the position text) comes from EventLogPosition; the position save takes it once.
  // Until then the saved position lies before the record: unsaved at the stop, it is read again.
  bool isReadAgainWhenUnsaved() const override { return hasWideNames(); }
  void missedBy(Velun::Queue& queue, std::uint64_t turn) override { noteMissedBy(queue, turn); }

  // The record as a property tree (public for the console and the tests; the JSON body is it).
  boost::property_tree::ptree toTree() const;

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
  void writeCEFExtension(std::string& out) const override;
  void writeLEEFAttributes(std::string& out) const override;
  void fillTree(boost::property_tree::ptree& tree) const override;
  // The body straight from the fields, in the tree's order; false for a record with XML, whose
  // body is written from its tree.
  bool fillBody(Velun::JsonBody& body) const override;
  void writeV2Body(std::string& out) override;
  void writeJsonBody(std::string& out) override;

 private:
  // CEF's start= value ("Jan 05 2024 13:04:05"); false when the time is not known.
  bool appendCefStart(std::string& out) const;
  // The JSON body and its line end; writeBody throws for a record no body can be made of.
  void writeBody(std::string& text) const;
  void writeEmptyBody(std::string& text) const;
  void fillTreeFromFields(boost::property_tree::ptree& tree) const;

  Fields fields_;
  std::string eventXml_;
  std::string body_;
};
