/*
 * Checks that a Lazy value is made at its first use, once for all threads, and that a factory that
 * throws leaves it unmade.
 */
#include "constants/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace Velun {
namespace {

std::atomic<int> countedCalls{0};
std::string countedFactory() {
  ++countedCalls;
  return "made";
}
inline constinit const Lazy<std::string> COUNTED{&countedFactory};

TEST(Lazy, IsMadeOnFirstUseOnceForAllThreads) {
  // Holds only while nothing has read COUNTED earlier in the process.
  EXPECT_FALSE(COUNTED.isCreated());
  EXPECT_EQ(countedCalls.load(), 0);

  std::vector<const std::string*> seen(8);
  std::vector<std::thread> readers;
  // Each thread writes to its own slot, so the vector needs no lock; it is read after the joins.
  for (auto& slot : seen) readers.emplace_back([&slot] { slot = &COUNTED.get(); });
  for (auto& reader : readers) reader.join();

  EXPECT_EQ(countedCalls.load(), 1);
  EXPECT_TRUE(COUNTED.isCreated());
  for (const auto* address : seen) EXPECT_EQ(address, &*COUNTED);
  EXPECT_EQ(*COUNTED, "made");
  EXPECT_EQ(COUNTED->size(), 4u);
}

int failuresLeft = 1;
int flakyFactory() {
  // Starting from 1, the first call throws and leaves 0, so the second returns 7.
  if (failuresLeft-- > 0) throw std::runtime_error("not yet");
  return 7;
}

TEST(Lazy, AFailedFactoryIsTriedAgainByTheNextReader) {
  const Lazy<int> flaky{&flakyFactory};
  EXPECT_THROW(flaky.get(), std::runtime_error);
  EXPECT_FALSE(flaky.isCreated());
  EXPECT_EQ(*flaky, 7);
}

}  // namespace
}  // namespace Velun
