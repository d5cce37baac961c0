/*
 * Wakes the waiting consumer through the I/O context, never inline.
 */
#include "events/queues/async_conditional.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace Velun {

void AsyncConditional::notify() {
  if (!handler_) return;
  boost::asio::post(io_, std::move(handler_));
  // A moved-from std::function has an unspecified value, and isWaiting() reads it.
  handler_ = nullptr;
}

}  // namespace Velun
