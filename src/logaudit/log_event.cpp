#include "logaudit/log_event.h"

#include <boost/property_tree/ptree.hpp>

#include "constants/logaudit_names.h"
#include "events/event_text.h"
#include "events/event_time.h"
#include "logaudit/log_parsers.h"
#include "logaudit/ncr.h"

namespace LogAudit {

Event::Event(std::string typeName, std::string filePath, std::string message, const Criticalities& criticalities,
             std::string hostName)
    : Velun::Event(std::move(typeName), std::move(hostName)),
      message_(std::move(message)),
      filePath_(std::move(filePath)) {
  setCriticalities(criticalities);
}

Event::~Event() = default;

std::string Event::toString() const {
  std::string out = getDateTimeString("|");
  out += '|';
  out += filePath_;
  out += '|';
  out += message_;
  return out;
}

void Event::writeFields(std::string& out, std::string_view delimiter) const {
  if (sourceName() == Velun::TEXT_LOG_TYPE_GENERIC) {
    Velun::appendDateTime(out, civilTime(), delimiter);
    out += delimiter;
    out += filePath_;
    out += delimiter;
  }
  out += message_;
}

void Event::writeCEFExtension(std::string& out) const {
  Velun::appendCefEscaped(out, sourceName(), true);
  out += '|';
  Velun::appendCefEscaped(out, filePath_, true);
  out += '|';
  Velun::appendDecimal(out, getCriticalities()[CEF_CRITICALITY]);
  // Every extension value is escaped by the extension's rules, so that a path or a host name
  // holding "=" cannot start a field of its own.
  out += "|filePath=";
  Velun::appendCefEscaped(out, filePath_, false);
  out += " dvchost=";
  Velun::appendCefEscaped(out, hostName(), false);
  out += " msg=";
  Velun::appendCefEscaped(out, message_, false);
}

void Event::writeLEEFAttributes(std::string& out) const {
  Velun::appendLeefHeaderEscaped(out, sourceName());
  out += '|';
  Velun::appendLeefAttribute(out, "URL", sourceName());
  out += "sev=";
  Velun::appendDecimal(out, getCriticalities()[LEEF_CRITICALITY]);
  out += '\t';
  Velun::appendLeefAttribute(out, "resource", hostName());
  Velun::appendLeefAttribute(out, "filePath", filePath_);
  out += "msg=";
  Velun::appendLeefValue(out, message_);
}

void Event::fillTree(boost::property_tree::ptree& tree) const {
  if (parseLogMessage(sourceName(), message_, tree)) return;
  if (sourceName() == Velun::TEXT_LOG_TYPE_GENERIC) tree.put("Event.System.EventSource", filePath_);
  tree.put("Event.Data.EventString", message_);
}

namespace NCR {

Event::Event(std::string filePath, std::string message, const Criticalities& criticalities, std::string hostName)
    : LogAudit::Event(getName(), std::move(filePath), std::move(message), criticalities, std::move(hostName)) {}

Event::~Event() = default;

void Event::writeFields(std::string& out, std::string_view delimiter) const {
  out += message_;
  out += delimiter;
  out += filePath_;
}

}  // namespace NCR

}  // namespace LogAudit
