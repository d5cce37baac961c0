// The one-shot wake-up of a queue's consumer: one stored handler and the I/O context it is
// posted to. Used under the queue's mutex only.
#pragma once

#include <functional>

namespace boost::asio {
class io_context;
}

namespace Velun {

class AsyncConditional {
 public:
  using Handler = std::function<void()>;

  explicit AsyncConditional(boost::asio::io_context& io) : io_(io) {}

  // Stores the handler, dropping any stored before.
  void wait(Handler handler) { handler_ = std::move(handler); }
  // Posts the stored handler, if any, and forgets it: one wait yields at most one run.
  void notify();
  bool isWaiting() const { return static_cast<bool>(handler_); }

 private:
  Handler handler_;
  boost::asio::io_context& io_;
};

}  // namespace Velun
