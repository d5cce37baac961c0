// The event of one message of a followed log file that a filter kept. The source name (the
// syslog tag) is the log type's name; the fields are the message and the file's path, and for
// the log types with a parser the property tree carries the message's own fields. The path is
// shown in every rendering as integrity events show a name (events/rendering/shown_name.h): a
// byte that is no UTF-8 and a "<" as "<xNN>", and a control character so too where a line could
// carry it raw, so that no two files read as one.
#pragma once

#include <memory>
#include <string>

#include "events/rendering/event.h"

namespace LogAudit {

class Event : public Velun::Event {
 public:
  // Criticalities in the event base's order: the product's own, SYSLOG, SYSLOG_ALT, SYSLOG_5424,
  // CEF, LEEF.
  Event(std::string typeName, std::string filePath, std::string message, const Criticalities& criticalities,
        std::string hostName);
  // The same with the path shared by every event of one read of a file: one path, not one copy
  // per queued message.
  Event(std::string typeName, std::shared_ptr<const std::string> filePath, std::string message,
        const Criticalities& criticalities, std::string hostName);
  ~Event() override;

  // Date and time, the file path (shown as in a delimited field) and the message, joined by "|".
  std::string toString() const override;

  const std::string& getMessage() const { return message_; }
  const std::string& getFilePath() const { return *filePath_; }
  // Moves the message out of an event the service refused, so it can wait for the next offer
  // without a copy.
  std::string takeMessage() { return std::move(message_); }

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
  void writeCEFExtension(std::string& out) const override;
  void writeLEEFAttributes(std::string& out) const override;
  void fillTree(boost::property_tree::ptree& tree) const override;
  bool fillBody(Velun::JsonBody& body) const override;

  std::string message_;
  std::shared_ptr<const std::string> filePath_;
};

namespace NCR {

// A record of an NCR ATM journal: the record before the file path.
class Event : public LogAudit::Event {
 public:
  Event(std::string filePath, std::string message, const Criticalities& criticalities, std::string hostName);
  Event(std::shared_ptr<const std::string> filePath, std::string message, const Criticalities& criticalities,
        std::string hostName);
  ~Event() override;

 protected:
  void writeFields(std::string& out, std::string_view delimiter) const override;
};

}  // namespace NCR

}  // namespace LogAudit
