// The driver of a monitoring module: the object that does the module's work behind the four
// operations the service drives (start, stop, resume, pause). A driver is made on its
// configuration, held by shared pointer and wrapped in a Velun::Module by the module registry.
//
// Every module that is not loaded is started when the components start: the registry does not
// know whether a module is switched on. Each driver therefore checks its own module's enablement
// in its `start` (and does nothing, or only what a disabled module must do, when it is off).
//
// The four operations are called under the module's mutex, from the service thread (start,
// stop) and from the destination manager's thread (pause, resume); they must return promptly and
// never call back into the module registry.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/logic/tribool.hpp>

namespace Velun {

class Event;
class Offering;

// The hand-over of one event to the service, on the producer's terms (see Offering): false when
// no queue took it, true when it was taken, indeterminate when it was taken and a queue is full
// now (slow down).
using EventCallback = std::function<boost::logic::tribool(const std::shared_ptr<Event>&, Offering&)>;

template <class C>
class Driver {
 public:
  using Configuration = C;

  explicit Driver(std::shared_ptr<C> configuration) : configuration_(std::move(configuration)) {}
  virtual ~Driver() = default;
  Driver(const Driver&) = delete;
  Driver& operator=(const Driver&) = delete;

  // Starts the module's work when the module is enabled (see above).
  virtual void start() = 0;
  virtual void stop() = 0;
  // Takes up work paused by pause(): a destination has become available again. Answers whether
  // the driver was active already.
  virtual bool resume() = 0;
  // Holds work back while no destination is available; the module stays loaded. Answers whether
  // the driver was active until now.
  virtual bool pause() = 0;

  // Set by the owner after construction and before the first start, under the module's mutex.
  void setEventCallback(EventCallback callback) { eventCallback_ = std::move(callback); }

 protected:
  const std::shared_ptr<C>& configuration() const { return configuration_; }
  // The owner's hand-over; false while no callback was set.
  boost::logic::tribool sendEvent(const std::shared_ptr<Event>& event, Offering& offering) const {
    return eventCallback_ ? eventCallback_(event, offering) : boost::logic::tribool(false);
  }

 private:
  std::shared_ptr<C> configuration_;
  EventCallback eventCallback_;
};

}  // namespace Velun
