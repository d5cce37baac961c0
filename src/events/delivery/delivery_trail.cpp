/*
 * Answers the trail's owed check where Event is a complete type.
 */
#include "events/delivery/delivery_trail.h"

#include "events/rendering/event.h"

namespace Velun {

// Locking keeps the event alive while its count is read.
bool deliveryOwedNothing(const std::weak_ptr<Event>& held) {
  const auto event = held.lock();
  return !event || event->pendingDeliveries() == 0;
}

}  // namespace Velun
