// Checks that numbered records arrived once each: the numbers are read out of received lines
// (after a marker such as "seq="), compared with the range that was sent, and what is wrong is
// said as ranges ("missing 120-180, 300; duplicated 57-60 (x2)") so that a failure shows where
// a restart lost or repeated records.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace Velun::test {

// A closed range of record numbers.
struct NumberRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const NumberRange&) const = default;
};

struct SequenceReport {
  std::size_t numbered = 0;                // lines that carried a number
  std::vector<NumberRange> missing;        // sent, never received
  std::vector<NumberRange> duplicated;     // received more than once
  std::size_t extraCopies = 0;             // copies beyond the first, over all numbers
  std::vector<NumberRange> unexpected;     // received, never sent
  std::vector<NumberRange> late;           // received after a greater number

  bool complete() const { return missing.empty(); }
  // How many records were sent and never received.
  std::uint64_t missingCount() const;
  bool exact() const { return missing.empty() && duplicated.empty() && unexpected.empty(); }
  // Every number arrived after the smaller ones (a repeat counts as late).
  bool inOrder() const { return late.empty(); }
  // "received N numbered lines; missing ...; duplicated ... (E extra copies); unexpected ...;
  // out of order ..."
  std::string describe() const;
};

// The decimal number that follows the marker in the line (the first occurrence), if any.
std::optional<std::uint64_t> numberAfter(std::string_view line, std::string_view marker);

// The records first..last were sent once each; the lines are what a receiver got (lines without
// the marker, such as heartbeats, are not counted).
SequenceReport checkSequence(const std::vector<std::string>& lines, std::string_view marker, std::uint64_t first,
                             std::uint64_t last);

// A reader subscribes to a log some time after the agent says it started, and on a first start
// it reads only what comes after its subscription. This writes a probe record (one that carries
// no sequence number) and waits a moment for it, again and again, until one is seen: from then
// on the log is read. False when none was seen in time.
bool probeUntilSeen(const std::function<bool()>& writeProbe, const std::function<bool()>& seen,
                    std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Sorted numbers as ranges of consecutive values.
std::vector<NumberRange> rangesOf(std::vector<std::uint64_t> numbers);
std::string rangesText(const std::vector<NumberRange>& ranges);

}  // namespace Velun::test
