// A Windows-like event for the benchmarks: thirteen fields, the last a 400-byte message.
#pragma once

#include <memory>
#include <string>

#include "../../tests/support/sample_event.h"

namespace Velun::bench {

// Builds the message afresh on each call, so in a timed loop that cost counts towards the event's
// construction unless the timer is paused.
inline test::SampleEvent::Fields windowsLikeFields() {
  std::string message;
  while (message.size() < 400) message += "An account was successfully logged on. Subject: S-1-5-18 ";
  // The sentence is 57 bytes: seven copies make 399, still below 400, so an eighth takes the
  // message to 456 and this cuts it back to 400.
  message.resize(400);
  return test::SampleEvent::Fields{{"EventID", "4624"},
                                {"Channel", "Security"},
                                {"Provider", "Microsoft-Windows-Security-Auditing"},
                                {"RecordNumber", "1234567"},
                                {"Level", "Information"},
                                {"Task", "Logon"},
                                {"Keywords", "Audit Success"},
                                {"User", "CORP\\alice"},
                                {"SID", "S-1-5-21-1004336348-1177238915-682003330-512"},
                                {"Domain", "CORP"},
                                {"LogonType", "3"},
                                {"SourceAddress", "10.20.30.40"},
                                {"Message", message}};
}

inline const char* windowsLikeHost() { return "WORKSTATION-042.corp.example.com"; }

// EventType needs SampleEvent's three-argument constructor and both setters used here; a subclass
// that inherits its constructors fits. Each call returns a new event, so nothing is carried over
// from an earlier rendering.
template <typename EventType = test::SampleEvent>
std::shared_ptr<EventType> windowsLikeEvent() {
  auto e = std::make_shared<EventType>(windowsLikeHost(), windowsLikeFields(), "VelunWinEventLog");
  e->setCriticalities({2, 5, 5, 5, 3, 4});
  e->setEventSourceId(true, "velun-src-01");
  return e;
}

// The type is the raw format number, which lets benchmarks pass their argument straight in.
// Members not set here keep OutputFormat's defaults.
inline OutputFormat benchFormat(std::int32_t type, bool checksum) {
  OutputFormat f;
  f.type = type;
  f.deviceProduct = "Velun Agent";
  f.deviceVersion = "5.0.0";
  f.syslogFacility = 16;
  f.checksum = checksum;
  return f;
}

}  // namespace Velun::bench
