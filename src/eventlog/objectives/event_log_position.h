// The reading position an event-log event carries from its reader to the save after delivery:
// the name of its log's position in the status key, the position's text, and the event's entry
// in its log's position trail. Windows event records derive from it; once the event is
// delivered the reader base settles its entry, which moves the position as far as every
// destination allows (see PositionTrail).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace Velun {

class PositionTrail;
class Queue;

class EventLogPosition {
 public:
  virtual ~EventLogPosition() = default;

  void setWideNames(std::u16string name, std::u16string text);
  // True while the event carries a position that was not saved yet.
  bool hasWideNames() const;
  // The position counts as saved; its texts go with the event, on the thread that made it
  // (this is called on a destination's).
  void clearWideNames();
  // Takes the position out of the event; false when it carries none (any more). Several
  // destinations report one event: only the first take gets the texts.
  bool takeWideNames(std::u16string& name, std::u16string& text);

  // The trail of the event's log and the event's key in it.
  void setTrail(std::shared_ptr<PositionTrail> trail, std::uint64_t key);
  // Takes them out; false when the event has none (any more): only the first delivery report
  // of an event settles it.
  bool takeTrail(std::shared_ptr<PositionTrail>& trail, std::uint64_t& key);
  // The number of the event's record (0 when not known), and the trail's note that a queue
  // missed it: a restart after a crash, which reads the record again, then passes that queue
  // over without counting a second miss.
  void setRecordNumber(std::uint64_t record) { record_ = record; }
  void noteMissedBy(Queue& queue, std::uint64_t turn);

 private:
  mutable std::mutex mutex_;
  std::u16string name_;
  std::u16string text_;
  bool cleared_ = false;
  std::shared_ptr<PositionTrail> trail_;
  std::uint64_t key_ = 0;
  std::uint64_t record_ = 0;
  // The trail again, kept after a delivery report took it: a queue's miss may be told after
  // another queue has delivered the event.
  std::weak_ptr<PositionTrail> missTrail_;
};

}  // namespace Velun
