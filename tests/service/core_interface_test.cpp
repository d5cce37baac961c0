// The reader base as the service drives it, with a reader double.
#include "eventlog/objectives/core.h"

#include <gtest/gtest.h>

namespace Velun {
namespace {

class ReaderDouble : public Core {
 public:
  using Core::Core;
  std::int32_t Open(SubscriptionErrors& errors) override {
    errors.security = 5;
    return SUBSCRIPTION_FAILED;
  }
  void ProcessEvents(EventBuffer<_msgcache>*) override {}
  void Close() override {}
  void SaveBookmark(const std::shared_ptr<WindowsAgentEvent>&) override {}
  bool send() { return SendEvent(nullptr); }
};

TEST(CoreInterface, AnEventTakenByAFullQueueCountsAsSent) {
  const boost::logic::tribool answers[] = {true, boost::logic::indeterminate, false};
  const bool expected[] = {true, true, false};
  for (int i = 0; i < 3; ++i) {
    ReaderDouble reader([&](const std::shared_ptr<Event>&) { return answers[i]; });
    EXPECT_EQ(reader.send(), expected[i]) << i;
  }
  ReaderDouble reader([](const std::shared_ptr<Event>&) { return boost::logic::tribool(true); });
  Core::SubscriptionErrors errors;
  EXPECT_EQ(reader.Open(errors), Core::SUBSCRIPTION_FAILED);
  EXPECT_EQ(errors.security, 5u);
  EXPECT_FALSE(reader.running);
}

}  // namespace
}  // namespace Velun
