// Helpers of the reader tests: one objective set directly on an opened reader, and the bytes of
// classic records.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "eventlog/objectives/core.h"
#include "win/error.h"
#include "win/eventlog.h"
#include "win/evt.h"
#include "win/handle.h"
#include "win/synch.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"

namespace Velun::test {

// Replaces the reader's objectives with one that takes the event IDs bottom to top (-99: any) of
// every type and log, for the user text given ("*": any user).
inline void useOneObjective(Core& reader, std::int32_t bottom = -99, std::int32_t top = 0, const char* user = "*") {
  reader.ClearObjectives();
  Core::NodeArguments node;
  node.bottom = bottom;
  node.top = top;
  node.userText = user;
  node.generalText = "*";
  node.sourceText = "*";
  node.eventTypeFlags = 255;
  node.logTypeFlags = 255;
  reader.AddToList(node);
  reader.SetObjectivesLoadResult(1);
  ASSERT_TRUE(reader.BuildMatchList());
}

// Opens the reader with that one objective and runs the passes that serve every log once (each is
// signalled once after the open), as the service's loop does.
inline void openWithOneObjective(Core& reader) {
  Core::SubscriptionErrors errors;
  ASSERT_EQ(reader.Open(errors), 0);
  useOneObjective(reader);
  reader.running = true;
  for (int i = 0; i < 60; ++i) reader.ProcessEvents(nullptr);
}

// A logon record of the channel for the user, as Windows writes it (another event ID on request).
inline std::string logonRecordXml(const std::string& user, const std::string& channel = "Security",
                                  int eventId = 4624) {
  return "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" + std::to_string(eventId) +
         "</EventID><Version>2</Version><Level>0</Level><Task>12544</Task><Keywords>0x8020000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-01-05T12:45:12.0000000Z'/><Channel>" +
         channel +
         "</Channel><Computer>HOST1</Computer></System><EventData>"
         "<Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='SubjectUserName'>HOST1$</Data>"
         "<Data Name='SubjectDomainName'>CORP</Data><Data Name='TargetUserName'>" +
         user + "</Data><Data Name='TargetDomainName'>CORP</Data><Data Name='LogonType'>2</Data></EventData></Event>";
}

// A process creation by a service account, the new process under a path with blanks; the data
// items in the order the publisher's message numbers them. `changes` replaces the values of the
// items it names (the values are written into the XML as they are).
inline std::string processCreationXml(const std::map<std::string, std::string>& changes = {}) {
  const std::vector<std::pair<std::string, std::string>> data = {
      {"SubjectUserSid", "S-1-5-19"},
      {"SubjectUserName", "LOCAL SERVICE"},
      {"SubjectDomainName", "NT AUTHORITY"},
      {"SubjectLogonId", "0x3e5"},
      {"NewProcessId", "0x1f40"},
      {"NewProcessName", "C:\\Program Files\\App\\app.exe"},
      {"TokenElevationType", "%%1936"},
      {"ProcessId", "0x11a8"},
      {"CommandLine", ""},
      {"TargetUserSid", "S-1-0-0"},
      {"TargetUserName", "-"},
      {"TargetDomainName", "-"},
      {"TargetLogonId", "0x0"},
      {"ParentProcessName", "C:\\Windows\\services.exe"},
      {"MandatoryLabel", "S-1-16-16384"},
  };
  std::string xml =
      "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>4688</EventID>"
      "<Version>2</Version><Level>0</Level><Task>13312</Task><Keywords>0x8020000000000000</Keywords>"
      "<TimeCreated SystemTime='2024-01-05T12:45:12.0000000Z'/><Channel>Security</Channel>"
      "<Computer>HOST1</Computer></System><EventData>";
  for (const auto& [name, value] : data) {
    const auto changed = changes.find(name);
    xml += "<Data Name='" + name + "'>" + (changed != changes.end() ? changed->second : value) + "</Data>";
  }
  return xml + "</EventData></Event>";
}

// The account and process members a JSON-bodied line's "Data" took from the record's message
// (empty: the member is expected missing), compared with those the line holds.
struct MessageDetails {
  std::string subjectUserSid, subjectUserName, subjectDomainName, targetUserName, targetDomainName, newProcessName;
};

inline void expectMessageDetails(const std::string& line, const MessageDetails& expected) {
  const auto start = line.find('{');
  ASSERT_NE(start, std::string::npos) << line;
  const auto data = boost::json::parse(line.substr(start)).at("Event").at("Data").as_object();
  const std::pair<const char*, const std::string*> members[] = {
      {"SubjectUserSid", &expected.subjectUserSid},     {"SubjectUserName", &expected.subjectUserName},
      {"SubjectDomainName", &expected.subjectDomainName}, {"TargetUserName", &expected.targetUserName},
      {"TargetDomainName", &expected.targetDomainName},   {"NewProcessName", &expected.newProcessName}};
  for (const auto& [name, value] : members) {
    ASSERT_TRUE(data.contains(name)) << name << " missing: " << line;
    EXPECT_EQ(data.at(name), value->c_str()) << name << ": " << line;
  }
}

// Runs one pass after another, as the service's loop does, until the condition holds or the
// budget (five seconds unless the case's own waits need more) has gone by; then three passes
// more, so that a record read twice still shows. The host signals new records from a thread of
// its own, which a loaded machine may run only after several passes.
template <class Pass, class Condition>
void passUntil(Pass pass, Condition condition,
               std::chrono::steady_clock::duration budget = std::chrono::seconds(5)) {
  const auto end = std::chrono::steady_clock::now() + budget;
  do {
    pass();
  } while (!condition() && std::chrono::steady_clock::now() < end);
  for (int i = 0; i < 3; ++i) pass();
}

// A subscriber of a channel's own, made after the reader's subscriptions. The host signals every
// subscriber of a commit in one go, in the order they subscribed: once this one is signalled, the
// reader's subscriptions have been signalled for the same and every earlier commit, however late
// a busy machine runs the host's thread.
class LaterSubscriber {
 public:
  explicit LaterSubscriber(const char16_t* channel)
      : signal_(win::CreateEventA(nullptr, win::TRUE, win::FALSE, nullptr)),
        subscription_(win::EvtSubscribe(nullptr, signal_.get(), channel, u"*", nullptr, nullptr, nullptr,
                                        win::EvtSubscribeToFutureEvents)) {}
  ~LaterSubscriber() {
    if (subscription_ != nullptr) win::EvtClose(subscription_);
  }
  LaterSubscriber(const LaterSubscriber&) = delete;
  LaterSubscriber& operator=(const LaterSubscriber&) = delete;
  // Waits (five seconds at most) for the host's signal of records written since the subscription
  // or the signal taken last, and takes it: the next call waits for the next records.
  bool takeSignal() {
    if (subscription_ == nullptr || win::WaitForSingleObject(signal_.get(), 5000) != win::WAIT_OBJECT_0) return false;
    win::ResetEvent(signal_.get());
    return true;
  }

 private:
  win::UniqueHandle signal_;
  win::EVT_HANDLE subscription_;
};

// Runs the block with TZ set to the zone, restoring the tests' zone after.
class ZoneScope {
 public:
  explicit ZoneScope(const char* zone) {
    const char* old = std::getenv("TZ");
    old_ = old != nullptr ? old : "";
    setenv("TZ", zone, 1);
    tzset();
  }
  ~ZoneScope() {
    setenv("TZ", old_.c_str(), 1);
    tzset();
  }
  ZoneScope(const ZoneScope&) = delete;
  ZoneScope& operator=(const ZoneScope&) = delete;

 private:
  std::string old_;
};

// Writes the records into the channel with the simulated host's event store, in one go.
inline void writeChannelRecords(const std::string& channel, const std::vector<std::string>& xmls) {
  std::vector<win::sim::EventRecord> records;
  for (const std::string& xml : xmls) {
    records.emplace_back();
    ASSERT_TRUE(win::sim::EventXmlReader(xml).next(records.back()));
  }
  ASSERT_EQ(win::sim::EventStore::instance().write(channel, records), win::ERROR_SUCCESS);
}

// Builds the bytes of one classic record in the log's layout.
struct RecordBuilder {
  win::DWORD eventId = 100;
  win::WORD eventType = win::EVENTLOG_INFORMATION_TYPE;
  win::WORD category = 0;
  win::DWORD generated = 0;
  std::string source = "VelunTest";
  std::string computer = "HOST1";
  std::vector<std::byte> sid;
  std::vector<std::string> strings;
  std::vector<std::byte> data;

  std::vector<std::byte> build() const {
    std::vector<std::byte> bytes(sizeof(win::EVENTLOGRECORD));
    auto append = [&bytes](const void* from, std::size_t size) {
      const auto* p = static_cast<const std::byte*>(from);
      bytes.insert(bytes.end(), p, p + size);
    };
    append(source.c_str(), source.size() + 1);
    append(computer.c_str(), computer.size() + 1);
    while (bytes.size() % 4 != 0) bytes.push_back(std::byte{0});
    win::EVENTLOGRECORD header{};
    header.Reserved = win::ELF_LOG_SIGNATURE;
    header.EventID = eventId;
    header.EventType = eventType;
    header.EventCategory = category;
    header.TimeGenerated = generated;
    header.TimeWritten = generated;
    header.UserSidOffset = static_cast<win::DWORD>(bytes.size());
    header.UserSidLength = static_cast<win::DWORD>(sid.size());
    bytes.insert(bytes.end(), sid.begin(), sid.end());
    header.NumStrings = static_cast<win::WORD>(strings.size());
    header.StringOffset = static_cast<win::DWORD>(bytes.size());
    for (const auto& s : strings) append(s.c_str(), s.size() + 1);
    header.DataOffset = static_cast<win::DWORD>(bytes.size());
    header.DataLength = static_cast<win::DWORD>(data.size());
    bytes.insert(bytes.end(), data.begin(), data.end());
    while (bytes.size() % 4 != 0) bytes.push_back(std::byte{0});
    header.Length = static_cast<win::DWORD>(bytes.size() + 4);
    append(&header.Length, 4);
    std::memcpy(bytes.data(), &header, sizeof header);
    return bytes;
  }
};

}  // namespace Velun::test
