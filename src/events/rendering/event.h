// events/: events and their renderings, heartbeats, queues, queue groups, the disk cache and the
// destination manager with its workers. It may use settings/, destinations/ (the destination
// records and output formats among them) and everything below them.
//
// The base of every event the agent forwards. It holds what every event has (time, host, source
// name, one criticality per output family, an optional event source identifier, the delivery
// flags) and renders itself in the eight output formats; subclasses supply only their own
// fields, their CEF and LEEF parts and their property tree.
//
// Events are held by shared pointer from creation to delivery and shared by every queue they are
// offered to. After the service has stamped time, UTC choice and source identifier and queued
// the event, only the flags, the delivery count and the two cached bodies change; renderings run
// on the destination manager's thread.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/property_tree/ptree_fwd.hpp>

#include "events/rendering/event_time.h"
#include "destinations/output_format.h"
#include "base/timing.h"

namespace Velun {

class JsonBody;
class Queue;

class Event {
 public:
  using TimePoint = timing::TimePoint;
  // One criticality per output family, in the order of a criticality set.
  using Criticalities = std::array<std::uint32_t, 6>;
  enum CriticalityIndex : std::size_t {
    VELUN_CRITICALITY = 0,
    SYSLOG_CRITICALITY = 1,
    SYSLOG_ALT_CRITICALITY = 2,
    SYSLOG_5424_CRITICALITY = 3,
    CEF_CRITICALITY = 4,
    LEEF_CRITICALITY = 5,
  };

  // Time is the current UTC time; criticalities 0, 4, 4, 4, 0, 1.
  Event(std::string sourceName, std::string hostName);
  virtual ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // The event in the descriptor's format: one line ending in "\n"; a type outside the table
  // gives toString() without a line end.
  std::string format(const OutputFormat& descriptor);
  // The same into a buffer the caller reuses: `out` is replaced by the line.
  virtual void formatInto(const OutputFormat& descriptor, std::string& out);
  // The event's own text form: its fields joined by "|", no line end.
  virtual std::string toString() const;
  // Whether the latest-event buffers keep it (heartbeats and reloaded events do not).
  virtual bool isRegularEvent() const { return true; }
  // Whether its producer reads it again at the next start when the disk cache could not keep it
  // (an event-log record behind the saved reading position).
  virtual bool isReadAgainWhenUnsaved() const { return false; }

  std::string getSourceName() const { return sourceName_; }
  void setSourceName(std::string name) { sourceName_ = std::move(name); }
  std::string getHostname() const { return hostName_; }
  void setHostname(std::string name) { hostName_ = std::move(name); }

  void setTimestampNow() { timestamp_ = timing::now(); }
  void setTimestamp(TimePoint time) { timestamp_ = time; }
  TimePoint getTimestamp() const { return timestamp_; }
  void setUseUTC(bool useUTC) { useUTC_ = useUTC; }
  bool getUseUTC() const { return useUTC_; }

  void setCriticalities(const Criticalities& values) { criticalities_ = values; }
  const Criticalities& getCriticalities() const { return criticalities_; }

  // The service stamps every event with one shared text while a configuration holds; none
  // when the event source id is off. Each queued event pays for the members it carries.
  void setEventSourceId(std::shared_ptr<const std::string> id) { eventSourceId_ = std::move(id); }
  void setEventSourceId(bool enabled, std::string id) {
    setEventSourceId(enabled ? std::make_shared<const std::string>(std::move(id)) : nullptr);
  }

  // Set by the service the first time it hands the event over. An event offered again after a
  // refusal keeps that stamp: queues that took it the first time may be rendering it already.
  bool isStamped() const { return stamped_; }
  void setStamped() { stamped_ = true; }

  bool isDisplayed() const { return displayed_.load(std::memory_order_relaxed); }
  void setDisplayed() { displayed_.store(true, std::memory_order_relaxed); }
  bool isSent() const { return (delivery_.load(std::memory_order_relaxed) & SENT_FLAG) != 0; }
  void setSent() { delivery_.fetch_or(SENT_FLAG, std::memory_order_relaxed); }
  // True the first time only: an event delivered to several destinations is listed among the
  // latest events once, however far apart its deliveries come.
  bool takeFirstListing() { return (delivery_.fetch_or(LISTED_FLAG, std::memory_order_relaxed) & LISTED_FLAG) == 0; }

  // Deliveries still owed: one per queue of a delivery-tracking group that took the event. A
  // reader's position passes the event only once the count is zero: once every such
  // destination has it.
  void addPendingDelivery() { pendingDeliveries_.fetch_add(1, std::memory_order_relaxed); }
  // True when this was the last delivery owed.
  bool completeDelivery() { return pendingDeliveries_.fetch_sub(1, std::memory_order_acq_rel) == 1; }
  std::uint32_t pendingDeliveries() const { return pendingDeliveries_.load(std::memory_order_acquire); }

  // A queue missed the event (it was full when the event came), told once the offer's locks are
  // let go, with the turn of the queue's misses it belongs to (Queue::takeMissed; 0 for a record
  // missed before a crash, passed over now). A reader that may read the event's record again
  // after a crash keeps this.
  virtual void missedBy(Queue& /*queue*/, std::uint64_t /*turn*/) {}
  // The queues (by name) that missed the event's record in the run of the agent before a crash:
  // read again, the record passes them over without counting a second miss, so that each
  // record's miss is said once per destination. Null for nearly every event.
  void setMissedBefore(std::shared_ptr<const std::vector<std::string>> names) { missedBefore_ = std::move(names); }
  const std::vector<std::string>* missedBefore() const { return missedBefore_.get(); }

  // Time texts of the event's time, in UTC when useUTC is set, else in local time.
  std::string getDateTimeString(std::string_view separator) const;
  std::string getSyslogTimestamp() const;
  std::string getIsoTimestamp() const;

  // Turns repeated child names into arrays, recursively (for trees built from XML-like data).
  static void normaliseTree(boost::property_tree::ptree& tree);

 protected:
  // The subclass's fields joined by the delimiter, not ending with one.
  virtual void writeFields(std::string& out, std::string_view delimiter) const = 0;
  // Everything of a CEF line after the "|" that follows the device version.
  virtual void writeCEFExtension(std::string& out) const = 0;
  // Everything of a LEEF line after the "|" that follows the device version.
  virtual void writeLEEFAttributes(std::string& out) const = 0;
  // The event as a property tree whose keys begin with "Event.".
  virtual void fillTree(boost::property_tree::ptree& tree) const = 0;
  // The same members straight into a JSON body, which costs far less than a tree; false
  // (the default) when the event builds only its tree.
  virtual bool fillBody(JsonBody& body) const;

  // The JSON bodies, built once and kept; written as one line.
  virtual void writeV2Body(std::string& out);
  virtual void writeJsonBody(std::string& out);

  virtual void formatVelun(const OutputFormat& descriptor, std::string& out);
  virtual void formatVelunV2(const OutputFormat& descriptor, std::string& out);
  virtual void formatSyslog(const OutputFormat& descriptor, std::string& out);
  virtual void formatSyslogAlt(const OutputFormat& descriptor, std::string& out);
  virtual void formatSyslog5424(const OutputFormat& descriptor, std::string& out);
  virtual void formatJson(const OutputFormat& descriptor, std::string& out);
  virtual void formatCEF(const OutputFormat& descriptor, std::string& out);
  virtual void formatLEEF(const OutputFormat& descriptor, std::string& out);
  virtual void writeSyslog5424Header(std::string& out, const OutputFormat& descriptor);

  // Pieces for the renderings of subclasses.
  CivilTime civilTime() const { return toCivilTime(timestamp_, useUTC_); }
  // "<" facility * 8 | (criticality & 7) ">".
  static void appendPri(std::string& out, const OutputFormat& descriptor, std::uint32_t criticality);
  // The RFC 3164 head of the SYSLOG formats: PRI, time stamp, " ", host, " ", source name.
  void appendSyslogHead(std::string& out, const OutputFormat& descriptor, std::uint32_t criticality) const;
  // The common tail of the delimited formats: the source identifier, the checksum over the line
  // so far, "\n". Line breaks anywhere in the line become spaces first.
  void writeTail(std::string& out, const OutputFormat& descriptor) const;
  // The tail of the JSON-bodied formats, whose body begins at `bodyStart`: the checksum inserted
  // before the body's first "}}}" outside its strings, "\n", and the debug copy of an unsummed line.
  void writeJsonTail(std::string& out, std::size_t bodyStart, const OutputFormat& descriptor) const;

  const std::string& sourceName() const { return sourceName_; }
  const std::string& hostName() const { return hostName_; }
  bool hasEventSourceId() const { return eventSourceId_ != nullptr; }
  // Empty when the event has none.
  const std::string& eventSourceId() const;

 private:
  void buildBody(std::string& body, bool withTimes);
  // host, source name and the VELUN criticality, each followed by the delimiter.
  void appendVelunHead(std::string& out, std::string_view delimiter) const;

  // The JSON bodies, made on first use: most events are only ever rendered in line formats,
  // and every queued event pays for the members it carries.
  struct Bodies {
    std::string v2;
    std::string json;
  };
  Bodies& bodies();

  TimePoint timestamp_;
  std::string hostName_;
  std::string sourceName_;
  Criticalities criticalities_{0, 4, 4, 4, 0, 1};
  // The flags share one word.
  bool useUTC_ = false;
  bool stamped_ = false;
  std::atomic<bool> displayed_{false};
  static constexpr std::uint8_t SENT_FLAG = 1;
  static constexpr std::uint8_t LISTED_FLAG = 2;
  std::atomic<std::uint8_t> delivery_{0};
  std::atomic<std::uint32_t> pendingDeliveries_{0};
  std::shared_ptr<const std::string> eventSourceId_;
  std::shared_ptr<const std::vector<std::string>> missedBefore_;
  std::unique_ptr<Bodies> bodies_;
};

}  // namespace Velun
