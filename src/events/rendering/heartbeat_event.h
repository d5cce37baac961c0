// The agent's own event: heartbeats and the other internal messages the service forwards (its
// log records, rate-limit notices), and the events read back from the disk cache of earlier
// versions. Never kept in the latest-event buffers.
#pragma once

#include <string>

#include "events/rendering/event.h"

namespace Velun {

class HeartBeatEvent : public Event {
 public:
  static constexpr const char* SOURCE_NAME = "AgentHeartBeat";

  HeartBeatEvent(std::string hostName, std::string kind, std::string agentName, std::string agentVersion,
                 std::string message);

  // The message itself: the text the disk cache of earlier versions stored.
  std::string toString() const override { return message_; }
  bool isRegularEvent() const override { return false; }

  const std::string& getKind() const { return kind_; }
  const std::string& getMessage() const { return message_; }

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
  void writeCEFExtension(std::string& out) const override;
  void writeLEEFAttributes(std::string& out) const override;
  void fillTree(boost::property_tree::ptree& tree) const override;
  bool fillBody(JsonBody& body) const override;

  void formatVelun(const OutputFormat& descriptor, std::string& out) override;
  void formatSyslog(const OutputFormat& descriptor, std::string& out) override;
  void formatSyslogAlt(const OutputFormat& descriptor, std::string& out) override;

 private:
  std::string kind_;
  std::string agentName_;
  std::string agentVersion_;
  std::string message_;
};

}  // namespace Velun
