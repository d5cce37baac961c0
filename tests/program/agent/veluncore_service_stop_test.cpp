// The clean stop of the agent and the reading positions: once every queued event is in the disk
// cache, each log's saved position becomes what the reader read, so the next start reads none of
// the queued records again; without a cache to keep them, the position stays before the oldest
// record a queue still held, so that they are read again instead of lost.
#include <memory>
#include <string>

#include <boost/logic/tribool.hpp>

#include "agent_service_fixture.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/position_trail.h"
#include "eventlog/readers/windows_agent_event.h"
#include "win/file_system.h"

namespace Velun {
namespace {

class VeluncoreStopTest : public test::AgentServiceTest {
 protected:
  // Starts the components with one network destination that never takes anything, lets the
  // reader hand over one record (n1) and read one more that no objective wants (n2), stops the
  // service cleanly with the cache path given, and returns the Security log's saved position.
  std::string positionAfterAStop(const std::string& cachePath) {
    key.set(SECTION_NETWORK, "Destination1Host", "127.0.0.1");
    key.set(SECTION_NETWORK, "Destination1Port", 9u);
    EXPECT_TRUE(key.write());
    destinations->setStartAvailable(false);
    auto& service = makeService();
    EXPECT_TRUE(service.OnInit());
    service.startService();
    settings->setString(SECTION_CONFIG, KEY_CACHE_PATH, cachePath);

    auto* reader = dynamic_cast<test::ReaderDouble*>(service.getCore());
    EXPECT_NE(reader, nullptr);
    if (reader == nullptr) return {};
    const auto trail = reader->Trail(u"LOG_TYPE_SECURITY");
    auto event = std::make_shared<WindowsAgentEvent>();
    WindowsAgentEvent::Fields fields;
    fields.eventId = 4624;
    fields.logName = "Security";
    event->setFields(fields);
    const std::uint64_t entry = trail->offer(event, ReadPosition{u"before-n1"});
    event->setTrail(trail, entry);
    Offering offering;
    const boost::logic::tribool taken = service.queueEvent(event, offering);
    EXPECT_TRUE(taken || boost::logic::indeterminate(taken)) << "the queue takes the record";
    trail->confirm(entry);
    trail->handled(ReadPosition{u"after-n1"});
    trail->handled(ReadPosition{u"after-n2"});
    service.shutdownService();
    return settings->getStatusString("LOG_TYPE_SECURITY");
  }
};

TEST_F(VeluncoreStopTest, TheReadPositionIsKeptOnceTheQueuesAreCached) {
  test::TemporaryDirectory cache;
  EXPECT_EQ(positionAfterAStop(win::toWindowsPath(cache.path())), "after-n2");
}

TEST_F(VeluncoreStopTest, WithoutACacheThePositionStaysBeforeWhatWasQueued) {
  EXPECT_EQ(positionAfterAStop(""), "before-n1");
}

}  // namespace
}  // namespace Velun
