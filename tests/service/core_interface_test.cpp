// The reader base as the service drives it, with a reader double.
#include "eventlog/objectives/core.h"

#include <gtest/gtest.h>

#include <utility>

namespace Velun {
namespace {

class ReaderDouble : public Core {
 public:
  explicit ReaderDouble(EventCallback callback) : Core(nullptr, std::move(callback)) {}
  std::int32_t Open(SubscriptionErrors& errors) override {
    errors.security = 5;
    return SUBSCRIPTION_FAILED;
  }
  void ProcessEvents(EventBuffer<_msgcache>*) override {}
  void Close() override {}
  std::uint32_t CheckLog(const std::u16string&, std::uint32_t) override { return 1; }
  // The callbacks in the test ignore the event, so a null one is enough to get their answer back
  // through the base.
  bool send() { return SendEvent(nullptr); }
};

TEST(CoreInterface, AnEventTakenByAFullQueueCountsAsSent) {
  // The callback's three-way answer is folded to a bool: true and indeterminate both come back as
  // true. A plain cast to bool would turn indeterminate into false.
  const boost::logic::tribool answers[] = {true, boost::logic::indeterminate, false};
  const bool expected[] = {true, true, false};
  for (int i = 0; i < 3; ++i) {
    ReaderDouble reader([&](const std::shared_ptr<Event>&, Offering&) { return answers[i]; });
    EXPECT_EQ(reader.send(), expected[i]) << i;
  }
  ReaderDouble reader([](const std::shared_ptr<Event>&, Offering&) { return boost::logic::tribool(true); });
  Core::SubscriptionErrors errors;
  EXPECT_EQ(reader.Open(errors), Core::SUBSCRIPTION_FAILED);
  EXPECT_EQ(errors.security, 5u);
  // The double's Open never touches this flag, so the value seen here is the one the base starts
  // with.
  EXPECT_FALSE(reader.running);
}

}  // namespace
}  // namespace Velun
