// Records written by velun-host, run as a second process, reach this process through both
// interfaces at once: the subscription's signal event fires without any polling of ours.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "../support/child_process.h"
#include "host_tool.h"
#include "../support/sim_host.h"
#include "win/error.h"
#include "win/eventlog.h"
#include "win/evt.h"
#include "win/handle.h"
#include "win/synch.h"
#include "win/sim/host/text.h"

namespace win {
namespace {

using namespace std::chrono_literals;
using Velun::test::ProcessResult;
using Velun::test::hostTool;

// Runs the evt commands of velun-host as separate processes and checks them from two sides: by
// what the tool prints, and by what this process reads back through the Evt calls and the classic
// event log calls. evtCommandEvent builds the XML input, hostTool or runProcess hands it to the
// tool, and fetchRecords turns what a subscription delivers into pairs of record number and user
// name for comparison. Every test starts on a reset host, so exact record numbers can be expected.
// Within a test the steps build on each other, because a log goes on counting from the last
// record.
std::string evtCommandEvent(int id, const std::string& user) {
  return "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
         "<Provider Name='Microsoft-Windows-Security-Auditing'/><EventID>" +
         std::to_string(id) +
         "</EventID><Version>0</Version><Level>0</Level><Task>12544</Task><Keywords>0x8010000000000000</Keywords>"
         "</System><EventData><Data Name='TargetUserName'>" +
         user + "</Data></EventData></Event>\n";
}

// Drains the subscription in batches of up to eight until EvtNext returns false, as it does when
// nothing arrives within 100 ms. The context must render the record number first and the user name
// second, because the values are read by position.
std::vector<std::pair<std::uint64_t, std::u16string>> fetchRecords(EVT_HANDLE subscription, EVT_HANDLE context) {
  std::vector<std::pair<std::uint64_t, std::u16string>> got;
  EVT_HANDLE events[8];
  DWORD returned = 0;
  while (EvtNext(subscription, 8, events, 100, 0, &returned)) {
    for (DWORD i = 0; i < returned; ++i) {
      // Holds the variants and also the strings they point into, so a string has to be copied out
      // before the next event is rendered.
      BYTE buffer[4096];
      DWORD used = 0;
      DWORD count = 0;
      EXPECT_TRUE(EvtRender(context, events[i], EvtRenderEventValues, sizeof(buffer), buffer, &used, &count));
      const auto* v = reinterpret_cast<const EVT_VARIANT*>(buffer);
      // A path that matches nothing in the event renders as a value of another type, whose
      // StringVal is no usable pointer; it is recorded as an empty string.
      got.emplace_back(v[0].UInt64Val, v[1].Type == EvtVarTypeString ? v[1].StringVal : u"");
      // EvtNext hands over ownership of each event handle.
      EvtClose(events[i]);
    }
  }
  return got;
}

class EvtCommandsTest : public ::testing::Test {
 protected:
  void SetUp() override { Velun::test::resetSimHost(); }
};

TEST_F(EvtCommandsTest, ARecordWrittenByTheToolWakesTheSubscriberAtOnce) {
  // Manual reset keeps the event set once it fires, so a wake-up that comes before the waiter
  // looks is not lost.
  UniqueHandle signal(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  // Delivers future events only, so it has to exist before the tool writes. With a signal event
  // and no callback, the records are pulled with EvtNext.
  EVT_HANDLE subscription = EvtSubscribe(nullptr, signal.get(), u"Security", u"*", nullptr, nullptr, nullptr,
                                         EvtSubscribeToFutureEvents);
  ASSERT_NE(nullptr, subscription);
  // The order here decides what v[0] and v[1] mean in fetchRecords.
  LPCWSTR paths[] = {u"Event/System/EventRecordID", u"Event/EventData/Data[@Name='TargetUserName']"};
  EVT_HANDLE context = EvtCreateRenderContext(2, paths, EvtRenderContextValues);
  UniqueHandle log(OpenEventLogA(nullptr, "Security"));
  UniqueHandle changed(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  ASSERT_TRUE(NotifyChangeEventLog(log.get(), changed.get()));

  const auto file = Velun::test::simHostRoot() / "events.xml";
  // Two events sit inside an Events element and a third follows it bare, so the input has more
  // than one root. The tool must still find all three, in this order.
  std::ofstream(file) << "<Events>" << evtCommandEvent(4625, "mallory") << evtCommandEvent(4625, "eve") << "</Events>" << evtCommandEvent(4624, "bob");
  // Waits on a thread of its own while the tool runs. TRUE asks for both events, so WAIT_OBJECT_0
  // means that both interfaces signalled; after 20 seconds the wait returns a timeout instead of
  // hanging the test.
  auto waiter = std::async(std::launch::async, [&] {
    HANDLE both[] = {signal.get(), changed.get()};
    return WaitForMultipleObjects(2, both, TRUE, 20000);
  });
  const ProcessResult written = hostTool({"evt", "write", "Security", file.string()});
  ASSERT_EQ(0, written.exitCode) << written.err;
  EXPECT_EQ("3 records (1-3)\n", written.out);
  EXPECT_EQ(WAIT_OBJECT_0, waiter.get());
  const auto fetched = fetchRecords(subscription, context);
  const std::vector<std::pair<std::uint64_t, std::u16string>> expected{{1, u"mallory"}, {2, u"eve"}, {3, u"bob"}};
  EXPECT_EQ(expected, fetched);
  DWORD count = 0;
  ASSERT_TRUE(GetNumberOfEventLogRecords(log.get(), &count));
  EXPECT_EQ(3u, count);
  // The classic interface reads the same records under the same numbers.
  std::vector<BYTE> bytes(0x10000);
  DWORD got = 0;
  DWORD needed = 0;
  ASSERT_TRUE(ReadEventLogA(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_FORWARDS_READ, 0, bytes.data(),
                            static_cast<DWORD>(bytes.size()), &got, &needed));
  std::vector<std::pair<std::uint64_t, std::u16string>> classic;
  // Records vary in size, so each step advances by the record's own Length. StringOffset counts
  // from the start of the record, not of the buffer.
  for (DWORD at = 0; at < got;) {
    const auto* r = reinterpret_cast<const EVENTLOGRECORD*>(bytes.data() + at);
    classic.emplace_back(r->RecordNumber, sim::utf8To16(reinterpret_cast<const char*>(r) + r->StringOffset));
    at += r->Length;
  }
  EXPECT_EQ(expected, classic);

  // A template of the publisher, filled and written by the tool.
  const ProcessResult templated =
      hostTool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4720", "TargetUserName=newbie", "--write"});
  ASSERT_EQ(0, templated.exitCode) << templated.err;
  EXPECT_EQ("4\n", templated.out);
  // The first fetch already consumed records 1 to 3, so only the new one is left for the same
  // subscription.
  EXPECT_EQ((std::vector<std::pair<std::uint64_t, std::u16string>>{{4, u"newbie"}}), fetchRecords(subscription, context));
  const ProcessResult listed = hostTool({"evt", "list", "Security", "--after", "2"});
  // After record 2 come the 4624 of record 3 and the templated record 4. Both 4625 events were
  // records 1 and 2, so that number must not appear.
  EXPECT_NE(std::string::npos, listed.out.find("\tMicrosoft-Windows-Security-Auditing\t4624\t0\t12544\n")) << listed.out;
  EXPECT_NE(std::string::npos, listed.out.find("4\t")) << listed.out;
  EXPECT_EQ(std::string::npos, listed.out.find("4625"));
  EvtClose(context);
  EvtClose(subscription);
}

// The records come from a file of any size, from standard input ("-"), or not at all: an empty
// file writes nothing, what cannot be read is refused.
TEST_F(EvtCommandsTest, ReadsRecordsFromFilesAndStandardInput) {
  const auto root = Velun::test::simHostRoot();
  std::string many;
  // More than a megabyte, so that standard input is read in several blocks.
  for (int i = 0; i < 3000; ++i) many += evtCommandEvent(4624, "user" + std::to_string(i) + std::string(400, 'x'));
  std::ofstream(root / "many.xml") << many;
  // Opening the stream and dropping it at once creates the empty file.
  std::ofstream(root / "empty.xml");
  const std::string tool = VELUN_HOST_PROGRAM;
  struct Case {
    std::vector<std::string> argv;
    int exitCode;
    std::string out;
  };
  // The cases run in order against one log: the second continues at 3001 because the first wrote
  // 3000 records. In the shell case the argument after the script becomes $0, here the tool, and
  // the next becomes $1, the file. A directory and a missing file are the unreadable inputs.
  const Case cases[] = {
      {{tool, "evt", "write", "Application", (root / "many.xml").string()}, 0, "3000 records (1-3000)\n"},
      {{"/bin/sh", "-c", "\"$0\" evt write Application - < \"$1\"", tool, (root / "many.xml").string()},
       0,
       "3000 records (3001-6000)\n"},
      {{tool, "evt", "write", "Application", (root / "empty.xml").string()}, 0, "0 records\n"},
      {{tool, "evt", "write", "Application", root.string()}, 1, ""},
      {{tool, "evt", "write", "Application", (root / "missing.xml").string()}, 1, ""},
  };
  for (const Case& c : cases) {
    // Takes the whole command line, program included, because one case starts the shell instead of
    // the tool.
    const ProcessResult result = Velun::test::runProcess(c.argv);
    EXPECT_EQ(c.exitCode, result.exitCode) << c.argv.back() << ": " << result.err;
    EXPECT_EQ(c.out, result.out) << c.argv.back();
  }
}

TEST_F(EvtCommandsTest, RefusesWhatItCannotWriteAndKeepsWhatCameBefore) {
  const auto file = Velun::test::simHostRoot() / "broken.xml";
  // The second event has an EventID but no Provider, so writing stops there with the first record
  // already in the log.
  std::ofstream(file) << evtCommandEvent(4624, "kept") << "<Event><System><EventID>1</EventID></System></Event>";
  const ProcessResult broken = hostTool({"evt", "write", "Application", file.string()});
  EXPECT_EQ(1, broken.exitCode);
  EXPECT_NE(std::string::npos, broken.err.find("Provider/@Name")) << broken.err;
  EXPECT_NE(std::string::npos, broken.err.find("(1 records written)")) << broken.err;
  EXPECT_EQ(1, hostTool({"evt", "write", "No Such Log", file.string()}).exitCode);
  // A field name the template does not have exits with 2, while the unknown log above and the
  // event id below exit with 1.
  EXPECT_EQ(2, hostTool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624", "NoSuchField=1"}).exitCode);
  EXPECT_EQ(1, hostTool({"evt", "template", "Microsoft-Windows-Security-Auditing", "1"}).exitCode);

  ASSERT_EQ(0, hostTool({"evt", "clear", "Application"}).exitCode);
  EXPECT_EQ("", hostTool({"evt", "list", "Application"}).out);
  // Clearing Application empties that log but leaves a record in System that names the cleared
  // channel.
  EXPECT_NE(std::string::npos, hostTool({"evt", "list", "System", "--xml"}).out.find("<Channel>Application</Channel>"));
  const ProcessResult channels = hostTool({"evt", "channels"});
  EXPECT_NE(std::string::npos, channels.out.find("Microsoft-Windows-PowerShell/Operational\t0\t1\t1\t0\n"))
      << channels.out;
}

}  // namespace
}  // namespace win
