// The cron engine under the integrity scan schedules: a five-field expression (minute, hour, day
// of month, month, day of week), parsed from text, written back as text, and asked for the next
// wall-clock time at which it matches. It knows nothing of time zones; the schedules convert.
//
// The grammar is small on purpose: one item per field ("*", a number, "a-b", "*/s", "a/s",
// "a-b/s"), no lists, no names, and a restricted day of week never together with a restricted
// day of month or month.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace Velun::cron {

// A wall-clock reading on the proleptic Gregorian calendar, with no zone.
using LocalTime = std::chrono::local_time<std::chrono::microseconds>;

// One field of an expression.
class range {
 public:
  range(std::uint32_t minimum, std::uint32_t maximum);

  // The value v alone; std::out_of_range "Value out of range" outside the bounds.
  void setFixed(std::uint32_t v);
  // The first allowed value; std::out_of_range "Lower restriction out of range".
  void setLower(std::uint32_t v);
  // The last allowed value; std::out_of_range "Upper restriction out of range".
  void setUpper(std::uint32_t v);
  // std::out_of_range "Step out of range" for 0.
  void setStep(std::uint32_t s);
  // Back to the first allowed value (a fixed range keeps its value).
  void reset();
  // Puts the value on the first allowed value at or after v (the last allowed one when none is);
  // true when v itself is not allowed. std::out_of_range "Value out of range" outside the bounds.
  bool seek(std::uint32_t v);
  // The next allowed value; true when it wrapped to the first (a fixed range always wraps).
  bool advance();
  std::string str() const;

  bool isFixed() const { return fixed; }
  std::uint32_t getValue() const { return value; }
  std::uint32_t getLower() const { return lower; }

 private:
  bool fixed = false;
  std::uint32_t value;
  std::uint32_t minimum;
  std::uint32_t maximum;
  std::uint32_t step = 1;
  std::uint32_t lower;
  std::uint32_t upper;
};

class format {
 public:
  enum Field : std::size_t { MINUTE = 0, HOUR = 1, DAY_OF_MONTH = 2, MONTH = 3, DAY_OF_WEEK = 4 };

  format();
  virtual ~format();
  format(const format&) = default;
  format& operator=(const format&) = default;

  // Applies an expression text. Range errors are std::out_of_range; a field, bound or step that
  // is not a number is boost::bad_lexical_cast. The first failure in field order wins.
  virtual void parse(const std::string& text);
  // The five field texts joined by single spaces.
  virtual std::string str() const;

  // The first wall-clock time strictly after `after` (seconds and fractions ignored) at which the
  // expression matches. std::out_of_range when the search passes the year 9999.
  LocalTime next(LocalTime after) const;

  const range& field(Field which) const { return ranges_[which]; }

 private:
  std::vector<range> ranges_;
};

}  // namespace Velun::cron
