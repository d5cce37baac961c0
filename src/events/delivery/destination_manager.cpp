#include "events/delivery/destination_manager.h"

#include <algorithm>
#include <tuple>
#include <utility>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "destinations/destination.h"
#include "destinations/destination_factory.h"
#include "destinations/local_run_queue.h"
#include "destinations/destination_configuration.h"
#include "events/delivery/destination_worker.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "platform/common/byte_size.h"
#include "base/logging.h"
#include "destinations/steady_timer.h"
#include "base/timing.h"

namespace Velun {

namespace {
constexpr std::chrono::microseconds checkPeriod{5000000};
// A destination that keeps missing events says so at most this often (and once more at the stop):
// a crash leaves at most this much unsaid.
constexpr std::chrono::microseconds missReportSpacing{10000000};
}

DestinationManager::DestinationManager(EventCache& cache, std::shared_ptr<DestinationFactory> factory)
    : cache_(cache), factory_(factory ? std::move(factory) : defaultDestinationFactory()) {}

DestinationManager::~DestinationManager() {
  // The base's destructor cannot reach onStop() any more.
  if (isRunning()) stop();
  checkTimer_.reset();
  runQueue_.reset();
  io_.reset();
  workers_.clear();
}

void DestinationManager::setStateCallback(StateCallback callback) { stateCallback_ = std::move(callback); }

std::vector<ListedDestination> DestinationManager::listDestinations() {
  std::vector<std::pair<std::shared_ptr<Queue>, std::shared_ptr<Destination>>> made;
  {
    std::lock_guard lock(mutex_);
    made.reserve(workers_.size());
    for (const auto& [queue, worker] : workers_) made.emplace_back(queue, worker->getDestination());
  }
  // The workers are kept by their queues' addresses: the order comes from what each queue is
  // configured as now, read outside the manager's lock (the queue takes its own).
  std::vector<ListedDestination> listed;
  listed.reserve(made.size());
  for (auto& [queue, destination] : made) {
    const DestinationConfiguration record = queue->getDestination();
    listed.push_back({record.isNetwork(), record.number, std::move(destination)});
  }
  std::stable_sort(listed.begin(), listed.end(), [](const ListedDestination& a, const ListedDestination& b) {
    const auto place = [](const ListedDestination& entry) {
      return std::make_tuple(!entry.network, entry.number == 0, entry.number);
    };
    return place(a) < place(b);
  });
  return listed;
}

std::vector<std::shared_ptr<Destination>> DestinationManager::getDestinations() {
  std::vector<std::shared_ptr<Destination>> destinations;
  for (auto& entry : listDestinations()) destinations.push_back(std::move(entry.destination));
  return destinations;
}

void DestinationManager::run() {
  boost::asio::io_context* io = nullptr;
  {
    std::lock_guard lock(mutex_);
    // A new context per run: destinations of an earlier run that someone still holds keep theirs.
    // Only this thread runs the context: with that hint, what its handlers post stays in the
    // thread's own queue, without the context's lock and without waking the socket wait.
    stopping_ = false;
    io_ = std::make_shared<boost::asio::io_context>(1);
    runQueue_ = LocalRunQueue::create(*io_);
    checkTimer_ = std::make_unique<SteadyTimer>(*io_);
    io = io_.get();
  }
  armCheck(true);
  io->run();
  // Every worker and destination has stopped: what is still queued, on the context or in the
  // run queue, only finds them stopped (a late send completion still reports its delivery).
  // Running it now, rather than dropping it with the context, releases the workers and
  // destinations those handlers hold.
  io->restart();
  io->poll();
  sayAllMissed();
  state_ = UNAVAILABLE;
  WorkerMap released;
  {
    std::lock_guard lock(mutex_);
    checkTimer_.reset();
    runQueue_.reset();
    released.swap(workers_);
    refused_.clear();
  }
}

void DestinationManager::onStop() {
  std::vector<std::shared_ptr<DestinationWorker>> workers;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    for (const auto& entry : workers_) workers.push_back(entry.second);
  }
  std::lock_guard lock(mutex_);
  if (checkTimer_) checkTimer_->timer.cancel();
  if (!io_) return;
  // The context stops once every worker has stopped: a worker whose send is in flight lets it
  // finish first, within the stop's bound. The count lives on the context's thread only.
  boost::asio::io_context* io = io_.get();
  auto running = std::make_shared<std::size_t>(workers.size() + 1);
  const auto stopped = [io, running] {
    if (--*running == 0) io->stop();
  };
  for (const auto& worker : workers) worker->stop(stopped);
  boost::asio::post(*io, stopped);
}

void DestinationManager::armCheck(bool immediately) {
  std::lock_guard lock(mutex_);
  if (!checkTimer_) return;
  checkTimer_->timer.expires_after(immediately ? std::chrono::microseconds(0) : timing::scaled(checkPeriod));
  checkTimer_->timer.async_wait([this](const boost::system::error_code&) { checkQueues(); });
}

void DestinationManager::checkQueues() {
  if (!isRunning()) return;
  VELUN_LOG("DM", trace) << "Checking Queues";
  State next = UNAVAILABLE;
  for (const auto& [id, entry] : cache_.getQueues()) {
    std::shared_ptr<DestinationWorker> worker;
    {
      std::lock_guard lock(mutex_);
      auto found = workers_.find(entry.queue);
      if (found != workers_.end()) worker = found->second;
    }
    if (!worker && !refused_.count(entry.queue)) {
      worker = createWorker(entry.queue);
      if (worker) {
        worker->start();
      } else {
        refused_.insert(entry.queue);
      }
      watchMisses(entry.queue);
    }
    if (worker && worker->getDestination()->isAvailable()) next = AVAILABLE;
    noteMisses(entry.queue);
  }
  if (next != state_) {
    state_ = next;
    notifyState({});
  }
  std::vector<std::shared_ptr<DestinationWorker>> workers;
  {
    std::lock_guard lock(mutex_);
    for (const auto& entry : workers_) workers.push_back(entry.second);
  }
  for (const auto& worker : workers) {
    const auto destination = worker->getDestination();
    VELUN_LOG("DM", trace) << worker->getQueue()->toString() << " -> " << destination->getStatus() << " "
                           << formatByteSize(destination->statistics().getBytesPerSecond()) << ", "
                           << destination->statistics().getEventsPerSecond() << "EPS";
  }
  armCheck(false);
}

void DestinationManager::watchMisses(const std::shared_ptr<Queue>& queue) {
  // Called by a producer under the queue's mutex: it only posts.
  queue->setMissNotice([this, io = std::weak_ptr<boost::asio::io_context>(io_), weak = std::weak_ptr<Queue>(queue)] {
    if (const auto context = io.lock()) {
      boost::asio::post(*context, [this, weak] {
        if (const auto noted = weak.lock()) noteMisses(noted);
      });
    }
  });
}

void DestinationManager::noteMisses(const std::shared_ptr<Queue>& queue) {
  const std::string name = queue->getName();
  MissReport& report = missReports_[name];
  // While a line waits for its turn the misses stay counted on the queue, which then wakes
  // nobody: the turn takes them all. They are taken only as they are said, so that what the
  // readers save of their misses tells the said from the unsaid ones (Queue::takeMissed).
  if (report.waiting) return;
  const auto now = std::chrono::steady_clock::now();
  const auto due = report.lastSaid + timing::scaled(missReportSpacing);
  if (!report.said || now >= due) {
    sayMissed(*queue, report);
    return;
  }
  // On this run's context, which only this thread replaces.
  if (!report.turn) report.turn = std::make_unique<SteadyTimer>(*io_);
  report.waiting = true;
  report.turn->timer.expires_at(due);
  report.turn->timer.async_wait(
      [this, name, weak = std::weak_ptr<Queue>(queue)](const boost::system::error_code& code) {
        if (code == boost::asio::error::operation_aborted) return;
        MissReport& waited = missReports_[name];
        waited.waiting = false;
        if (const auto noted = weak.lock()) sayMissed(*noted, waited);
      });
}

void DestinationManager::sayMissed(Queue& queue, MissReport& report) {
  const std::uint64_t count = queue.takeMissed();
  if (count == 0) return;
  VELUN_LOG("DM", warning) << "Destination " << queue.getDestination().describe() << " missed " << count
                           << " event(s): its queue was full when they came";
  report.said = true;
  report.lastSaid = std::chrono::steady_clock::now();
}

void DestinationManager::sayAllMissed() {
  for (const auto& entry : cache_.getQueues()) {
    Queue& queue = *entry.second.queue;
    queue.setMissNotice(nullptr);
    sayMissed(queue, missReports_[queue.getName()]);
  }
  // The timers belong to this run's context.
  for (auto& entry : missReports_) {
    entry.second.turn.reset();
    entry.second.waiting = false;
  }
}

void DestinationManager::notifyState(const boost::system::error_code& code) {
  if (code == boost::asio::error::operation_aborted) return;
  if (stateCallback_) stateCallback_(state_);
}

std::shared_ptr<DestinationWorker> DestinationManager::createWorker(const std::shared_ptr<Queue>& queue) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return nullptr;
  }
  const DestinationConfiguration record = queue->getDestination();
  auto destination = record.isNetwork() ? createNetworkDestination(record) : createFileDestination(record);
  // A worker is never made without a destination.
  if (!destination) return nullptr;
  destination->keepContextAlive(io_);
  destination->useRunQueue(runQueue_);
  auto worker = DestinationWorker::create(*io_, runQueue_, queue, std::move(destination));
  std::lock_guard lock(mutex_);
  // A worker that onStop() did not take would never be stopped, and would keep itself alive.
  if (stopping_) return nullptr;
  workers_[queue] = worker;
  return worker;
}

std::shared_ptr<Destination> DestinationManager::createNetworkDestination(const DestinationConfiguration& record) {
  const auto& network = record.network;
  switch (network.protocol) {
    case NetworkConfiguration::UDP:
      return factory_->createUDP(*io_, network.host, network.port);
    case NetworkConfiguration::TCP:
      return factory_->createTCP(*io_, network.host, network.port);
    case NetworkConfiguration::TLS:
      return factory_->createTLS(*io_, network.host, network.port, network.verificationMode);
    case NetworkConfiguration::TLS_AUTH:
      return factory_->createTLSAuth(*io_, network.host, network.port, network.verificationMode, network.authKey,
                                     network.tokenExchange);
    default:
      VELUN_LOG("DM", error) << "No destination for " << record.describe() << ": unknown protocol code "
                             << network.protocol;
      return nullptr;
  }
}

std::shared_ptr<Destination> DestinationManager::createFileDestination(const DestinationConfiguration& record) {
  return factory_->createFile(*io_, record.file);
}

}  // namespace Velun
