// The cron engine: next wall-clock times, parsing and the text form, and the schedules' UTC run
// times across daylight-saving changes checked against Python's zoneinfo.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <sstream>
#include <stdexcept>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

#include "fim/schedule/cron_format.h"
#include "fim/schedule/schedule.h"
#include "../fim_test_support.h"

namespace FIM {
namespace {

using Velun::cron::LocalTime;

// Builds a wall-clock time with no zone attached, so the engine can be tested without any
// daylight-saving rule. The last argument sets a time one microsecond past a full minute, as in
// the "0 * * * *" case.
LocalTime local(int year, unsigned month, unsigned day, int hour, int minute, int second = 0, int micro = 0) {
  using namespace std::chrono;
  return LocalTime{local_days{std::chrono::year{year} / month / day}.time_since_epoch() + hours{hour} +
                   minutes{minute} + seconds{second} + microseconds{micro}};
}

// Writes a time down to the minute and drops seconds and microseconds, so a comparison of two such
// texts says nothing about them.
std::string text(LocalTime time) {
  using namespace std::chrono;
  // floor rounds towards the past, so a time before 1970 would still get its own day and a clock
  // reading that is not negative.
  const auto day = floor<days>(time);
  const year_month_day date{day};
  const hh_mm_ss clock{floor<seconds>(time - day)};
  char out[40];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u %02ld:%02ld", static_cast<int>(date.year()),
                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                static_cast<long>(clock.hours().count()), static_cast<long>(clock.minutes().count()));
  return out;
}

Velun::cron::format parsed(const std::string& expression) {
  Velun::cron::format format;
  format.parse(expression);
  return format;
}

// Runs next() on one expression and start time per case. The cases cover the carry into the next
// hour, day, month or year, and days a month lacks: day 31 asked for on 10 April gives 31 May, as
// April has 30 days. A step counts from its start and begins anew in each hour: "5/20" means
// minutes 5, 25 and 45, so after 10:46 comes 11:05.
TEST(CronFormatTest, NextTimes) {
  struct Case {
    const char* expression;
    LocalTime after;
    const char* next;
  };
  // 2024-01-01 is a Monday, 2026-01-01 a Thursday.
  const Case cases[] = {
      {"* * * * *", local(2024, 3, 5, 10, 15, 30), "2024-03-05 10:16"},
      {"* * * * *", local(2024, 4, 30, 23, 59, 59), "2024-05-01 00:00"},
      {"0 * * * *", local(2024, 3, 5, 10, 0, 0, 1), "2024-03-05 11:00"},
      {"0 * * * *", local(2024, 3, 5, 9, 59, 59), "2024-03-05 10:00"},
      {"*/15 9-17 * * *", local(2024, 3, 5, 7, 45), "2024-03-05 09:00"},
      {"*/15 9-17 * * *", local(2024, 3, 5, 17, 50), "2024-03-06 09:00"},
      {"30 9-17 * * *", local(2024, 3, 5, 18, 10), "2024-03-06 09:30"},
      {"0 0 31 * *", local(2024, 4, 10, 12, 0), "2024-05-31 00:00"},
      {"0 0 29 2 *", local(2024, 3, 1, 0, 0), "2028-02-29 00:00"},
      {"0 0 * 2 *", local(2024, 3, 10, 0, 0), "2025-02-01 00:00"},
      {"0 0 * * 1-5", local(2024, 1, 6, 12, 0), "2024-01-08 00:00"},
      {"0 0 * * 1-2", local(2026, 1, 1, 12, 0), "2026-01-05 00:00"},
      {"*/15 9-17 * * 3", local(2024, 1, 1, 10, 20), "2024-01-03 09:00"},
      {"*/15 9-17 * * 3", local(2024, 1, 3, 17, 50), "2024-01-10 09:00"},
      {"5/20 * * * *", local(2024, 1, 1, 10, 46), "2024-01-01 11:05"},
      {"0 12 * * */2", local(2024, 1, 6, 13, 0), "2024-01-07 12:00"},
  };
  for (const auto& c : cases) {
    // The failure message prints the start time through text() too, so it lacks the seconds the
    // case may depend on.
    EXPECT_EQ(text(parsed(c.expression).next(c.after)), c.next) << c.expression << " after " << text(c.after);
  }
}

// Parses each expression and compares either the text form or the error. A full weekday range
// comes back as "*", missing fields are filled with "*", and text after the fifth field is
// dropped. Day and month are checked by their lower ends: "29-31 2" passes because 29 February can
// occur, while "31 4-6" is refused for April although May has 31 days.
TEST(CronFormatTest, ParsingAndTextForm) {
  struct Case {
    const char* expression;
    const char* error;  // nullptr: accepted; "cast": the conversion error
    const char* text;   // the text form of an accepted expression
  };
  const Case cases[] = {
      {"0 0 * * 1-2", nullptr, "0 0 * * 1-2"},
      {"0 0 1 * 1", "Restricting both date and day of week is not supported", nullptr},
      {"0 0 * 1 1", "Restricting both date and day of week is not supported", nullptr},
      {"0 0 * * 0-6", nullptr, "0 0 * * *"},
      {"1,15 * * * *", "cast", nullptr},
      {"60 * * * *", "Value out of range", nullptr},
      {"5-5 * * * *", "Invalid Range. Upper limit must be greater than lower.", nullptr},
      {"*/0 * * * *", "Step out of range", nullptr},
      {"0 0 30 2 *", "Invalid combination of Day of Month (30) and Month (2)", nullptr},
      {"0 0 31 4-6 *", "Invalid combination of Day of Month (31) and Month (4)", nullptr},
      {"0 0 29-31 2 *", nullptr, "0 0 29-31 2 *"},
      {"0 0 * * * extra", nullptr, "0 0 * * *"},
      {"0  0 * * *", "cast", nullptr},
      {"-1 * * * *", "cast", nullptr},
      {"0 +25 * * *", "Value out of range", nullptr},
      {"0 24 * * *", "Value out of range", nullptr},
      {"0 0 32-33 * *", "Lower restriction out of range", nullptr},
      {"0 0 1-32 * *", "Upper restriction out of range", nullptr},
      {"5-59/10 * * * *", nullptr, "5/10 * * * *"},
      {"30-59 * * * *", nullptr, "30-59 * * * *"},
      {"*/15 9-17 * * 1-5", nullptr, "*/15 9-17 * * 1-5"},
      {"0", nullptr, "0 * * * *"},
      {"", "cast", nullptr},
  };
  for (const auto& c : cases) {
    Velun::cron::format format;
    // The two expected exception types are unrelated, so each needs its own handler. Any other
    // exception leaves the test body and fails the test.
    try {
      format.parse(c.expression);
      EXPECT_EQ(c.error, nullptr) << c.expression;
      // A case meant to be refused has no text form. If parse accepts it, the check above has
      // already failed, and comparing with the null pointer must be avoided.
      if (c.text != nullptr) {
        EXPECT_EQ(format.str(), c.text) << c.expression;
      }
    } catch (const std::out_of_range& error) {
      // This has to be an ASSERT: the next line builds a std::string from c.error, which is
      // undefined for a null pointer.
      ASSERT_NE(c.error, nullptr) << c.expression << ": " << error.what();
      EXPECT_EQ(std::string(error.what()), c.error) << c.expression;
    } catch (const boost::bad_lexical_cast& error) {
      ASSERT_NE(c.error, nullptr) << c.expression;
      EXPECT_EQ(std::string(c.error), "cast") << c.expression;
      EXPECT_EQ(std::string(error.what()), "bad lexical cast: source type value could not be interpreted as target");
    }
  }
}

// A random expression of the grammar, restricted to the early hours now and then, where the
// clocks change.
std::string randomExpression(std::mt19937& random) {
  // Both ends are included in the draw.
  auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  // Returns one field of the expression with values from low to high. With star set it is "*" at
  // once; otherwise one of six forms is drawn, "*" among them.
  auto field = [&](int low, int high, bool star) {
    if (star) return std::string("*");
    switch (pick(0, 5)) {
      case 0: return std::string("*");
      case 1: return std::to_string(pick(low, high));
      case 2: {
        // The lower end stops at high - 1 so that a larger upper end is left to draw; the engine
        // refuses a range such as "5-5".
        const int a = pick(low, high - 1);
        return std::to_string(a) + "-" + std::to_string(pick(a + 1, high));
      }
      // The step goes up to about half the range, for example 30 for minutes and 4 for weekdays,
      // so it stays within what the field can hold.
      case 3: return "*/" + std::to_string(pick(1, (high - low) / 2 + 1));
      case 4: return std::to_string(pick(low, high)) + "/" + std::to_string(pick(1, 7));
      default: {
        const int a = pick(low, high - 1);
        return std::to_string(a) + "-" + std::to_string(pick(a + 1, high)) + "/" + std::to_string(pick(1, 5));
      }
    }
  };
  const bool early = pick(0, 1) == 0;
  const std::string minute = field(0, 59, false);
  // The early form starts between 0 and 4 and ends at 5 or 6, so the range is always ascending and
  // lies around the hours in which the test's zones change their clocks.
  const std::string hour = early ? std::to_string(pick(0, 4)) + "-" + std::to_string(pick(5, 6)) : field(0, 23, false);
  // A weekday is given in one case of four, and day and month then stay "*", because the engine
  // refuses a weekday together with either of them.
  const bool weekday = pick(0, 3) == 0;
  const std::string day = weekday ? "*" : field(1, 31, pick(0, 2) != 0);
  const std::string month = weekday ? "*" : field(1, 12, pick(0, 2) != 0);
  return minute + " " + hour + " " + day + " " + month + " " + (weekday ? field(0, 6, false) : "*");
}

// Collects a run time for each random expression, hands the same questions to the Python script in
// one call, and compares the answers line by line.
TEST(ScheduleTest, RunTimesAcrossZoneChangesMatchZoneinfo) {
  // Instants near the changes of 2024 and 2025 in each zone, and anywhere in between.
  struct Zone {
    const char* name;
    std::vector<Velun::timing::TimePoint> changes;
  };
  // The changes are given in UTC: 01:00 UTC on 31 March 2024 is 02:00 winter time in Berlin. Lord
  // Howe moves its clocks by only 30 minutes, which catches code that assumes a full hour.
  const std::vector<Zone> zones = {
      {"Europe/Berlin", {test::utcTime(2024, 3, 31, 1, 0), test::utcTime(2024, 10, 27, 1, 0),
                         test::utcTime(2025, 3, 30, 1, 0), test::utcTime(2025, 10, 26, 1, 0)}},
      {"America/New_York", {test::utcTime(2024, 3, 10, 7, 0), test::utcTime(2024, 11, 3, 6, 0)}},
      {"Australia/Lord_Howe", {test::utcTime(2024, 4, 6, 15, 0), test::utcTime(2024, 10, 5, 15, 30)}},
  };
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937 random(20240331);
  std::ostringstream input;
  std::vector<std::pair<std::string, long long>> ours;
  for (const auto& zone : zones) {
    test::ZoneGuard guard(zone.name);
    for (int i = 0; i < 120; ++i) {
      const std::string expression = randomExpression(random);
      Velun::basic_cron_schedule schedule;
      try {
        schedule.parse(expression);
      } catch (const Velun::schedule_error&) {
        // Some random combinations cannot be scheduled, such as day 31 in month 2. They are
        // skipped before anything is recorded, so input and ours stay in step.
        continue;
      }
      Velun::timing::TimePoint now;
      // Every third instant lies anywhere in the 730 days from the start of 2024; the others lie
      // within about four hours of a clock change, with a fraction of a second added.
      if (i % 3 == 2) {
        now = test::utcTime(2024, 1, 1, 0, 0) +
              std::chrono::seconds(std::uniform_int_distribution<long long>(0, 2LL * 365 * 86400)(random));
      } else {
        const auto change = zone.changes[static_cast<std::size_t>(i) % zone.changes.size()];
        now = change + std::chrono::seconds(std::uniform_int_distribution<long long>(-4 * 3600, 4 * 3600)(random)) +
              std::chrono::microseconds(std::uniform_int_distribution<long long>(0, 999999)(random));
      }
      const auto run = schedule.nextAfter(now);
      // One question per line, its fields separated by "|", which no expression contains. The
      // instant is the raw tick count of TimePoint, so the script depends on that unit.
      input << zone.name << "|" << expression << "|" << now.time_since_epoch().count() << "\n";
      ours.emplace_back(std::string(zone.name) + " " + expression + " after " +
                            std::to_string(now.time_since_epoch().count()),
                        std::chrono::duration_cast<std::chrono::seconds>(run.time_since_epoch()).count());
    }
  }
  // Of 360 expressions more than 250 must remain, or the comparison would pass while checking
  // little.
  ASSERT_GT(ours.size(), 250u);
  const std::string output = Velun::test::runWithInput(
      "/usr/bin/python3 " + std::string(VELUN_TEST_SOURCE_DIR) + "/tests/fim/schedule/cron_reference.py", input.str());
  std::istringstream lines(output);
  // Answers are matched by position alone, so the script must print exactly one line per question,
  // in order.
  for (const auto& [what, seconds] : ours) {
    std::string line;
    ASSERT_TRUE(std::getline(lines, line)) << output;
    EXPECT_EQ(std::to_string(seconds), line) << what;
  }
}

TEST(ScheduleTest, DaylightSavingChangesOfOneZone) {
  test::ZoneGuard guard("Europe/Berlin");
  struct Case {
    const char* expression;
    Velun::timing::TimePoint now;
    Velun::timing::TimePoint next;
  };
  // Berlin is one hour ahead of UTC in winter and two in summer. In the last case 01:05 UTC is
  // 02:05 in the second pass; 02:20 and 02:40 are passed over, and the run comes at 03:00, which
  // is 02:00 UTC.
  const Case cases[] = {
      {"0 2 * * *", test::utcTime(2024, 3, 20, 12, 0), test::utcTime(2024, 3, 21, 1, 0)},
      // Asked in winter for a run in summer: 03:00 summer time, not today's offset applied to it.
      {"0 3 1 4 *", test::utcTime(2024, 3, 20, 12, 0), test::utcTime(2024, 4, 1, 1, 0)},
      {"0 3 1 11 *", test::utcTime(2024, 10, 20, 12, 0), test::utcTime(2024, 11, 1, 2, 0)},
      // 02:30 does not exist on 31 March: it runs when it would have been, 03:30 summer time.
      {"30 2 * * *", test::utcTime(2024, 3, 30, 23, 0), test::utcTime(2024, 3, 31, 1, 30)},
      // 02:30 exists twice on 27 October: the first one only.
      {"30 2 * * *", test::utcTime(2024, 10, 26, 23, 0), test::utcTime(2024, 10, 27, 0, 30)},
      {"30 2 * * *", test::utcTime(2024, 10, 27, 0, 45), test::utcTime(2024, 10, 28, 1, 30)},
      // The repeated hour runs once, in its first pass: from inside the second pass the next run
      // is the first reading after it.
      {"*/20 * * * *", test::utcTime(2024, 10, 27, 1, 5), test::utcTime(2024, 10, 27, 2, 0)},
  };
  for (const auto& c : cases) {
    Velun::basic_cron_schedule schedule(c.expression);
    EXPECT_EQ(schedule.nextAfter(c.now), c.next) << c.expression;
  }
  // "@hourly" at 10:59:30 local time: 11:00 local time.
  EXPECT_EQ(hourly_schedule().nextAfter(test::utcTime(2024, 7, 1, 8, 59, 30)), test::utcTime(2024, 7, 1, 9, 0));
}

// A program run shortened as a whole reads its schedules on a clock that runs 1/scale as fast
// from the moment it was switched on, and waits the scaled time for a run.
TEST(ScheduleTest, ShortenedSchedulesRunOnAFastClock) {
  using namespace std::chrono_literals;
  test::ZoneGuard guard("UTC");
  test::TestTime time(test::utcTime(2024, 5, 1, 12, 0, 30), 0.01);
  // Declared after the test clock, so the fast clock starts from 12:00:30, and switched off again
  // before the test clock goes, even if the test ends early.
  struct Fast {
    Fast() { Velun::timing::setScaledSchedules(true); }
    ~Fast() { Velun::timing::setScaledSchedules(false); }
  } fast;
  EXPECT_EQ(Velun::timing::scheduleNow(), test::utcTime(2024, 5, 1, 12, 0, 30));
  // At scale 0.01, 300 ms count as 30 s, which takes the schedule clock to exactly 12:01:00. The
  // next run is then 12:02, since a run time must be later than the current one.
  time.advance(300ms);
  EXPECT_EQ(Velun::timing::scheduleNow(), test::utcTime(2024, 5, 1, 12, 1, 0));
  EXPECT_EQ(custom_schedule("* * * * *").next(), test::utcTime(2024, 5, 1, 12, 2, 0));
  EXPECT_EQ(Velun::timing::scheduleWait(60s), 600ms);
  Velun::timing::setScaledSchedules(false);
  EXPECT_EQ(Velun::timing::scheduleNow(), time.now());
  EXPECT_EQ(Velun::timing::scheduleWait(60s), 60s);
}

TEST(ScheduleTest, MidnightInAZoneAheadOfUtc) {
  test::ZoneGuard guard("Etc/GMT-10");  // UTC+10
  test::TestTime time(test::utcTime(2024, 5, 1, 13, 30), 1);
  // 13:30 UTC is 23:30 local time, so local midnight is half an hour away, at 14:00 UTC.
  EXPECT_EQ(midnight_schedule().next(), test::utcTime(2024, 5, 1, 14, 0));
  EXPECT_EQ(custom_schedule("0 0 * * *").next(), midnight_schedule().next());
}

TEST(ScheduleTest, ScheduleTexts) {
  struct Case {
    const char* text;
    const char* written;  // nullptr: refused
    const char* error;
  };
  // The CRON wrapper may be absent or lack its closing bracket, and is written back complete.
  // "CRON(0 0 * * *)" does not turn into "@midnight". With a leading blank, "@hourly" is no longer
  // recognised and fails like an expression with an empty first field.
  const Case cases[] = {
      {"@hourly", "@hourly", nullptr},
      {"@midnight", "@midnight", nullptr},
      {"CRON(5 4 * * *)", "CRON(5 4 * * *)", nullptr},
      {"CRON(30-59 * * * *)", "CRON(30-59 * * * *)", nullptr},
      {"CRON(0 0 * * *)", "CRON(0 0 * * *)", nullptr},
      {"0 0 * * *", "CRON(0 0 * * *)", nullptr},
      {"CRON(0 0 * * *", "CRON(0 0 * * *)", nullptr},
      {"CRON", nullptr, "invalid CRON schedule format"},
      {"x CRON(0 0 * * *)", nullptr, "invalid CRON schedule format"},
      {"CRON 0 0 * * *", nullptr, "invalid CRON schedule format"},
      {"CRON()", nullptr, "bad lexical cast: source type value could not be interpreted as target"},
      {" @hourly", nullptr, "bad lexical cast: source type value could not be interpreted as target"},
      {"CRON(61 * * * *)", nullptr, "Value out of range"},
  };
  for (const auto& c : cases) {
    try {
      const auto schedule = makeSchedule(c.text);
      ASSERT_NE(c.written, nullptr) << c.text;
      EXPECT_EQ(scheduleToString(schedule), c.written) << c.text;
    } catch (const Velun::schedule_error& error) {
      // Stops before c.error is used, as it is null for the accepted texts. The engine's range and
      // conversion errors arrive here as schedule_error with their wording unchanged.
      ASSERT_EQ(c.written, nullptr) << c.text << ": " << error.what();
      EXPECT_EQ(std::string(error.what()), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace FIM
