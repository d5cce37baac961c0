// The reading position an event-log event carries from its reader to the save after delivery:
// the name of its log's position in the status key and the position's text. Windows event
// records derive from it; the reader base saves the position once the event is delivered.
#pragma once

#include <mutex>
#include <string>

namespace Velun {

class EventLogPosition {
 public:
  virtual ~EventLogPosition() = default;

  void setWideNames(std::u16string name, std::u16string text);
  // True while the event carries a position that was not saved yet.
  bool hasWideNames() const;
  void clearWideNames();
  // Takes the position out of the event; false when it carries none (any more). Several
  // destinations report one event: only the first take gets the texts.
  bool takeWideNames(std::u16string& name, std::u16string& text);

 private:
  mutable std::mutex mutex_;
  std::u16string name_;
  std::u16string text_;
};

}  // namespace Velun
