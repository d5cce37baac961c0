/*
 * Keeps a queue of messages and writes them as HTML blocks into two placeholders of a page. Public
 * methods that touch the queue take the mutex themselves, while the private write() relies on its
 * caller holding it. fill() and show() share write() and differ only in whether the one-shot
 * messages are dropped afterwards.
 */
#include "web/server/notification_area.h"

#include <algorithm>

#include "platform/common/html.h"
#include "web/server/page_template.h"

namespace Velun {

NotificationArea::NotificationArea(std::string persistentPlaceholder, std::string oneShotPlaceholder)
    : persistentPlaceholder_(std::move(persistentPlaceholder)), oneShotPlaceholder_(std::move(oneShotPlaceholder)) {}

// The new area has a mutex of its own; only the source needs locking. The members are assigned in
// the body because an initializer list would read them before the lock is taken.
NotificationArea::NotificationArea(const NotificationArea& other) {
  std::lock_guard lock(other.mutex_);
  persistentPlaceholder_ = other.persistentPlaceholder_;
  oneShotPlaceholder_ = other.oneShotPlaceholder_;
  notifications_ = other.notifications_;
}

NotificationArea& NotificationArea::operator=(const NotificationArea& other) {
  // Needed before the locking below, which would otherwise take the same mutex twice.
  if (this == &other) return *this;
  // Takes both mutexes without risk of deadlock when two areas are assigned to each other at once.
  std::scoped_lock lock(mutex_, other.mutex_);
  persistentPlaceholder_ = other.persistentPlaceholder_;
  oneShotPlaceholder_ = other.oneShotPlaceholder_;
  notifications_ = other.notifications_;
  return *this;
}

void NotificationArea::add(const std::string& text, std::int32_t criticality, bool persistent) {
  std::lock_guard lock(mutex_);
  Notification notification{text, criticality, persistent};
  // Errors stand newest first, the others in order of arrival: notice A, error B, error C are
  // shown as C, B, A.
  if (criticality == ERROR) {
    notifications_.push_front(std::move(notification));
  } else {
    notifications_.push_back(std::move(notification));
  }
}

void NotificationArea::addOnce(const std::string& text, std::int32_t criticality) {
  {
    std::lock_guard lock(mutex_);
    std::erase_if(notifications_, [](const Notification& n) { return !n.persistent; });
  }
  // add() locks the same non-recursive mutex, so the block above must have released it by now.
  add(text, criticality, false);
}

void NotificationArea::remove(std::int32_t criticality) {
  std::lock_guard lock(mutex_);
  std::erase_if(notifications_, [criticality](const Notification& n) { return n.criticality == criticality; });
}

void NotificationArea::clear() {
  std::lock_guard lock(mutex_);
  notifications_.clear();
}

std::deque<Notification> NotificationArea::notifications() const {
  std::lock_guard lock(mutex_);
  return notifications_;
}

std::string NotificationArea::renderBlock(const Notification& notification) {
  // SUCCESS has no case below and keeps these two defaults.
  const char* cssClass = "default";
  const char* label = "<i class='fa fa-check'></i> Success";
  switch (notification.criticality) {
    case NOTICE:
      cssClass = "info";
      label = "<i class='fa fa-exclamation-triangle'></i> Notice";
      break;
    case WARNING:
      cssClass = "warning";
      label = "<i class='fa fa-exclamation-triangle'></i> Warning";
      break;
    case ERROR:
      cssClass = "critical";
      label = "<i class='fa fa-exclamation-triangle'></i> Error";
      break;
    default:
      break;
  }
  std::string block = std::string("<div class=\"notification-area ") + cssClass + "\"><span> " + label + "&nbsp;</span>";
  // Splits at each newline and ends every piece with a break: "a\nb" gives a<br/>b<br/>, and an
  // empty text gives a single break. Escaping piece by piece keeps these breaks as markup.
  std::size_t start = 0;
  while (true) {
    const std::size_t end = notification.text.find('\n', start);
    block += htmlEscape(std::string_view(notification.text).substr(start, end == std::string::npos ? std::string::npos : end - start));
    block += "<br/>";
    if (end == std::string::npos) break;
    start = end + 1;
  }
  block += "</div>";
  return block;
}

void NotificationArea::write(PageTemplate& page) const {
  std::string persistent;
  std::string oneShot;
  for (const Notification& n : notifications_) (n.persistent ? persistent : oneShot) += renderBlock(n);
  // Both placeholders are set even when there is no message for them.
  page.set(oneShotPlaceholder_, oneShot, 0);
  page.set(persistentPlaceholder_, persistent, 1);
}

void NotificationArea::fill(PageTemplate& page) {
  std::lock_guard lock(mutex_);
  write(page);
  // Stays under the lock taken before write(); otherwise a one-shot message added in between would
  // be dropped without having been shown.
  std::erase_if(notifications_, [](const Notification& n) { return !n.persistent; });
}

void NotificationArea::show(PageTemplate& page) const {
  std::lock_guard lock(mutex_);
  write(page);
}

}  // namespace Velun
