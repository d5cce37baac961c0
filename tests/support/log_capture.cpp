/*
 * Hooks a sink into the Boost.Log core that copies each record's channel, severity and message
 * into a shared list. Logging threads fill the list through the back end while tests read it
 * through LogCapture, so one mutex guards the list and the hook. Queries work on a copy of the
 * list.
 */
#include "log_capture.h"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>
#include <boost/log/trivial.hpp>

namespace Velun::test {

namespace logging = boost::log;

struct LogCapture::Sink {
  // Owned by the back end as well as by the capture: a thread that took the sink from the core
  // before the capture removed it may still be feeding a record after the capture is gone.
  struct CapturedRecords {
    // Guards both members below. The front end's own feeding lock would not cover the test thread,
    // which reads the list directly.
    std::mutex mutex;
    std::vector<CapturedRecord> records;
    std::function<void(const CapturedRecord&)> hook;
  };

  class Backend : public logging::sinks::basic_sink_backend<logging::sinks::synchronized_feeding> {
   public:
    explicit Backend(std::shared_ptr<CapturedRecords> owner) : owner_(std::move(owner)) {}
    void consume(const logging::record_view& rec) {
      const auto& values = rec.attribute_values();
      CapturedRecord r;
      if (auto c = logging::extract<std::string>("Channel", values)) r.channel = *c;
      if (auto s = logging::extract<logging::trivial::severity_level>("Severity", values)) {
        // The cast holds only while Severity numbers its levels as Boost's trivial levels do.
        r.severity = static_cast<Severity>(*s);
      }
      if (auto m = logging::extract<std::string>("Message", values)) r.message = *m;
      std::lock_guard lock(owner_->mutex);
      // The hook comes before the push, which moves the record's strings away.
      if (owner_->hook) owner_->hook(r);
      owner_->records.push_back(std::move(r));
    }

   private:
    std::shared_ptr<CapturedRecords> owner_;
  };

  std::shared_ptr<CapturedRecords> captured = std::make_shared<CapturedRecords>();
  boost::shared_ptr<logging::sinks::synchronous_sink<Backend>> frontend;
};

LogCapture::LogCapture(bool keepLevels) : sink_(std::make_shared<Sink>()) {
  // The destructor only removes the sink, so this level stays in force after the capture is gone.
  if (!keepLevels) setLoggingLevel("", Severity::trace);
  sink_->frontend = boost::make_shared<logging::sinks::synchronous_sink<Sink::Backend>>(
      boost::make_shared<Sink::Backend>(sink_->captured));
  logging::core::get()->add_sink(sink_->frontend);
  // Other threads may log as soon as the sink is added; this drops what arrived before
  // construction finished.
  clear();
}

LogCapture::~LogCapture() { logging::core::get()->remove_sink(sink_->frontend); }

std::vector<CapturedRecord> LogCapture::records() const {
  std::lock_guard lock(sink_->captured->mutex);
  return sink_->captured->records;
}

std::vector<CapturedRecord> LogCapture::matching(const std::string& text) const {
  std::vector<CapturedRecord> out;
  // records() takes the mutex and returns a copy. Holding the lock here as well would deadlock,
  // since std::mutex is not recursive.
  for (auto& r : records()) {
    if (r.message.find(text) != std::string::npos) out.push_back(r);
  }
  return out;
}

std::string LogCapture::text(Severity from) const {
  std::string out;
  for (const auto& r : records()) {
    if (r.severity >= from) out += r.channel + ": " + r.message + "\n";
  }
  return out;
}

void LogCapture::clear() {
  std::lock_guard lock(sink_->captured->mutex);
  sink_->captured->records.clear();
}

void LogCapture::onRecord(std::function<void(const CapturedRecord&)> hook) {
  std::lock_guard lock(sink_->captured->mutex);
  // An empty function switches the hook off, as consume tests it before the call. The lock keeps a
  // swap from happening while a hook runs.
  sink_->captured->hook = std::move(hook);
}

}  // namespace Velun::test
