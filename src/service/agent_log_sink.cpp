#include "service/agent_log_sink.h"

#include <iostream>
#include <sstream>
#include <utility>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <boost/make_shared.hpp>
#include <boost/smart_ptr/shared_ptr.hpp>
#include <boost/log/attributes/value_extraction.hpp>
#include <boost/log/core.hpp>
#include <boost/log/sinks/async_frontend.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/unbounded_fifo_queue.hpp>
#include <boost/log/trivial.hpp>

#include "base/agent_log_formatter.h"

namespace Velun {

namespace logging = boost::log;

// Named, not anonymous: the sink's Impl holds these types, and a member of a type with internal
// linkage in a class with external linkage is what the compiler warns about.
namespace agent_log_sink_detail {

// Hands each record with its formatted line to the callback.
class CallbackBackend : public logging::sinks::basic_formatted_sink_backend<char, logging::sinks::concurrent_feeding> {
 public:
  explicit CallbackBackend(AgentLogSink::Callback callback) : callback_(std::move(callback)) {}

  void consume(const logging::record_view& record, const string_type& text) {
    const auto& values = record.attribute_values();
    AgentLogRecord out;
    const auto channel = logging::extract<std::string>("Channel", values);
    if (channel) out.channel = *channel;
    if (const auto severity = logging::extract<logging::trivial::severity_level>("Severity", values)) {
      out.severity = static_cast<Severity>(*severity);
    }
    const auto message = logging::extract<std::string>("Message", values);
    if (message) out.message = *message;
    if (const auto time = logging::extract<boost::posix_time::ptime>("TimeStamp", values)) {
      out.timeText = boost::posix_time::to_simple_string(*time);
    }
    out.text = text;
    const auto unforwarded = logging::extract<bool>(UNFORWARDED_ATTRIBUTE, values);
    out.unforwarded = unforwarded && *unforwarded;
    try {
      callback_(out);
    } catch (const std::exception& error) {
      // Logging the failure would feed the same sink again: the console is the one place left.
      std::cerr << "The agent log sink could not handle a record: " << error.what() << std::endl;
    }
  }

 private:
  AgentLogSink::Callback callback_;
};

using Frontend = logging::sinks::asynchronous_sink<CallbackBackend, logging::sinks::unbounded_fifo_queue>;

}  // namespace agent_log_sink_detail

using agent_log_sink_detail::CallbackBackend;
using agent_log_sink_detail::Frontend;

struct AgentLogSink::Impl {
  boost::shared_ptr<CallbackBackend> backend;
  AgentLogFormatter formatter;
  boost::shared_ptr<Frontend> sink;
};

AgentLogSink::AgentLogSink(std::string osName, std::string version, Callback callback)
    : impl_(new Impl{boost::make_shared<CallbackBackend>(std::move(callback)),
                     AgentLogFormatter(std::move(osName), std::move(version)), nullptr}) {}

AgentLogSink::~AgentLogSink() { detach(); }

void AgentLogSink::attach() {
  if (attached_) return;
  // A frontend starts its feeding thread when it is made; a detached one is not used again.
  impl_->sink = boost::make_shared<Frontend>(impl_->backend);
  impl_->sink->set_formatter([formatter = impl_->formatter](const logging::record_view& record,
                                                             logging::formatting_ostream& out) {
    formatter(record, out.stream());
  });
  logging::core::get()->add_sink(impl_->sink);
  attached_ = true;
}

void AgentLogSink::detach() {
  if (!attached_) return;
  logging::core::get()->remove_sink(impl_->sink);
  impl_->sink->stop();
  impl_->sink->flush();
  impl_->sink.reset();
  attached_ = false;
}

}  // namespace Velun
