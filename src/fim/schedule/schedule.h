// fim/schedule/: cron expressions, schedules, their check and the scheduler of the integrity
// scans. It may use base/ and the value checks of platform/common/.
//
// When an integrity scan runs: schedule objects that turn a cron expression into the next run
// time in UTC, the fixed "@hourly" and "@midnight" schedules, an operator's own expression, and
// the schedule texts a scan directive stores ("@hourly", "@midnight", "CRON(" expression ")").
//
// Schedules are made once, shared by a directive and the scheduler, and never changed: next()
// and str() run on several threads without a lock. "Now" is the timing seam's schedule clock.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "fim/schedule/cron_format.h"
#include "base/timing.h"

namespace Velun {

class schedule_error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class basic_schedule {
 public:
  virtual ~basic_schedule();
  virtual std::string str() const = 0;
  virtual void parse(const std::string& text) = 0;
  // The next run time (UTC) strictly after now.
  virtual timing::TimePoint next() const = 0;
};

// A schedule of a cron expression read on the local wall clock. The wall-clock time the
// expression gives is converted with the zone rules of that time itself, so a run after a
// daylight-saving change happens at the wall-clock time it names.
class basic_cron_schedule : public basic_schedule, public cron::format {
 public:
  basic_cron_schedule();
  // Throws schedule_error when the expression does not parse.
  explicit basic_cron_schedule(const std::string& expression);

  std::string str() const override;
  // The expression's range and conversion errors become schedule_error with the same message.
  void parse(const std::string& text) override;
  timing::TimePoint next() const override;
  // The first run time strictly after the given instant.
  timing::TimePoint nextAfter(timing::TimePoint now) const;
};

// Every day at 00:00: the schedule of a directive made in memory.
class midnight_schedule : public basic_cron_schedule {
 public:
  midnight_schedule();
  std::string str() const override;
};

}  // namespace Velun

namespace FIM {

inline const std::string SCHEDULE_HOURLY = "@hourly";
inline const std::string SCHEDULE_MIDNIGHT = "@midnight";

// What the stored text "@midnight" makes.
class midnight_schedule : public Velun::basic_cron_schedule {
 public:
  midnight_schedule();
  std::string str() const override;
};

class hourly_schedule : public Velun::basic_cron_schedule {
 public:
  hourly_schedule();
  std::string str() const override;
};

// An operator's expression; stored as "CRON(" expression ")".
class custom_schedule : public Velun::basic_cron_schedule {
 public:
  explicit custom_schedule(const std::string& expression);
};

// "@hourly", "@midnight", "CRON(" expression ")" (a missing ")" is tolerated, whatever follows
// it is ignored) or a bare expression. Throws Velun::schedule_error.
std::shared_ptr<Velun::basic_schedule> makeSchedule(const std::string& text);
// The inverse of makeSchedule.
std::string scheduleToString(const std::shared_ptr<Velun::basic_schedule>& schedule);

}  // namespace FIM
