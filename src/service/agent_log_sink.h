// The asynchronous sink through which the agent's own log records reach the service: one feeding
// thread hands each record that passes the logging core's filter, formatted in the agent's line
// format, to a callback. Logging threads never wait for the service's processing.
//
// Attach and detach are the only ways in and out: a detached sink has finished every record it
// had queued and its thread is gone, so two sinks never feed the service at the same time.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "service/agent_log_entry.h"

namespace Velun {

class AgentLogSink {
 public:
  using Callback = std::function<void(const AgentLogRecord&)>;

  AgentLogSink(std::string osName, std::string version, Callback callback);
  // Detaches the sink when it is still attached.
  ~AgentLogSink();
  AgentLogSink(const AgentLogSink&) = delete;
  AgentLogSink& operator=(const AgentLogSink&) = delete;

  // Adds the sink to the logging core and starts its feeding thread.
  void attach();
  // Takes the sink out of the core, stops its thread and hands the records still queued to the
  // callback on the calling thread.
  void detach();
  bool isAttached() const { return attached_; }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  bool attached_ = false;
};

}  // namespace Velun
