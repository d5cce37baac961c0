/*
 * Reads a five-field cron text and finds the next minute that matches it. format::parse splits the
 * text at spaces and fills one range per field, each with limits, a step or a fixed value.
 * format::next hands copies of the ranges to CronSearch, which seeks every field near the given
 * time and then counts upwards until a candidate lies after it. Malformed numbers throw
 * boost::bad_lexical_cast, and values or combinations that are not allowed throw
 * std::out_of_range.
 */
#include "fim/schedule/cron_format.h"

#include <algorithm>
#include <optional>
#include <stdexcept>

#include <boost/lexical_cast/bad_lexical_cast.hpp>

namespace Velun::cron {

namespace {

namespace chr = std::chrono;

// Bounds the search: past this year compose throws, which ends the otherwise endless loop in run.
constexpr int kCronLastYear = 9999;

// An unsigned 32-bit decimal: one optional sign, then digits only; "-n" wraps modulo 2^32 as
// the unsigned reading of the text does, so that it then fails the range checks.
std::uint32_t cronNumber(const std::string& text) {
  std::size_t pos = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    pos = 1;
  }
  if (pos == text.size()) throw boost::bad_lexical_cast();
  std::uint64_t value = 0;
  for (; pos < text.size(); ++pos) {
    const char c = text[pos];
    if (c < '0' || c > '9') throw boost::bad_lexical_cast();
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so value stays small enough for the next multiplication by ten and
    // a long text cannot overflow 64 bits.
    if (value > 0xFFFFFFFFull) throw boost::bad_lexical_cast();
  }
  const auto result = static_cast<std::uint32_t>(value);
  return negative ? static_cast<std::uint32_t>(0u - result) : result;
}

// The text split at every space: adjacent spaces make empty pieces, an empty text one piece.
std::vector<std::string> cronPieces(const std::string& text) {
  std::vector<std::string> pieces(1);
  for (const char c : text) {
    if (c == ' ') {
      pieces.emplace_back();
    } else {
      pieces.back() += c;
    }
  }
  return pieces;
}

// Splits at the first dash. "1-2-3" fails because "2-3" is no number, and "5-5" because the limits
// must differ. The lower limit is set first, which also moves the current value to it.
void parseCronRange(range& field, const std::string& text) {
  const std::size_t dash = text.find('-');
  const std::uint32_t a = cronNumber(text.substr(0, dash));
  const std::uint32_t b = cronNumber(text.substr(dash + 1));
  if (a >= b) throw std::out_of_range("Invalid Range. Upper limit must be greater than lower.");
  field.setLower(a);
  field.setUpper(b);
}

void parseCronField(range& field, const std::string& text) {
  if (text == "*") return;
  // The slash is looked for before the dash because the part to its left may be a range: "10-30/5"
  // has limits 10 and 30 and step 5.
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    const std::string left = text.substr(0, slash);
    if (left.find('-') != std::string::npos) {
      parseCronRange(field, left);
    } else if (!left.empty() && left != "*") {
      // A single number before the slash is a start with the upper limit left alone: "5/15" for
      // minutes gives 5, 20, 35 and 50.
      field.setLower(cronNumber(left));
    }
    field.setStep(cronNumber(text.substr(slash + 1)));
  } else if (text.find('-') != std::string::npos) {
    parseCronRange(field, text);
  } else {
    field.setFixed(cronNumber(text));
  }
}

// The working state of one search: a copy of the ranges and the year of the candidate.
class CronSearch {
 public:
  CronSearch(const std::vector<range>& ranges, const range& weekdays)
      : w_(ranges), weekdayRestricted_(weekdays.str() != "*") {}

  LocalTime run(LocalTime after) {
    const chr::local_days afterDay = chr::floor<chr::days>(after);
    const chr::year_month_day date{afterDay};
    const chr::hh_mm_ss clock{chr::floor<chr::minutes>(after - afterDay)};
    year_ = static_cast<int>(date.year());
    auto& minute = w_[format::MINUTE];
    auto& hour = w_[format::HOUR];
    if (!minute.isFixed()) minute.seek(static_cast<std::uint32_t>(clock.minutes().count()));
    // When the hour is not the clock's own, the minutes of the clock mean nothing and start again
    // from the first allowed one.
    if (hour.seek(static_cast<std::uint32_t>(clock.hours().count()))) minute.reset();

    if (!weekdayRestricted_) {
      setDayAndMonth(date);
    } else {
      if (w_[format::DAY_OF_WEEK].seek(chr::weekday{afterDay}.c_encoding())) {
        hour.reset();
        minute.reset();
      }
      // The day found may lie before the start: for weekdays 1-5 and a Saturday, seek gives
      // Friday, one day back. The loop below then moves on to Monday.
      moveToWeekday(afterDay, false);
    }
    for (;;) {
      if (const auto candidate = compose(); candidate && *candidate > after) return *candidate;
      if (increment()) {
        ++year_;
        for (auto& field : w_) field.reset();
      }
    }
  }

 private:
  // The candidate of the current values; none when the day does not exist.
  std::optional<LocalTime> compose() const {
    if (year_ > kCronLastYear) throw std::out_of_range("Year is out of valid range: 1400..9999");
    const chr::year_month_day date{chr::year{year_}, chr::month{w_[format::MONTH].getValue()},
                              chr::day{w_[format::DAY_OF_MONTH].getValue()}};
    // A date such as 29 February 2025 is skipped, not an error: "0 0 29 2 *" asked in March 2024
    // goes through the years to 2028.
    if (!date.ok()) return std::nullopt;
    return LocalTime{chr::local_days{date} + chr::hours{w_[format::HOUR].getValue()} +
                     chr::minutes{w_[format::MINUTE].getValue()}};
  }

  void setDayAndMonth(const chr::year_month_day& date) {
    // seek is true when the field could not take the date's own value. For 20 March with month 6
    // and any day, the month becomes 6, the day goes back to 1 and the time to its first values,
    // giving 1 June.
    const bool changedDay = w_[format::DAY_OF_MONTH].seek(static_cast<unsigned>(date.day()));
    const bool changedMonth = w_[format::MONTH].seek(static_cast<unsigned>(date.month()));
    if (changedMonth) w_[format::DAY_OF_MONTH].reset();
    if (changedDay || changedMonth) {
      w_[format::HOUR].reset();
      w_[format::MINUTE].reset();
    }
  }

  void moveToWeekday(chr::local_days from, bool carry) {
    int k = static_cast<int>(w_[format::DAY_OF_WEEK].getValue()) - static_cast<int>(chr::weekday{from}.c_encoding());
    // After a carry the target must lie ahead: from Friday (5) to Monday (1) k is -4 and becomes
    // 3. A fixed weekday gives 0 and becomes 7, the same day a week later.
    if (carry && k < 1) k += 7;
    const chr::local_days target = from + chr::days{k};
    const chr::year_month_day date{target};
    setDayAndMonth(date);
    year_ = static_cast<int>(date.year());
  }

  // Moves to the next allowed minute; true for a carry out of the whole date.
  bool increment() {
    // Works like an odometer: a field that moves on without wrapping ends the step, and one that
    // wraps passes the carry to the next larger field.
    if (!w_[format::MINUTE].advance()) return false;
    if (!w_[format::HOUR].advance()) return false;
    if (!weekdayRestricted_) {
      if (!w_[format::DAY_OF_MONTH].advance()) return false;
      return w_[format::MONTH].advance();
    }
    // Day of month and month are unrestricted here, so the candidate day exists.
    const auto candidate = compose();
    const chr::local_days current = candidate ? chr::floor<chr::days>(*candidate) : chr::local_days{};
    const bool carry = w_[format::DAY_OF_WEEK].advance();
    moveToWeekday(current, carry);
    // The new date already carries its year, so the caller must not add another.
    return false;
  }

  std::vector<range> w_;
  bool weekdayRestricted_;
  int year_ = 1970;
};

}  // namespace

range::range(std::uint32_t minimumValue, std::uint32_t maximumValue)
    : value(minimumValue), minimum(minimumValue), maximum(maximumValue), lower(minimumValue), upper(maximumValue) {}

void range::setFixed(std::uint32_t v) {
  // Called for its limit check: a value such as minute 60 throws here before anything has changed.
  seek(v);
  value = v;
  fixed = true;
}

void range::setLower(std::uint32_t v) {
  if (v < minimum || v > maximum) throw std::out_of_range("Lower restriction out of range");
  lower = v;
  reset();
}

void range::setUpper(std::uint32_t v) {
  if (v < minimum || v > maximum) throw std::out_of_range("Upper restriction out of range");
  upper = v;
}

void range::setStep(std::uint32_t s) {
  // seek divides by the step, so zero must not get in.
  if (s == 0) throw std::out_of_range("Step out of range");
  step = s;
}

// A fixed value survives, so resetting a whole set of ranges keeps the single numbers of the text.
void range::reset() {
  if (!fixed) value = lower;
}

// Moves to the first allowed value at or after v, or to the last one when none follows; true when
// the result differs from v. With step 15 in 0-59, 20 gives q = 2 and 30, while 50 gives 60,
// beyond the limit, and falls back to 45. The value may thus lie before v, and callers must go on
// counting from there.
bool range::seek(std::uint32_t v) {
  if (v < minimum || v > maximum) throw std::out_of_range("Value out of range");
  if (fixed) return v != value;
  const std::uint32_t c = v < lower ? lower : std::min(v, upper);
  const std::uint32_t q = (c - lower + step - 1) / step;
  std::uint64_t candidate = lower + static_cast<std::uint64_t>(q) * step;
  if (candidate > upper && q > 0) candidate = lower + static_cast<std::uint64_t>(q - 1) * step;
  value = static_cast<std::uint32_t>(candidate);
  return v != value;
}

bool range::advance() {
  // A fixed field has no next value, so each step is a carry into the next field.
  if (fixed) return true;
  const std::uint64_t nextValue = static_cast<std::uint64_t>(value) + step;
  // With step 15 in 0-59, 45 would go to 60, so the value returns to 0 and the carry is reported.
  if (nextValue > upper) {
    value = lower;
    return true;
  }
  value = static_cast<std::uint32_t>(nextValue);
  return false;
}

std::string range::str() const {
  if (fixed) return std::to_string(value);
  if (lower == minimum && upper == maximum) return step > 1 ? "*/" + std::to_string(step) : "*";
  // The upper limit is written when it is restricted or when there is no step: minutes from 5 give
  // "5-59" with step 1, but "5/15" with step 15.
  std::string text = std::to_string(lower);
  // Appended piece by piece: cheaper than a temporary, and it keeps g++ 12's optimiser from a
  // false overlap warning on the temporary.
  if (upper < maximum || (step == 1 && lower < upper)) {
    text += '-';
    text += std::to_string(upper);
  }
  if (step > 1) {
    text += '/';
    text += std::to_string(step);
  }
  return text;
}

// Minute, hour, day of month, month and weekday, in the order of the text. Weekdays run from 0 for
// Sunday to 6, so 7 is refused.
format::format() : ranges_{range(0, 59), range(0, 23), range(1, 31), range(1, 12), range(0, 6)} {}

format::~format() = default;

void format::parse(const std::string& text) {
  std::vector<std::string> fields = cronPieces(text);
  // Only pads: "30 4" becomes "30 4 * * *". Pieces after the fifth are kept but not read, and a
  // double space leaves an empty field that fails as a number.
  fields.resize(std::max<std::size_t>(fields.size(), 5), "*");
  for (std::size_t k = 0; k < 5; ++k) {
    // The search moves either by date or by weekday, so a text that restricts both is refused.
    if (k == DAY_OF_WEEK && fields[k] != "*" && (fields[DAY_OF_MONTH] != "*" || fields[MONTH] != "*")) {
      throw std::out_of_range("Restricting both date and day of week is not supported");
    }
    parseCronField(ranges_[k], fields[k]);
  }
  const std::uint32_t d = ranges_[DAY_OF_MONTH].isFixed() ? ranges_[DAY_OF_MONTH].getValue()
                                                          : ranges_[DAY_OF_MONTH].getLower();
  const std::uint32_t m = ranges_[MONTH].isFixed() ? ranges_[MONTH].getValue() : ranges_[MONTH].getLower();
  // Dates such as 31 April or 30 February would send the search to its last year without a result.
  // 29 February passes, since leap years have it.
  if ((d == 31 && (m == 4 || m == 6 || m == 9 || m == 11)) || (d >= 30 && m == 2)) {
    throw std::out_of_range("Invalid combination of Day of Month (" + std::to_string(d) + ") and Month (" +
                            std::to_string(m) + ")");
  }
}

std::string format::str() const {
  std::string text;
  for (const auto& field : ranges_) {
    if (!text.empty()) text += ' ';
    text += field.str();
  }
  return text;
}

LocalTime format::next(LocalTime after) const {
  // The search works on its own copy of the ranges, so this format is unchanged and the same time
  // gives the same answer again.
  return CronSearch(ranges_, ranges_[DAY_OF_WEEK]).run(after);
}

}  // namespace Velun::cron
