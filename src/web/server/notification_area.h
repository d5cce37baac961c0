// The success, notice, warning and error messages a page shows above its content. Each web
// session has its own area (and the site one for notices every session sees), so a message meant
// for one operator never shows in another's page. The area locks itself: requests of one session
// may run at the same time.
#pragma once

#include <cstdint>
#include <deque>
#include <mutex>
#include <string>

namespace Velun {

class PageTemplate;

struct Notification {
  std::string text;  // may hold several lines separated by "\n"
  std::int32_t criticality = 0;
  bool persistent = false;
};

class NotificationArea {
 public:
  enum Criticality : std::int32_t { SUCCESS = 0, NOTICE = 1, WARNING = 2, ERROR = 4 };

  NotificationArea(std::string persistentPlaceholder, std::string oneShotPlaceholder);
  NotificationArea(const NotificationArea& other);
  NotificationArea& operator=(const NotificationArea& other);

  // An error goes to the front, everything else to the back.
  void add(const std::string& text, std::int32_t criticality, bool persistent);
  // Drops the one-shot messages, then adds this one as one-shot.
  void addOnce(const std::string& text, std::int32_t criticality);
  void remove(std::int32_t criticality);
  void clear();

  // Writes the persistent messages and the one-shot messages into the two placeholders of a
  // (per-request) template; the one-shot messages are shown this once and leave the area.
  void fill(PageTemplate& page);
  // The same without taking the one-shot messages out.
  void show(PageTemplate& page) const;

  std::deque<Notification> notifications() const;

  // The HTML of one message: its block with the label of its criticality and its text escaped
  // line by line.
  static std::string renderBlock(const Notification& notification);

 private:
  void write(PageTemplate& page) const;

  mutable std::mutex mutex_;
  std::string persistentPlaceholder_;
  std::string oneShotPlaceholder_;
  std::deque<Notification> notifications_;
};

}  // namespace Velun
