// A monitoring module as the service sees it: four operations behind one mutex and a loaded
// flag, whatever driver does the work. Velun::Module<T> binds the operations to a driver of type
// T; the module registry makes them.
#pragma once

#include <functional>
#include <memory>
#include <utility>

#include <boost/thread/lockable_adapter.hpp>
#include <boost/thread/mutex.hpp>

namespace Velun {

class Loadable : public boost::lockable_adapter<boost::mutex> {
 public:
  Loadable() = default;
  virtual ~Loadable() = default;
  Loadable(const Loadable&) = delete;
  Loadable& operator=(const Loadable&) = delete;

  // Every field is read and written, and every operation called, with the mutex held. An empty
  // operation raises boost::bad_function_call when called.
  std::function<void()> start;
  std::function<void()> stop;
  std::function<void()> resume;
  std::function<void()> pause;
  // True between a successful start and the next stop.
  bool loaded = false;
};

template <class T>
class Module : public Loadable {
 public:
  explicit Module(std::shared_ptr<T> driver) : driver_(std::move(driver)) {}

  const std::shared_ptr<T>& getDriver() const { return driver_; }

 private:
  std::shared_ptr<T> driver_;
};

}  // namespace Velun
