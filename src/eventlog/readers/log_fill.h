// Whether a log is about to overwrite records its reader has not read yet, which is when holding
// back for a full queue stops being free: the records not read then are lost for every
// destination. While it presses, the reader's offers say that holding back loses records
// (Offering::setHoldingBackLoses) and the queues pass full queues over, so a destination slower than
// the records misses what the log cannot keep for it and the others are held back no longer than
// the log affords. A burst the log holds with room to spare costs records for no destination:
// the queues' time bound alone limits how long the others wait for a slow one then. A backlog
// (records that waited before the reader reached them) is waited for while the log holds it.
//
// It presses when records are coming in and the log is filling up with records not read yet:
//   - the records not read fill half of what the log holds and, at the pace they have grown over
//     the last second (since the look of that second that found the fewest, or since the last
//     look when that came longer ago), would fill the rest within kLead (a small log, or one
//     filling fast), or
//   - they fill three quarters of it and the records written over the last second would fill
//     the rest within kRecordsLead (a large log filling slowly);
// and lets go when no record came for kQuietEnds (nothing more can overwrite what is not read;
// the time bound rules again), or once the records not read are down to half of what they were
// when it began (the reader has caught up with what held it back).
// The queues pass over those that truly held the reader back when it began to press (its waits
// for them over the second or two before add up to more than a moment); when a second of pressing
// has not brought the records not read down, another destination holds the reader back, and the
// reader renews the press (takeRenewal) so that the queues full by then are passed over.
//
// What the log holds is counted in records: its maximum size over the bytes its records take
// each now (the channel interface tells both), or, where the interface tells only whether the
// log is full (the classic one), the records of a full log. A log that holds no record, or that
// is not full where nothing more is told, presses nothing.
//
// Looks cost a few calls of the event-log interface: a reader looks at most every kLookEvery
// while it offers records, not for every record.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Velun {

class LogFill {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kLookEvery{50};
  // The time over which the records' pace is judged.
  static constexpr std::chrono::milliseconds kPaceOver{1000};
  static constexpr std::chrono::seconds kLead{5};
  static constexpr std::chrono::seconds kRecordsLead{10};
  static constexpr std::chrono::milliseconds kQuietEnds{500};
  static constexpr std::chrono::seconds kRenewAfter{1};

  // The records a log of that many records and bytes holds at most under its maximum size.
  static std::uint64_t recordsHeld(std::uint64_t count, std::uint64_t bytes, std::uint64_t maxBytes);

  // Whether the last look is older than kLookEvery.
  bool lookDue(TimePoint now) const { return !looked_ || now - lookedAt_ >= kLookEvery; }
  // A look: what the log holds at most in records (0: not known), how many of the records it
  // holds the reader has not handled, and the number of its newest record. Whether holding back
  // loses records now.
  bool look(std::uint64_t held, std::uint64_t unread, std::uint64_t newest, TimePoint now);
  // A look that could not be made: the answer stays.
  void lookedAt(TimePoint now) {
    looked_ = true;
    lookedAt_ = now;
  }
  bool pressing() const { return pressing_; }
  // Whether the records the reader reaches next were waiting before it reached them: they are
  // numbered up to the newest record of the first look after the log's opening, or after an
  // outage of every destination (backlogFollows). A backlog may be waited for past the queues'
  // time bound while the log holds it; what comes while the reader runs is none.
  bool backlog() const { return backlog_; }
  // No destination took the records for a while: what the log holds when the reader next looks
  // waited for them all.
  void backlogFollows() { backlogDue_ = true; }
  // Whether the press is to be renewed since this was last asked.
  bool takeRenewal() {
    const bool renewal = renewal_;
    renewal_ = false;
    return renewal;
  }

 private:
  struct Sample {
    TimePoint at{};
    std::uint64_t unread = 0;
    std::uint64_t newest = 0;
  };
  // Enough for the looks of kPaceOver at kLookEvery, with room for looks that come late.
  static constexpr std::size_t kSamples = 32;

  // The look at most kPaceOver old that found the fewest records not read (the latest of equals),
  // else the last look (nullptr: none yet).
  const Sample* paceSample(TimePoint now) const;
  void keep(const Sample& sample);
  static bool startsPressing(std::uint64_t held, std::uint64_t unread, const Sample& before, std::uint64_t newest,
                             TimePoint now);

  std::array<Sample, kSamples> samples_{};
  std::size_t first_ = 0;
  std::size_t kept_ = 0;
  bool pressing_ = false;
  std::uint64_t pressedAt_ = 0;  // the records not read when it began to press
  // The records not read when the press began or was last renewed or judged, and when.
  std::uint64_t judgedUnread_ = 0;
  TimePoint judgedAt_{};
  bool renewal_ = false;
  std::uint64_t newestSeen_ = 0;
  TimePoint cameAt_{};  // when the newest record was first seen
  bool looked_ = false;
  TimePoint lookedAt_{};
  // The newest record of the backlog, and whether the next look sets it.
  std::uint64_t backlogThrough_ = 0;
  bool backlogDue_ = true;
  bool backlog_ = false;
};

}  // namespace Velun
