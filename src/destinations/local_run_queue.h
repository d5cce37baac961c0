// The destination manager's own queue of short handlers: worker cycles, send completions and
// connected callbacks. Asio's scheduler looks at its sockets and timers (one epoll_wait) once
// per pass over its handler queue, and with one event in flight per destination every event
// would cost a pass of its own. Queued here instead, up to `batchSize` handlers run inside one
// Asio handler, so the sockets, timers and handlers posted to the context from elsewhere are
// looked at once per batch and never wait longer than one batch.
//
// The handlers still run one at a time, each as a handler of its own (never inside the call
// that queues it), in the order they were queued whichever destination queued them: a handler
// queued by a running one runs after every handler already waiting, so a busy destination
// cannot starve another. Used only on the thread that runs the context.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include <boost/system/error_code.hpp>

namespace boost::asio {
class io_context;
}

namespace Velun {

class LocalRunQueue : public std::enable_shared_from_this<LocalRunQueue> {
 public:
  using Handler = std::function<void(const boost::system::error_code&)>;
  // An event costs two handlers (its cycle and its completion): 16 events cost one look at the
  // sockets, and a timer or a socket's handler waits for at most about a hundred microseconds
  // of deliveries.
  static constexpr std::size_t defaultBatchSize = 32;

  static std::shared_ptr<LocalRunQueue> create(boost::asio::io_context& io, std::size_t batchSize = defaultBatchSize);
  LocalRunQueue(const LocalRunQueue&) = delete;
  LocalRunQueue& operator=(const LocalRunQueue&) = delete;

  // Queues the handler, to be called with the code. On the context's thread only.
  void post(Handler handler, const boost::system::error_code& code = {});
  // Handlers waiting to run.
  std::size_t size() const { return count_; }

 private:
  struct Entry {
    Handler handler;
    boost::system::error_code code;
  };

  LocalRunQueue(boost::asio::io_context& io, std::size_t batchSize);
  void schedule();
  void runBatch();
  void grow();

  boost::asio::io_context& io_;
  const std::size_t batchSize_;
  // A ring of a power-of-two size: queuing and running a handler allocate nothing once it has
  // grown to the most handlers ever waiting.
  std::vector<Entry> ring_;
  std::size_t head_ = 0;
  std::size_t count_ = 0;
  // A batch is posted to the context and has not started yet.
  bool batchPosted_ = false;
};

}  // namespace Velun
