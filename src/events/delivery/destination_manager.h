// The worker thread that moves queued events to their destinations. It owns one I/O context,
// on which every destination of the agent runs, and one destination worker per event queue;
// every five seconds it gives new queues their destination and worker and tells its owner
// whether at least one destination is available. It says how many events a destination missed
// because its queue was full: the first miss at once, then at most every ten seconds what was
// missed since the last line, and the rest at the stop, so that a crash leaves at most the last
// ten seconds' misses unsaid.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/system/error_code.hpp>

#include "base/thread.h"
#include "events/delivery/listed_destination.h"

namespace boost::asio {
class io_context;
}

namespace Velun {

struct SteadyTimer;

class Destination;
class DestinationFactory;
class DestinationWorker;
class EventCache;
class LocalRunQueue;
class Queue;
struct DestinationConfiguration;

class DestinationManager : public Thread {
 public:
  enum State { AVAILABLE = 0, UNAVAILABLE = 1 };
  using StateCallback = std::function<void(State)>;

  // The destinations come from `factory`; the agent's own one when none is given.
  explicit DestinationManager(EventCache& cache, std::shared_ptr<DestinationFactory> factory = nullptr);
  ~DestinationManager() override;

  // Called once, before the thread starts: told on every change of availability, on the
  // manager's thread.
  void setStateCallback(StateCallback callback);
  // The destination of every worker: network destinations first, then the file outputs, each
  // family by its number as the registry and the destination page have them (the agent's own
  // outputs last), whatever order the workers were made in. Empty before the first check and
  // after the run.
  std::vector<ListedDestination> listDestinations();
  // The destinations alone, in the same order.
  std::vector<std::shared_ptr<Destination>> getDestinations();

 protected:
  void run() override;
  void onStop() override;

 private:
  using WorkerMap = std::map<std::shared_ptr<Queue>, std::shared_ptr<DestinationWorker>>;

  struct MissReport;

  void checkQueues();
  // Lets the queue wake the manager when its destination misses an event while none waits.
  void watchMisses(const std::shared_ptr<Queue>& queue);
  // Says what the queue's destination missed now when the spacing since its last line has
  // passed, else once it has.
  void noteMisses(const std::shared_ptr<Queue>& queue);
  // Takes the queue's misses and logs the WARNING with their count, if any.
  void sayMissed(Queue& queue, MissReport& report);
  // At the end of a run: everything not said yet, at once; no wake-up is left behind.
  void sayAllMissed();
  void armCheck(bool immediately);
  void notifyState(const boost::system::error_code& code);
  std::shared_ptr<DestinationWorker> createWorker(const std::shared_ptr<Queue>& queue);
  std::shared_ptr<Destination> createNetworkDestination(const DestinationConfiguration& record);
  std::shared_ptr<Destination> createFileDestination(const DestinationConfiguration& record);

  EventCache& cache_;
  std::shared_ptr<DestinationFactory> factory_;
  StateCallback stateCallback_;
  State state_ = UNAVAILABLE;
  // Guards the worker map, the I/O context pointer and the check timer against the stopping
  // thread and the web console's reads.
  std::mutex mutex_;
  WorkerMap workers_;
  // Set by onStop() when it takes the workers it stops: a check still running makes no worker
  // after that, since nothing would stop it.
  bool stopping_ = false;
  // Queues for which no destination could be made: reported once per run, not at every check.
  std::set<std::shared_ptr<Queue>> refused_;
  // Shared with every destination made on it, which may outlive the run.
  std::shared_ptr<boost::asio::io_context> io_;
  // The run queue of worker cycles and send completions on io_, one per run like it.
  std::shared_ptr<LocalRunQueue> runQueue_;
  std::unique_ptr<SteadyTimer> checkTimer_;
  // Per queue name, the misses not said yet; the manager's thread only.
  struct MissReport {
    bool said = false;
    std::chrono::steady_clock::time_point lastSaid{};
    // Waits for the next line's turn while `waiting`; made on the run's context.
    std::unique_ptr<SteadyTimer> turn;
    bool waiting = false;
  };
  std::map<std::string, MissReport> missReports_;
};

}  // namespace Velun
