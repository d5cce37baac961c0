// What the whole-road tests of numbered Security records share: a host with the logon objective
// and a disk cache, records that carry their number in the workstation name ("seq<N>", which
// every rendering shows in its message), receivers' lines joined and checked, and the counts the
// agent's log states.
#pragma once

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "../../destinations/peers.h"
#include "../agent_harness.h"
#include "../sequence_check.h"

namespace Velun::e2e {

// A TCP line collector with small, fixed receive buffers (tests/e2e/peers/line_collector.py).
// Stalled (SIGSTOP), it takes in only a few kilobytes, so that what the agent has sent it is
// bounded by the agent's own socket buffer; rsyslog's receive buffer grows to tens of megabytes,
// which would hide a full queue. A line cut by the end of its connection is a line of its own.
class LineCollector {
 public:
  // `rate`: the bytes a second it reads at most, `lines` the lines a second (0: as fast as it
  // can), with the smallest receive buffer, so that its sender sees its window open every
  // fraction of a second. `receiveBuffer` replaces the small buffers for a collector that is never
  // stalled or slowed: one far above the loopback's segment size, which a small buffer can leave
  // shut for good.
  // `port`: the port to listen on, from test::freeLoopbackPort() (0: one the kernel picks), so
  // that a collector started again on it takes the place of one that ended.
  explicit LineCollector(std::size_t rate = 0, std::size_t lines = 0, std::size_t receiveBuffer = 0,
                         unsigned short port = 0);
  // A receive buffer for a collector that only has to keep up.
  static constexpr std::size_t KEEPS_UP_BUFFER = 1 << 20;
  // The kernel's own receive buffer, which grows as the collector reads (as most collectors
  // leave it), also for a collector that reads at a limited rate.
  static constexpr std::size_t KERNEL_BUFFER = ~std::size_t{0};
  unsigned short port() const { return port_; }
  std::vector<std::string> lines() const;
  // How many lines it has written so far, reading only what came since the last count: a test
  // may poll a large output often while the agent works beside it.
  std::size_t lineCount() const;
  // The whole lines written after `offset` (a byte offset into the output, 0 at first), which
  // moves past them: a test that polls for one record reads each line once.
  std::vector<std::string> linesAfter(std::uint64_t& offset) const;
  void pause() { process_->signal(SIGSTOP); }
  void resume() { process_->signal(SIGCONT); }
  // Reads as fast as it can from now on.
  void unlimit() { process_->signal(SIGUSR1); }
  // Reads at most that many lines a second from now on (a collector made with a line limit).
  void limitLines(std::size_t lines) const;
  // Ends it as SIGKILL does: the kernel resets its connections, and what their receive buffers
  // held is lost. What it wrote stays readable.
  void kill();
  // What the collector wrote to its standard error (why it ended, when it did), its process state
  // and its sockets as the kernel lists them.
  std::string errors() const;

 private:
  test::TemporaryDirectory directory_;
  unsigned short port_ = 0;
  std::unique_ptr<test::PeerProcess> process_;
  mutable std::uint64_t counted_ = 0;
  mutable std::size_t lineCount_ = 0;
};

// The number of records a test writes: the variable's value when it is at least `least`,
// rounded down to a multiple of `multiple`, else the default.
std::uint64_t recordsAsked(const char* variable, std::uint64_t least, std::uint64_t multiple, std::uint64_t byDefault);

// What one record takes of the Security log (the simulated host's records of the tests' template).
inline constexpr std::uint64_t kRoadRecordBytes = 1500;
// The Security log's size where a test does not set it: the host's standard 20 MB.
inline constexpr std::uint64_t kRoadSecurityDefaultBytes = 20971520;

// The sum of the counts in the agent's log lines that hold the text, each count being the number
// that follows `before` in the line ("missed " for a destination's misses).
std::uint64_t loggedCount(const AgentProcess& agent, const std::string& text, const std::string& before);

class RoadRecords : public ::testing::Test {
 protected:
  void SetUp() override;

  // Gives another host the set-up of this test's host (the objective, the disk cache).
  static void prepare(const AgentHost& host);

  // Writes the records first..last into the Security log in one run of the host's tool; their
  // record ids.
  AgentHost::Written writeRecords(std::uint64_t first, std::uint64_t last) { return writeRecordsTo(host_, first, last); }
  AgentHost::Written writeRecordsTo(const AgentHost& host, std::uint64_t first, std::uint64_t last);
  // Waits until the agent reads the Security log: a probe record (no number) reached every receiver.
  using Lines = std::function<std::vector<std::string>()>;
  bool readsSecurityAt(const std::vector<Lines>& receivers) { return readsSecurityAt(host_, receivers); }
  bool readsSecurityAt(const AgentHost& host, const std::vector<Lines>& receivers);
  bool readsSecurity(const std::vector<const test::Rsyslog*>& receivers);

  static std::vector<std::string> joined(const std::vector<const test::Rsyslog*>& receivers);
  // How many numbered lines the receivers hold (repeats included).
  static std::size_t numbered(const std::vector<const test::Rsyslog*>& receivers, std::uint64_t last);
  // Whether the receivers hold every record first..last.
  static bool holds(const std::vector<const test::Rsyslog*>& receivers, std::uint64_t first, std::uint64_t last);

  // The record id the saved Security position names; 0 when none.
  std::uint64_t savedRecordId() const;
  // Sizes the Security log (of this test's host, or of another) to keep `bytes`; older records
  // are overwritten beyond them.
  bool securityLogBytes(std::uint64_t bytes) const { return securityLogBytesOf(host_, bytes); }
  static bool securityLogBytesOf(const AgentHost& host, std::uint64_t bytes);
  // Sizes the Security log to keep about this many of the tests' records.
  bool securityKeeps(std::uint64_t records) const { return securityLogBytes(records * kRoadRecordBytes); }
  // Whether a Security position is saved at all.
  bool positionSaved() const;
  // The last record id the reader had handled when it saved a position that queued events held
  // back (0 when none was held back).
  std::uint64_t savedReadThrough() const { return savedSecurity().readThrough; }
  // Both as the companion of the saved Security position tells them: the record id the position
  // lies after (0 when none is saved) and the read-through id above.
  struct SavedSecurity {
    std::uint64_t record = 0;
    std::uint64_t readThrough = 0;
  };
  SavedSecurity savedSecurity() const;
  // Two TCP receivers as destinations 1 and 2, in the VELUN format.
  bool twoDestinations(unsigned short first, unsigned short second) const;

  AgentHost host_;
  std::string before_;
  std::string after_;
};

}  // namespace Velun::e2e
