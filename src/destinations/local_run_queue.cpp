#include "destinations/local_run_queue.h"

#include <cassert>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace Velun {

std::shared_ptr<LocalRunQueue> LocalRunQueue::create(boost::asio::io_context& io, std::size_t batchSize) {
  return std::shared_ptr<LocalRunQueue>(new LocalRunQueue(io, batchSize));
}

LocalRunQueue::LocalRunQueue(boost::asio::io_context& io, std::size_t batchSize)
    : io_(io), batchSize_(batchSize == 0 ? 1 : batchSize), ring_(16) {}

void LocalRunQueue::post(Handler handler, const boost::system::error_code& code) {
  // Handlers of other threads go through the context; this queue has no lock.
  assert(io_.get_executor().running_in_this_thread());
  if (count_ == ring_.size()) grow();
  Entry& entry = ring_[(head_ + count_) & (ring_.size() - 1)];
  entry.handler = std::move(handler);
  entry.code = code;
  ++count_;
  schedule();
}

void LocalRunQueue::grow() {
  std::vector<Entry> larger(ring_.size() * 2);
  for (std::size_t i = 0; i < count_; ++i) larger[i] = std::move(ring_[(head_ + i) & (ring_.size() - 1)]);
  ring_.swap(larger);
  head_ = 0;
}

void LocalRunQueue::schedule() {
  if (batchPosted_) return;
  batchPosted_ = true;
  boost::asio::post(io_, [self = shared_from_this()] { self->runBatch(); });
}

void LocalRunQueue::runBatch() {
  batchPosted_ = false;
  // Whatever is left, also after a handler that throws, runs in a later batch: nothing queued
  // is stranded while the context runs on.
  struct Rest {
    LocalRunQueue& queue;
    ~Rest() {
      if (queue.count_ > 0) queue.schedule();
    }
  } rest{*this};
  for (std::size_t ran = 0; ran < batchSize_ && count_ > 0; ++ran) {
    Entry& front = ring_[head_];
    Entry entry{std::move(front.handler), front.code};
    front.handler = nullptr;
    head_ = (head_ + 1) & (ring_.size() - 1);
    --count_;
    entry.handler(entry.code);
  }
}

}  // namespace Velun
