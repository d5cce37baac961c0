// Formats a log record in the agent's line format for the agent log sink, which hands the text
// to the service. Includes Boost.Log: only the sink's own code includes this header.
#pragma once

#include <ostream>
#include <string>

#include <boost/log/core/record_view.hpp>

namespace Velun {

class AgentLogFormatter {
 public:
  AgentLogFormatter(std::string osName, std::string version);

  // "[os version][time][channel][severity] message"; a missing time stamp, channel or severity
  // leaves its brackets empty.
  void operator()(const boost::log::record_view& record, std::ostream& out) const;

 private:
  std::string osName_;
  std::string version_;
};

// The same with explicit texts, for callers that hold no formatter object. The message may hold
// text from outside (a peer's certificate name, a collector's reply, a cache line): its control
// characters are escaped here, once for every sink, so no record forges a line of its own.
void formatAgentLogRecord(const boost::log::record_view& record, std::ostream& out, const std::string& osName,
                          const std::string& version);

}  // namespace Velun
