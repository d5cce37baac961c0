// USB device notices: the device text of an interface path on the simulated host's devices, the
// notice records, the cache they wait in, and the event-channel reader draining them.
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "../../eventlog/readers/reader_test_support.h"
#include "../../support/log_capture.h"
#include "../../support/sim_host.h"
#include "eventlog/readers/channel_reader.h"
#include "eventlog/readers/windows_agent_event.h"
#include "platform/common/text_conversion.h"
#include "base/timing.h"
#include "program/frame/device_notices.h"
#include "win/error.h"
#include "win/sim/system/device_store.h"
#include "win/sim/host/faults.h"
#include "win/synch.h"

namespace Velun {
namespace {

// A device-interface notice as the service gets it: the header, the class and the path.
class InterfaceRecord {
 public:
  // The size counts the bytes up to the name plus two for each UTF-16 unit and for the NUL, so a
  // path of 4 units adds 10. The storage is rounded up to whole 8-byte words: a size of 38 takes
  // (38 + 7) / 8 = 5 words, or 40 bytes.
  explicit InterfaceRecord(const std::string& path) {
    const std::u16string wide = toWide(path);
    const std::size_t size = offsetof(win::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + (wide.size() + 1) * 2;
    bytes_.assign((size + 7) / 8, 0);
    auto* record = get();
    record->dbcc_size = static_cast<win::DWORD>(size);
    record->dbcc_devicetype = win::DBT_DEVTYP_DEVICEINTERFACE;
    record->dbcc_classguid = win::GUID_DEVINTERFACE_USB_DEVICE;
    std::memcpy(record->dbcc_name, wide.c_str(), (wide.size() + 1) * 2);
  }
  // The pointer reaches into this object and is valid only as long as it lives. It is writable so
  // that a test can falsify a field.
  win::DEV_BROADCAST_DEVICEINTERFACE_W* get() {
    return reinterpret_cast<win::DEV_BROADCAST_DEVICEINTERFACE_W*>(bytes_.data());
  }

 private:
  // Elements of 64 bits give the record the alignment its fields need, which a vector of bytes
  // would not promise by its type.
  std::vector<std::uint64_t> bytes_;
};

// The class part that ends an interface path; it has to be gone from the device instance.
const std::string kUsbClass = "#{a5dcbf10-6530-11d2-901f-00c04fb951ed}";

class UsbNoticesTest : public ::testing::Test {
 protected:
  void SetUp() override { test::resetSimHost(); }
  // The clock source is shared by the whole process, so a fixed time left in place would reach the
  // tests that follow.
  void TearDown() override { timing::setNowSource({}); }
};

// The "\\?\" prefix and the part after the last '#' go, the other '#' become backslashes and the
// letters upper case. The second path has no class part, so its last part, 7&abc&0, is the one
// lost. A path without '#' is kept whole.
TEST(DeviceInstanceFromPath, UpperCasesAndTurnsSeparators) {
  EXPECT_EQ(deviceInstanceFromPath("\\\\?\\usb#vid_1234&pid_5678#01" + kUsbClass), "USB\\VID_1234&PID_5678\\01");
  EXPECT_EQ(deviceInstanceFromPath("\\\\?\\hid#vid_1&pid_2#7&abc&0"), "HID\\VID_1&PID_2");
  EXPECT_EQ(deviceInstanceFromPath("\\\\?\\usb"), "USB");
}

// The text shows how far the search came: the system's own spelling when the device is found,
// "<null>::" when the class is known but no device matches, "Unknown class" when the first part
// names no class, and "Unknown device" when nothing follows the prefix.
TEST_F(UsbNoticesTest, DeviceTextByOutcomeOfTheSearch) {
  ASSERT_EQ(win::sim::plugUsbDevice(0x0781, 0x5567, "abc1"), win::ERROR_SUCCESS);
  ASSERT_EQ(win::sim::plugUsbDevice(0x0781, 0x5581, "gone"), win::ERROR_SUCCESS);
  ASSERT_EQ(win::sim::unplugUsbDevice(0x0781, 0x5581, "gone"), win::ERROR_SUCCESS);
  struct Case {
    std::string path;
    win::DWORD eventType;
    std::string text;
  };
  const Case cases[] = {
      // The system keeps the serial in lower case; the upper-cased path still finds it.
      {"\\\\?\\usb#vid_0781&pid_5567#abc1" + kUsbClass, win::DBT_DEVICEARRIVAL, "USB\\VID_0781&PID_5567\\abc1"},
      // A removed device is no longer present, but a removal looks at every device.
      {"\\\\?\\usb#vid_0781&pid_5581#gone" + kUsbClass, win::DBT_DEVICEREMOVECOMPLETE, "USB\\VID_0781&PID_5581\\gone"},
      {"\\\\?\\usb#vid_0781&pid_5581#gone" + kUsbClass, win::DBT_DEVICEARRIVAL, "<null>::USB\\VID_0781&PID_5581\\GONE"},
      {"\\\\?\\usb#vid_0781&pid_9999#none" + kUsbClass, win::DBT_DEVICEARRIVAL, "<null>::USB\\VID_0781&PID_9999\\NONE"},
      {"\\\\?\\zzz#dev#1" + kUsbClass, win::DBT_DEVICEARRIVAL, "Unknown class: ZZZ\\DEV\\1"},
      {"\\\\?\\", win::DBT_DEVICEARRIVAL, "Unknown device: \\\\?\\"},
  };
  for (const Case& c : cases) {
    InterfaceRecord record(c.path);
    EXPECT_EQ(deviceTextOf(record.get(), c.eventType), c.text) << c.path;
  }
  // The device is found, but reading its identifier fails. The text then falls back to the
  // upper-cased form made from the path.
  win::sim::addFault({0, "SetupDiGetDeviceInstanceIdA", "", win::ERROR_INVALID_DATA, 1, 0});
  InterfaceRecord record("\\\\?\\usb#vid_0781&pid_5567#abc1" + kUsbClass);
  EXPECT_EQ(deviceTextOf(record.get(), win::DBT_DEVICEARRIVAL), "Unknown instance: USB\\VID_0781&PID_5567\\ABC1");
}

TEST_F(UsbNoticesTest, APathIsReadNoFurtherThanTheRecordSays) {
  InterfaceRecord record("\\\\?\\usb#vid_0781&pid_5567#abc1" + kUsbClass);
  // The size now ends the path after "\\?\": no NUL within it, nothing read past it.
  record.get()->dbcc_size = offsetof(win::DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 4 * 2;
  EXPECT_EQ(deviceTextOf(record.get(), win::DBT_DEVICEARRIVAL), "Unknown device: \\\\?\\");
  // A null record is read as an empty path.
  EXPECT_EQ(deviceTextOf(nullptr, win::DBT_DEVICEARRIVAL), "Unknown device: ");
}

TEST_F(UsbNoticesTest, NoticeRecordsOfArrivalAndRemoval) {
  // 2024-03-05 14:07:09 UTC; the suite runs with TZ=Europe/Berlin.
  timing::setNowSource([] { return timing::TimePoint(std::chrono::seconds(1709647629)); });
  struct Case {
    DeviceChange change;
    bool utc;
    std::int32_t id;
    const char* time;
    const char* message;
  };
  // Both cases use the same instant. In UTC it reads 14:07:09, and in Berlin, one hour ahead in
  // early March, 15:07:09.
  const Case cases[] = {
      {DeviceChange::Arrival, true, 4230, "Tue Mar 05 14:07:09 2024",
       "VELUN EVENT: Received a device interface ARRIVAL notification for device: USB\\X"},
      {DeviceChange::Removal, false, 4231, "Tue Mar 05 15:07:09 2024",
       "VELUN EVENT: Received a device interface REMOVAL notification for device: USB\\X"},
  };
  for (const Case& c : cases) {
    const auto notice = makeDeviceNotice(c.change, "USB\\X", c.utc);
    ASSERT_NE(notice, nullptr);
    EXPECT_EQ(notice->eventId, c.id);
    EXPECT_STREQ(notice->timeText, c.time);
    EXPECT_STREQ(notice->message, c.message);
    // From here on the fields are the same for both kinds of notice and do not depend on the
    // device.
    EXPECT_EQ(notice->eventTypeBit, EVENT_TYPE_INFORMATION);
    EXPECT_STREQ(notice->eventTypeText, "Information");
    EXPECT_EQ(toNarrow(notice->computerName), "unknown");
    EXPECT_EQ(toNarrow(notice->logName), "System");
    EXPECT_STREQ(notice->sourceName, "Unknown");
    EXPECT_STREQ(notice->userName, "N/A");
    EXPECT_STREQ(notice->sidTypeText, "N/A");
    EXPECT_STREQ(notice->categoryText, "None");
  }
}

// Four kinds of event go in and two notices come out, in the order they were handled: the query
// and the pending removal leave nothing, the arrival becomes 4230 and the completed removal 4231.
TEST_F(UsbNoticesTest, OnlyArrivalAndRemovalAreQueued) {
  UsbMessageCache cache(USB_MESSAGE_CACHE_SLOTS);
  InterfaceRecord record("\\\\?\\usb#vid_0781&pid_5567#abc1" + kUsbClass);
  for (const win::DWORD type : {win::DBT_DEVICEQUERYREMOVE, win::DBT_DEVICEREMOVEPENDING, win::DBT_DEVICEARRIVAL,
                                win::DBT_DEVICEREMOVECOMPLETE}) {
    handleDeviceInterfaceEvent(&cache, record.get(), type, true);
  }
  const auto items = cache.items();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0]->eventId, 4230);
  EXPECT_EQ(items[1]->eventId, 4231);
}

TEST_F(UsbNoticesTest, AFullCacheLosesItsOldestNoticeAndSaysSo) {
  test::LogCapture log;
  UsbMessageCache cache(USB_MESSAGE_CACHE_SLOTS);
  // The counter runs on through the whole process, so only its growth is compared.
  const std::uint64_t droppedBefore = droppedDeviceNotices();
  // The loop queues 101 notices, dev0 to dev100, into 100 slots. The last one pushes out dev0,
  // which leaves dev1 at the front and one notice counted as dropped.
  for (int i = 0; i <= 100; ++i) queueDeviceNotice(&cache, DeviceChange::Arrival, "dev" + std::to_string(i), true);
  ASSERT_EQ(cache.size(), 100u);
  EXPECT_NE(std::string(cache.front()->message).find("device: dev1"), std::string::npos);
  EXPECT_EQ(droppedDeviceNotices(), droppedBefore + 1);
  EXPECT_TRUE(log.contains("message cache full"));
  // Without a cache the notice has nowhere to wait and is counted as dropped too, the second one
  // here.
  queueDeviceNotice(nullptr, DeviceChange::Removal, "dev", true);
  EXPECT_EQ(droppedDeviceNotices(), droppedBefore + 2);
}

TEST_F(UsbNoticesTest, ANoticeWaitsForTheCacheNotForTheReadersPass) {
  UsbMessageCache cache(USB_MESSAGE_CACHE_SLOTS);
  const std::uint64_t droppedBefore = droppedDeviceNotices();
  // The reader's pass holds the named mutex all along: the notice does not care.
  win::UniqueHandle passMutex(win::CreateMutexA(nullptr, win::TRUE, nullptr));
  ASSERT_TRUE(passMutex);
  // Declared outside the block so that the join comes after the cache is unlocked. Joining inside
  // would wait for ever, since the thread itself waits for that lock.
  std::thread notice;
  {
    const std::lock_guard drain(cache);  // the reader draining the cache
    notice = std::thread([&cache] { queueDeviceNotice(&cache, DeviceChange::Arrival, "USB\\X", true); });
    // Gives the thread time to reach the lock. A thread that starts late cannot fail the check,
    // because the cache is empty then as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(cache.empty());
  }
  notice.join();
  EXPECT_EQ(cache.size(), 1u);
  // A notice that had to wait is not counted as dropped.
  EXPECT_EQ(droppedDeviceNotices(), droppedBefore);
}

TEST_F(UsbNoticesTest, TheWaitForThePassByOutcome) {
  timing::setScale(0.1);  // the 500 ms wait becomes 50 ms
  win::UniqueHandle mutex(win::CreateMutexA(nullptr, win::FALSE, nullptr));
  ASSERT_TRUE(mutex);
  EXPECT_EQ(waitForUsbPass(mutex.get()), UsbPassLock::Acquired);
  // The mutex has to be free again before the next step, where another thread takes it without
  // waiting.
  EXPECT_TRUE(win::ReleaseMutex(mutex.get()));
  {
    // A notice holds it: this turn runs no pass.
    std::promise<void> taken;
    std::promise<void> done;
    // A Windows mutex lets its owner in again, so only another thread can make it busy. The first
    // promise says that it is held, the second keeps it held until the outcome has been seen, and
    // the holder releases it because only the owner can.
    std::thread holder([&] {
      EXPECT_EQ(win::WaitForSingleObject(mutex.get(), 0), win::WAIT_OBJECT_0);
      taken.set_value();
      done.get_future().wait();
      EXPECT_TRUE(win::ReleaseMutex(mutex.get()));
    });
    taken.get_future().wait();
    EXPECT_EQ(waitForUsbPass(mutex.get()), UsbPassLock::Busy);
    done.set_value();
    holder.join();
  }
  // Its owner ended while holding it.
  std::thread([&mutex] { EXPECT_EQ(win::WaitForSingleObject(mutex.get(), 0), win::WAIT_OBJECT_0); }).join();
  // An abandoned mutex still passes to the thread that waited for it, which is why it is released
  // afterwards.
  EXPECT_EQ(waitForUsbPass(mutex.get()), UsbPassLock::Abandoned);
  EXPECT_TRUE(win::ReleaseMutex(mutex.get()));
  // A failed wait comes back only after the time a wait takes, so a loop over it cannot spin.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(waitForUsbPass(nullptr), UsbPassLock::Failed);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The scale is shared by the process and the fixture does not reset it, so the test puts it back
  // itself.
  timing::setScale(1.0);
}

TEST_F(UsbNoticesTest, TheReaderDeliversNoticesAsInformationEvents) {
  timing::setScale(0.001);
  std::vector<std::shared_ptr<WindowsAgentEvent>> delivered;
  // The callback stands at the end of the reader's path and keeps each event it is offered, so the
  // test sees what passed the match list.
  Core08 reader(nullptr, true, [&delivered](const std::shared_ptr<Event>& event, Offering&) {
    delivered.push_back(std::dynamic_pointer_cast<WindowsAgentEvent>(event));
    return boost::logic::tribool(true);
  });
  Core::SubscriptionErrors errors;
  ASSERT_EQ(reader.Open(errors), 0);
  // Only information events of the two notice identifiers are wanted.
  reader.ClearObjectives();
  Core::NodeArguments node;
  // The range takes in just the two identifiers, 4230 for an arrival and 4231 for a removal.
  node.bottom = 4230;
  node.top = 4231;
  node.userText = "*";
  node.generalText = "*";
  node.sourceText = "*";
  node.eventTypeFlags = EVENT_TYPE_INFORMATION;
  node.logTypeFlags = 255;
  reader.AddToList(node);
  reader.SetObjectivesLoadResult(1);
  ASSERT_TRUE(reader.BuildMatchList());
  reader.running = true;
  // These passes run without a cache and use up the first signals, so the passes further down are
  // driven by the notices alone.
  for (int i = 0; i < 60; ++i) reader.ProcessEvents(nullptr);  // every log is signalled once after the open

  ASSERT_EQ(win::sim::plugUsbDevice(0x0781, 0x5567, "abc1"), win::ERROR_SUCCESS);
  UsbMessageCache cache(USB_MESSAGE_CACHE_SLOTS);
  InterfaceRecord record("\\\\?\\usb#vid_0781&pid_5567#abc1" + kUsbClass);
  handleDeviceInterfaceEvent(&cache, record.get(), win::DBT_DEVICEARRIVAL, true);
  // The device is still plugged in, which does not matter: a removal is searched among all
  // devices, present or not.
  handleDeviceInterfaceEvent(&cache, record.get(), win::DBT_DEVICEREMOVECOMPLETE, true);
  // No log has news: the next passes take the notices all the same.
  for (int i = 0; i < 3; ++i) reader.ProcessEvents(&cache);
  reader.running = false;
  reader.Close();
  timing::setScale(1.0);

  ASSERT_EQ(delivered.size(), 2u);
  EXPECT_EQ(delivered[0]->getEventID(), 4230u);
  EXPECT_EQ(delivered[1]->getEventID(), 4231u);
  EXPECT_EQ(delivered[0]->getEventLogType(), "Information");
  EXPECT_EQ(delivered[0]->getMessage(),
            "VELUN EVENT: Received a device interface ARRIVAL notification for device: USB\\VID_0781&PID_5567\\abc1");
  // Delivered notices have left the cache, so a later pass cannot deliver them twice.
  EXPECT_TRUE(cache.empty());
}

}  // namespace
}  // namespace Velun
