// When a log presses its reader: what the log holds at most, and the records it has not read
// against it, with the step back once they are down to a quarter.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>

#include "eventlog/readers/log_fill.h"

namespace Velun {
namespace {

TEST(LogFill, WhatALogHoldsIsItsMaximumSizeOverTheBytesItsRecordsTakeEach) {
  struct Case {
    std::uint64_t count, bytes, maxBytes, held;
  };
  const Case cases[] = {
      {0, 0, 1000, 0},                  // no record: nothing to tell by
      {10, 10000, 100000, 100},         // ten records of a thousand bytes
      {100, 100000, 50000, 100},        // over its size (just shrunk): at least what it holds
      {3000, 3, std::numeric_limits<std::uint64_t>::max(), std::numeric_limits<std::uint64_t>::max()},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(LogFill::recordsHeld(c.count, c.bytes, c.maxBytes), c.held) << c.count << " " << c.bytes;
  }
}

TEST(LogFill, HalfFullOfRecordsNotReadItPressesUntilTheyAreDownToAQuarter) {
  LogFill fill;
  auto now = std::chrono::steady_clock::now();
  const auto look = [&](std::uint64_t held, std::uint64_t unread) {
    EXPECT_TRUE(fill.lookDue(now));
    const bool pressing = fill.look(held, unread, now);
    EXPECT_FALSE(fill.lookDue(now)) << "looked just now";
    now += LogFill::kLookEvery;
    return pressing;
  };
  EXPECT_FALSE(look(1000, 499));
  EXPECT_TRUE(look(1000, 500));
  EXPECT_TRUE(look(1000, 300)) << "not down to a quarter yet";
  EXPECT_FALSE(look(1000, 250));
  EXPECT_FALSE(look(1000, 400)) << "below half again: it does not press";
  EXPECT_TRUE(look(1000, 999));
  EXPECT_FALSE(look(0, 999)) << "a log that cannot tell what it holds presses nothing";
}

}  // namespace
}  // namespace Velun
