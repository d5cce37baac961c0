// The road of a collected event: the stamp, the network and file queue groups, and the callbacks
// that the destination manager's thread calls back with.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "constants/settings_names.h"
#include "events/rendering/event.h"
#include "service/agent_service.h"
#include "settings/agent/agent_settings.h"

namespace Velun {

namespace {

// The group's answer as the hand-over reports it: 0 refused, 1 taken, 2 taken and now full.
boost::logic::tribool handOverResult(int result) {
  if (result == 0) return false;
  if (result == 1) return true;
  return boost::logic::indeterminate;
}

}  // namespace

void AgentService::stamp(Event& event) const {
  // Only once: a producer offers a refused event again, and the queues that took it meanwhile
  // read these fields on their own threads.
  if (event.isStamped()) return;
  const auto stamp = stamp_.load(std::memory_order_acquire);
  event.setTimestampNow();
  event.setUseUTC(stamp->useUTC);
  event.setEventSourceId(stamp->eventSourceId);
  event.setStamped();
}

boost::logic::tribool AgentService::queueEvent(const std::shared_ptr<Event>& event, Offering& offering) {
  const boost::logic::tribool result = offerEvent(event, offering);
  // Taken (also into queues full now): an entry left out of the run will never get it.
  if (result || boost::logic::indeterminate(result)) leftOutMisses_.taken();
  return result;
}

boost::logic::tribool AgentService::offerEvent(const std::shared_ptr<Event>& event, Offering& offering) {
  const bool hasNetwork = !networkEventQueues_.empty();
  const bool hasFile = !fileEventQueues_.empty();
  // An offer that reaches no group waited for nothing.
  offering.answer(false, false);
  if (!event || (!hasNetwork && !hasFile)) return false;
  stamp(*event);
  if (!hasNetwork) return handOverResult(fileEventQueues_.push(event, offering));
  // A file output is waited for as a network destination is: while one of their full queues is,
  // the event is not offered at all, and its producer offers it again once a queue has room.
  // Each group's wait counts the other's destinations that had nothing left to send meanwhile.
  if (hasFile && fileEventQueues_.holdsBack(offering, &networkEventQueues_)) return false;
  const boost::logic::tribool result =
      handOverResult(networkEventQueues_.push(event, offering, false, hasFile ? &fileEventQueues_ : nullptr));
  // An event that no network queue took is offered again by its producer: the file outputs
  // take it then. Once a network queue has it, this is the file outputs' only offer: a full
  // file queue that is waited for takes it beyond its capacity (another producer filled it since
  // the look above), and one passed over misses it (counted).
  if (!result) return hasFile ? fileOutputsAlone(event, offering) : false;
  if (hasFile) fileEventQueues_.push(event, offering, true);
  return result;
}

boost::logic::tribool AgentService::fileOutputsAlone(const std::shared_ptr<Event>& event, Offering& offering) {
  // A network queue still waited for holds the event back for every destination.
  if (networkEventQueues_.holdsBack(offering, &fileEventQueues_)) return false;
  // Every network queue is full and passed over (stalled, holding back too long or losing
  // records): the file outputs take the event alone, and the network queues miss it, counted.
  const int taken = fileEventQueues_.push(event, offering, false, &networkEventQueues_);
  if (taken != 0) networkEventQueues_.push(event, offering, true);
  return handOverResult(taken);
}

void AgentService::setupEventQueues() {
  // What is queued for an entry left out of this run waits for its mend in the disk cache.
  std::set<std::string> leftOut = settings_.getLeftOutEntries();
  const std::vector<DestinationConfiguration> destinations = settings_.getDestinations();
  countLeftOutMisses(leftOut, destinations);
  eventCache_.holdEntries(std::move(leftOut), settings_.getString(SECTION_CONFIG, KEY_CACHE_PATH),
                          settings_.getOSName() + "_");
  buildQueueGroups(destinations, networkEventQueues_, fileEventQueues_);
  networkEventQueues_.setCallback(
      [this](const std::shared_ptr<Queue>& queue, const std::shared_ptr<Event>& event, Queue::CallbackType type) {
        onQueueEvent(queue, event, type);
      });
}

void AgentService::countLeftOutMisses(const std::set<std::string>& leftOut,
                                      const std::vector<DestinationConfiguration>& destinations) {
  std::map<std::string, std::string> configured;
  for (const auto& destination : destinations) configured.emplace(destination.entryName(), destination.describe());
  leftOutMisses_.update(leftOut, configured);
}

void AgentService::setupHeartBeatQueues(std::uint32_t intervalMinutes) {
  // Switching heartbeats off empties the agent-event groups: the notice leaves while they still
  // hold the queues, so the receivers learn why the heartbeats stop.
  if (intervalMinutes == 0 && heartBeatInterval_ != 0) updateHeartBeat(0, false);
  buildQueueGroups(settings_.getHeartBeatDestinations(false), networkAgentEventQueues_, fileAgentEventQueues_);
  updateHeartBeat(intervalMinutes, false);
}

void AgentService::buildQueueGroups(const std::vector<DestinationConfiguration>& records, QueueGroup& networkGroup,
                                    QueueGroup& fileGroup) {
  const auto capacity = static_cast<std::size_t>(settings_.getCacheSizePerDestination());
  std::vector<DestinationConfiguration> network;
  std::vector<DestinationConfiguration> files;
  for (const auto& record : records) {
    if (record.kind == DestinationConfiguration::NETWORK) {
      network.push_back(record);
    } else if (record.kind == DestinationConfiguration::FILE_OUTPUT) {
      files.push_back(record);
    }
  }
  eventCache_.updateQueues(networkGroup, capacity, network);
  eventCache_.updateQueues(fileGroup, capacity, files);
}

void AgentService::onQueueEvent(const std::shared_ptr<Queue>& queue, const std::shared_ptr<Event>& /*event*/,
                                Queue::CallbackType type) {
  if (type != Queue::RATE_LIMITED || !queue) return;
  const DestinationConfiguration destination = queue->getDestination();
  const RateLimits& limits = destination.rateLimits;
  if (!limits.notifyEnabled) return;
  ++rateHitCount_;
  const auto now = timing::now();
  if (lastRateNotice_ + std::chrono::minutes(limits.notifyMsgFrequency) >= now) return;
  sendInternalEvent("EPS event occured " + std::to_string(rateHitCount_) + " times with EPS = " +
                        std::to_string(limits.getLimit()),
                    "INFO");
  lastRateNotice_ = now;
  rateHitCount_ = 0;
}

std::string AgentService::destinationsHolding(const Event& event) {
  std::string names;
  for (const auto& queue : networkEventQueues_.getQueues()) {
    if (!queue->holds(event)) continue;
    if (!names.empty()) names += ", ";
    names += queue->getDestination().describe();
  }
  return names;
}

std::string AgentService::destinationNamed(const std::string& queueName) {
  for (const auto& queue : networkEventQueues_.getQueues()) {
    if (queue->getName() == queueName) return queue->getDestination().describe();
  }
  return {};
}

void AgentService::onDestinationsAvailability(DestinationManager::State state) {
  if (state != DestinationManager::AVAILABLE) {
    VELUN_LOG("---", warning) << "All configured destinations have become unavailable.";
    modules_.pauseModules();
  } else {
    VELUN_LOG("---", info) << "One or more destinations have become available.";
    modules_.resumeModules();
  }
}

}  // namespace Velun
