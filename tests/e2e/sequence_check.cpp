/*
 * Judges what receivers got of numbered records: which numbers are missing, repeated, outside the
 * wanted range or out of order. checkSequence takes each line's number from numberAfter, counts
 * the copies and has rangesOf fold single numbers into ranges; describe puts the report into one
 * line of text through rangesText. probeUntilSeen stands apart and repeats a probe until its
 * caller sees it arrive.
 */
#include "sequence_check.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <sstream>
#include <thread>

namespace Velun::test {

// Only the first marker in the line counts, and digits must follow it at once: "seq12 b" gives 12,
// "seqx1 seq1" gives nothing. A number too large for 64 bits gives nothing either.
std::optional<std::uint64_t> numberAfter(std::string_view line, std::string_view marker) {
  const std::size_t at = line.find(marker);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = line.data() + at + marker.size();
  const char* end = line.data() + line.size();
  std::uint64_t value = 0;
  const auto [stop, error] = std::from_chars(begin, end, value);
  if (error != std::errc() || stop == begin) return std::nullopt;
  return value;
}

// Writes a new probe about every 300 ms, so several may arrive. A failed write ends it at once;
// the timeout is checked only between rounds, so the last round may run past it.
bool probeUntilSeen(const std::function<bool()>& writeProbe, const std::function<bool()>& seen,
                    std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!writeProbe()) return false;
    const auto patience = std::chrono::steady_clock::now() + std::chrono::milliseconds(300);
    while (std::chrono::steady_clock::now() < patience) {
      if (seen()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  return false;
}

// Takes its own copy to sort, and drops repeats: 7, 2, 1, 2, 3 becomes 1-3 and 7.
std::vector<NumberRange> rangesOf(std::vector<std::uint64_t> numbers) {
  std::sort(numbers.begin(), numbers.end());
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<NumberRange> ranges;
  for (const std::uint64_t n : numbers) {
    if (!ranges.empty() && ranges.back().last + 1 == n) {
      ranges.back().last = n;
    } else {
      ranges.push_back({n, n});
    }
  }
  return ranges;
}

std::string rangesText(const std::vector<NumberRange>& ranges) {
  std::ostringstream text;
  // A failure after a fault can list thousands of ranges: the first ones say where it began.
  constexpr std::size_t kShown = 20;
  for (std::size_t i = 0; i < ranges.size() && i < kShown; ++i) {
    if (i > 0) text << ", ";
    text << ranges[i].first;
    if (ranges[i].last != ranges[i].first) text << "-" << ranges[i].last;
  }
  if (ranges.size() > kShown) text << ", ... (" << ranges.size() << " ranges)";
  return text.str();
}

SequenceReport checkSequence(const std::vector<std::string>& lines, std::string_view marker, std::uint64_t first,
                             std::uint64_t last) {
  SequenceReport report;
  std::map<std::uint64_t, std::size_t> seen;
  std::vector<std::uint64_t> late;
  std::optional<std::uint64_t> greatest;
  for (const auto& line : lines) {
    if (const auto n = numberAfter(line, marker)) {
      ++report.numbered;
      // A repeat is counted as duplicated; only a first copy below the greatest
      // number seen so far arrived out of order.
      const bool firstCopy = ++seen[*n] == 1;
      // Of 1, 3, 2 the 2 is late; in 1, 2, 3, 2 the second 2 is only a repeat.
      if (firstCopy && greatest && *n < *greatest) late.push_back(*n);
      if (!greatest || *n > *greatest) greatest = n;
    }
  }
  std::vector<std::uint64_t> missing;
  std::vector<std::uint64_t> duplicated;
  std::vector<std::uint64_t> unexpected;
  for (std::uint64_t n = first; n <= last && last >= first; ++n) {
    if (!seen.contains(n)) missing.push_back(n);
  }
  for (const auto& [n, copies] : seen) {
    if (n < first || n > last) unexpected.push_back(n);
    // Independent of the range check: a repeated number outside the range is reported as both.
    // Three copies add two extra ones.
    if (copies > 1) {
      duplicated.push_back(n);
      report.extraCopies += copies - 1;
    }
  }
  report.missing = rangesOf(std::move(missing));
  report.duplicated = rangesOf(std::move(duplicated));
  report.unexpected = rangesOf(std::move(unexpected));
  report.late = rangesOf(std::move(late));
  return report;
}

std::uint64_t SequenceReport::missingCount() const {
  std::uint64_t records = 0;
  // Both ends belong to the gap: 2-2 and 5-7 make 1 + 3 = 4 records.
  for (const NumberRange& gap : missing) records += gap.last - gap.first + 1;
  return records;
}

std::string SequenceReport::describe() const {
  std::ostringstream text;
  text << "received " << numbered << " numbered lines";
  if (!missing.empty()) text << "; missing " << rangesText(missing);
  if (!duplicated.empty()) text << "; duplicated " << rangesText(duplicated) << " (" << extraCopies << " extra copies)";
  if (!unexpected.empty()) text << "; unexpected " << rangesText(unexpected);
  if (!late.empty()) text << "; out of order " << rangesText(late);
  return text.str();
}

}  // namespace Velun::test
