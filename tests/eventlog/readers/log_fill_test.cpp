// When a log presses its reader: what the log holds at most, the records it has not read against
// it and how fast they come, with the step back once the reader has caught up.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <vector>

#include "eventlog/readers/log_fill.h"

namespace Velun {
namespace {

using namespace std::chrono_literals;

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

// Looks 100 ms apart at a log of 10,000 records: each step gives the records not read and the
// newest record's number, and whether the reader presses after it.
TEST(LogFill, ItPressesWhileRecordsComingInWouldSoonOverwriteRecordsNotRead) {
  struct Look {
    std::uint64_t unread, newest;
    bool pressing;
    const char* why;
  };
  struct Case {
    const char* name;
    std::vector<Look> looks;
  };
  const Case cases[] = {
      {"a backlog of nine tenths that no record follows costs nothing to hold back for",
       {{9000, 9000, false, "first look"}, {9000, 9000, false, "nothing new"}, {8990, 9000, false, "reading slowly"}}},
      {"half full and growing 1,000 a second: the rest fills within five seconds",
       {{4800, 20000, false, "below half"}, {4900, 20200, false, "below half"}, {5000, 20400, true, "half, +1,000/s"},
        {4000, 20600, true, "caught up a little"}, {2600, 20800, true, "not yet half of 5,000"},
        {2400, 21000, false, "down to half of where it began"}}},
      {"below half, growing fast enough to fill the rest within five seconds",
       {{4000, 70000, false, ""}, {4900, 70400, false, "+9,000/s, but room for 5,100 more"}}},
      {"half full and growing slowly: the rest fills in more than five seconds",
       {{6000, 30000, false, ""}, {6010, 30100, false, "+100/s: 40 s to fill"}, {6020, 30200, false, ""}}},
      {"three quarters full, the reader keeping up with 400 records a second",
       {{7600, 40000, false, "first look"}, {7600, 40040, true, "4,000 written within 10 s fill the rest"}}},
      {"three quarters full, a record now and then",
       {{7600, 50000, false, ""}, {7600, 50001, false, "2,400 of room, 10 a second"}}},
      {"a burst right after the reader caught up: the growth counts from where it caught up",
       {{6000, 80000, false, "first look"}, {1000, 80400, false, "caught up"},
        {5500, 84900, true, "+4,500 in 100 ms, though fewer than 6,000 a look before"}}},
      {"pressing ends when no record comes",
       {{5000, 60000, false, ""}, {6000, 60200, true, "+10,000/s"}, {6000, 60200, true, "only 100 ms without one"},
        {5990, 60200, true, ""}, {5980, 60200, true, ""}, {5970, 60200, true, ""},
        {5960, 60200, false, "no record for half a second"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    LogFill fill;
    auto now = std::chrono::steady_clock::now();
    for (const Look& look : c.looks) {
      ASSERT_TRUE(fill.lookDue(now));
      EXPECT_EQ(fill.look(10000, look.unread, look.newest, now), look.pressing) << look.unread << ": " << look.why;
      EXPECT_FALSE(fill.lookDue(now)) << "looked just now";
      now += 100ms;
    }
  }
}

// Looks further apart than a second (a quiet log, or a reader a busy machine runs late): the pace
// is what came since the last look, so half a log filled between two looks presses at once, while
// the same records after a long quiet spell do not.
TEST(LogFill, LooksMoreThanASecondApartJudgeThePaceSinceTheLastLook) {
  struct Case {
    std::chrono::milliseconds apart;
    bool pressing;
  };
  for (const Case c : {Case{1400ms, true}, Case{5000ms, true}, Case{60000ms, false}}) {
    SCOPED_TRACE(c.apart.count());
    LogFill fill;
    const auto now = std::chrono::steady_clock::now();
    EXPECT_FALSE(fill.look(300, 0, 1000, now));
    // 160 records of a log of 300 came since: 140 of room, filled within 5 s at 160 per 1.4 s or
    // per 5 s, not at 160 a minute.
    EXPECT_EQ(fill.look(300, 160, 1160, now + c.apart), c.pressing);
  }
}

// A second of pressing that brought the records not read no lower asks for the press to be
// renewed (another queue holds the reader back now); one that gained ground does not.
TEST(LogFill, APressThatGainsNoGroundInASecondIsRenewed) {
  LogFill fill;
  auto now = std::chrono::steady_clock::now();
  fill.look(10000, 5000, 100, now);
  ASSERT_TRUE(fill.look(10000, 6000, 300, now + 100ms));
  EXPECT_FALSE(fill.takeRenewal());
  EXPECT_TRUE(fill.look(10000, 5900, 500, now + 600ms));
  EXPECT_TRUE(fill.look(10000, 6100, 700, now + 1100ms));
  EXPECT_TRUE(fill.takeRenewal()) << "6,100 not read a second after 6,000";
  EXPECT_FALSE(fill.takeRenewal()) << "asked once";
  EXPECT_TRUE(fill.look(10000, 4000, 900, now + 2200ms));
  EXPECT_FALSE(fill.takeRenewal()) << "ground gained";
}

// The records the reader reaches next are a backlog while they are numbered up to the newest
// record of its first look, or of its first look after an outage of every destination; what is
// written while it reads is none, however far behind the reader is.
TEST(LogFill, TheRecordsWaitingAtTheFirstLookAreABacklogAndWhatComesWhileReadingIsNone) {
  struct Look {
    std::uint64_t unread, newest;
    bool outageBefore;
    bool backlog;
    const char* why;
  };
  const Look looks[] = {
      {500, 1500, false, true, "1,001 to 1,500 waited before the first look"},
      {300, 1600, false, true, "at 1,301: still the backlog"},
      {100, 1600, false, false, "at 1,501: written while reading"},
      {400, 2000, false, false, "far behind, but all of it came while reading"},
      {900, 2500, true, true, "kept through an outage of every destination"},
      {0, 2500, false, false, "read"},
      {0, 0, false, false, "a cleared log"},
  };
  LogFill fill;
  auto now = std::chrono::steady_clock::now();
  for (const Look& look : looks) {
    if (look.outageBefore) fill.backlogFollows();
    fill.look(100000, look.unread, look.newest, now);
    EXPECT_EQ(fill.backlog(), look.backlog) << look.why;
    now += 100ms;
  }
}

TEST(LogFill, ALogThatCannotTellWhatItHoldsPressesNothing) {
  LogFill fill;
  auto now = std::chrono::steady_clock::now();
  fill.look(10000, 5000, 100, now);
  EXPECT_TRUE(fill.look(10000, 9000, 10000, now + 100ms));
  EXPECT_FALSE(fill.look(0, 9999, 20000, now + 200ms));
}

}  // namespace
}  // namespace Velun
