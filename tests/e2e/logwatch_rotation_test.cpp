// Log files that their writers rotate while the agent has lines of them still unread, at the
// agent's own durations and default queue: a backlog larger than the queue when the file is
// renamed away or deleted and made again, and a writer of 5,000 lines a second that rotates
// every 4 seconds, each way of rotating at least once; and logs renamed away in the first seconds
// after a start and a restart. Every line reaches the collector once and in the order it was
// written, and no new line is needed to move the agent on.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent_harness.h"
#include "logwatch_support.h"
#include "road/road_records.h"
#include "sequence_check.h"

namespace Velun::e2e {
namespace {

using namespace std::chrono_literals;

const std::string kRotationReadsLogs = "One or more destinations have become available.";

enum class RotationKind { RENAME, DELETE };

// Rotates the folder's app.log as writers do: renamed to app.log.1 (an older app.log.1 becoming
// app.log.2, replacing the one before), or deleted. The next append makes a new app.log.
void rotateLog(const LogFolder& folder, RotationKind how) {
  namespace fs = std::filesystem;
  if (how == RotationKind::DELETE) {
    fs::remove(folder.native("app.log"));
    return;
  }
  if (fs::exists(folder.native("app.log.1"))) fs::rename(folder.native("app.log.1"), folder.native("app.log.2"));
  fs::rename(folder.native("app.log"), folder.native("app.log.1"));
}

// What arrived of "seq first".."seq last": each line once and in order, or what went wrong.
testing::AssertionResult rotatedLinesOnceInOrder(const LineCollector& collector, std::uint64_t first, std::uint64_t last) {
  const auto report = test::checkSequence(collector.lines(), "seq ", first, last);
  if (report.exact() && report.inOrder()) return testing::AssertionSuccess();
  return testing::AssertionFailure() << report.describe();
}

// How a log is turned over a few seconds after a start: renamed away (to a name the directive
// does not follow), copied and truncated, or renamed away after its writer held it without read
// sharing for the first second (so that the set-up could not open it), its facts readable or,
// for that second too, not (so that the set-up could hold nothing of it).
enum class EarlyTurn { RENAME, COPY_AND_TRUNCATE, UNSHARED_THEN_RENAME, UNSHARED_WITHOUT_FACTS_THEN_RENAME };

bool heldUnshared(EarlyTurn turn) {
  return turn == EarlyTurn::UNSHARED_THEN_RENAME || turn == EarlyTurn::UNSHARED_WITHOUT_FACTS_THEN_RENAME;
}

struct EarlyCase {
  const char* marker;
  EarlyTurn turn;
  std::chrono::seconds after;
};

class LogWatchRotationLoad : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(sendsLogEventsTo(host, collector.port())); }

  // Waits until the collector holds `count` lines; how long that took.
  std::chrono::milliseconds waitForLines(std::size_t count, std::chrono::seconds timeout) {
    const auto began = std::chrono::steady_clock::now();
    test::waitUntil([&] { return collector.lineCount() >= count; }, timeout);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began);
  }

  // Logs turned over in the first seconds after a start, as each case says, in each round.
  void turnOverEarly(const std::vector<EarlyCase>& cases, const std::vector<const char*>& rounds);

  AgentHost host;
  LineCollector collector{0, 0, LineCollector::KEEPS_UP_BUFFER};
};

// One agent for every case: a directive per folder, each folder written in turn.
TEST_F(LogWatchRotationLoad, EveryLineOnceAndInOrderThroughRotationsWithABacklogAndAtFiveThousandLinesASecond) {
  const LogFolder renamed(host, "Renamed");
  const LogFolder deleted(host, "Deleted");
  const LogFolder busy(host, "Busy");
  for (const LogFolder* folder : {&renamed, &deleted, &busy}) folder->append("app.log", "");
  ASSERT_TRUE(host.setLocal("Log", "Log1", logWatchDirective(renamed.windowsPath(), "app.log", "renamed")));
  ASSERT_TRUE(host.setLocal("Log", "Log2", logWatchDirective(deleted.windowsPath(), "app.log", "deleted")));
  ASSERT_TRUE(host.setLocal("Log", "Log3", logWatchDirective(busy.windowsPath(), "app.log*", "busy")));
  AgentProcess agent(host, {"-c"});
  ASSERT_TRUE(agent.waitForLog(kRotationReadsLogs)) << agent.log();

  long next = 1;
  // A backlog six times what the queue holds, written while the agent is frozen, so that the
  // rotation comes before the agent has read any of it; the new file gets one line, and nothing
  // is written after it.
  constexpr long kBacklog = 4000;
  for (const auto& [folder, how] : {std::pair{&renamed, RotationKind::RENAME}, std::pair{&deleted, RotationKind::DELETE}}) {
    SCOPED_TRACE(how == RotationKind::RENAME ? "renamed away" : "deleted and made again");
    // The file is being followed: a first line arrived, longer than the new file will be.
    folder->append("app.log", "seq " + std::to_string(next++) + " read before the rotation\n");
    waitForLines(static_cast<std::size_t>(next - 1), 10s);
    ASSERT_TRUE(agent.signal(SIGSTOP));
    folder->appendNumbered("app.log", next, next + kBacklog - 1);
    next += kBacklog;
    rotateLog(*folder, how);
    folder->appendNumbered("app.log", next, next);
    ++next;
    ASSERT_TRUE(agent.signal(SIGCONT));
    const auto took = waitForLines(static_cast<std::size_t>(next - 1), 15s);
    std::cout << "[ backlog  ] " << kBacklog + 1 << " lines through the rotation in " << took.count() << " ms\n";
    ASSERT_TRUE(rotatedLinesOnceInOrder(collector, 1, next - 1)) << agent.log();
    EXPECT_LT(took, 10s);
  }

  // 5,000 lines a second in batches every 10 ms, the file renamed away and deleted in turn every
  // 4 s; the rotated names are followed too. Three rotations: renamed away, deleted and made
  // again, then renamed away while an older rotated file moves on to app.log.2, each at the full
  // rate; more rounds of the same would only lengthen the run.
  constexpr auto kRun = 13s;
  constexpr auto kBatchEvery = 10ms;
  constexpr long kBatch = 50;
  constexpr auto kRotateEvery = 4s;
  const long firstBusy = next;
  int rotations = 0;
  const auto began = std::chrono::steady_clock::now();
  auto nextRotation = began + kRotateEvery;
  for (auto at = began; at < began + kRun; at += kBatchEvery) {
    std::this_thread::sleep_until(at);
    if (at >= nextRotation) {
      rotateLog(busy, rotations % 2 == 0 ? RotationKind::RENAME : RotationKind::DELETE);
      ++rotations;
      nextRotation += kRotateEvery;
    }
    busy.appendNumbered("app.log", next, next + kBatch - 1);
    next += kBatch;
  }
  const auto took = waitForLines(static_cast<std::size_t>(next - 1), 60s);
  std::cout << "[ busy     ] " << next - firstBusy << " lines, " << rotations << " rotations; the last arrived "
            << took.count() << " ms after the writer ended\n";
  // Polls enough for a late or second delivery to show.
  std::this_thread::sleep_for(2s);
  const auto arrived = rotatedLinesOnceInOrder(collector, 1, next - 1);
  // Stopped first, so that a failure shows what the queue still held when it saved it, and what
  // the collector said.
  EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
  EXPECT_TRUE(arrived) << agent.log() << collector.errors();
  // Nothing was given up.
  EXPECT_EQ(agent.countInLog("[warning] Log file"), 0u) << agent.log();
}

// Logs written at 5,000 lines a second each from before the start, each turned over as its case
// says, writing going on in the same file or a new one; in each round (a start, or a start and a
// restart) every line from the first that must arrive on (the start's first, or the first after
// a truncation, which copy and truncate loses the lines before) arrives once and in order.
void LogWatchRotationLoad::turnOverEarly(const std::vector<EarlyCase>& cases, const std::vector<const char*>& rounds) {
  struct Writer {
    EarlyCase how;
    std::unique_ptr<LogFolder> folder;
    std::atomic<long> next{1};
    // When to turn its log over (steady clock ticks; 0: not yet set), and when to share it again.
    std::atomic<std::chrono::steady_clock::rep> turnAt{0};
    std::atomic<std::chrono::steady_clock::rep> shareAt{0};
    // The descriptor of the writer's hold without read sharing (-1: none), and the host's fault
    // that keeps the log's facts from being opened meanwhile (its id; empty: none).
    int unshared = -1;
    std::string factsFault;
    // The first number that must arrive in this round.
    std::atomic<long> first{std::numeric_limits<long>::max()};
    // The numbers of this round that arrived, in the order they arrived.
    std::vector<std::uint64_t> arrived;
  };
  std::vector<std::unique_ptr<Writer>> writers;
  for (const EarlyCase& how : cases) {
    auto writer = std::make_unique<Writer>();
    writer->how = how;
    const std::string name = how.marker;
    writer->folder = std::make_unique<LogFolder>(host, name);
    writer->folder->append("app.log", "");
    const unsigned n = static_cast<unsigned>(writers.size() + 1);
    ASSERT_TRUE(host.setLocal("Log", "Log" + std::to_string(n), logWatchDirective(writer->folder->windowsPath(), "app.log", name)));
    writers.push_back(std::move(writer));
  }
  auto due = [](const std::atomic<std::chrono::steady_clock::rep>& at) {
    const auto when = at.load();
    return when != 0 && std::chrono::steady_clock::now().time_since_epoch().count() >= when;
  };
  // While asked to: 50 lines every 10 ms to each log; a log is turned over between two of its
  // batches, as a writer that rotates its own log does.
  // A round's writing ends under `writingLock`: once the test has set `writing` to false under it,
  // no batch is written after, however late a busy machine runs the writer thread.
  std::mutex writingLock;
  bool writing = false;
  std::atomic<bool> done{false};
  std::thread writerThread([&] {
    for (auto at = std::chrono::steady_clock::now(); !done; at += 10ms) {
      std::this_thread::sleep_until(at);
      std::lock_guard lock(writingLock);
      if (!writing) continue;
      for (auto& writer : writers) {
        if (writer->unshared >= 0 && due(writer->shareAt)) {
          ::close(writer->unshared);
          writer->unshared = -1;
          if (!writer->factsFault.empty()) host.tool({"fault", "clear", writer->factsFault});
          writer->factsFault.clear();
        }
        if (due(writer->turnAt)) {
          const auto& folder = *writer->folder;
          if (writer->how.turn == EarlyTurn::COPY_AND_TRUNCATE) {
            std::filesystem::copy_file(folder.native("app.log"), folder.native("app.log.1"),
                                       std::filesystem::copy_options::overwrite_existing);
            std::filesystem::resize_file(folder.native("app.log"), 0);
            writer->first = writer->next.load();
          } else {
            std::filesystem::rename(folder.native("app.log"), folder.native("app.log.1"));
          }
          writer->turnAt = 0;
        }
        const long next = writer->next;
        writer->folder->appendNumbered("app.log", next, next + 49, writer->how.marker);
        writer->next = next + 50;
      }
    }
  });
  struct Join {
    std::atomic<bool>& done;
    std::thread& thread;
    ~Join() {
      done = true;
      if (thread.joinable()) thread.join();
    }
  } join{done, writerThread};

  // What arrived since the last look, read once: each writer's numbers from its first on.
  std::uint64_t offset = 0;
  auto takeArrived = [&] {
    for (const auto& line : collector.linesAfter(offset)) {
      for (auto& writer : writers) {
        const auto number = test::numberAfter(line, std::string(writer->how.marker) + " ");
        if (number && static_cast<long>(*number) >= writer->first) writer->arrived.push_back(*number);
      }
    }
  };
  for (const char* round : rounds) {
    SCOPED_TRACE(round);
    takeArrived();
    for (auto& writer : writers) {
      writer->arrived.clear();
      writer->first = std::numeric_limits<long>::max();
      if (!heldUnshared(writer->how.turn)) continue;
      // As a writer that opens its log exclusively for a moment: held from before the start.
      writer->unshared = ::open(writer->folder->native("app.log").c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(writer->unshared, 0);
      ASSERT_EQ(::flock(writer->unshared, LOCK_EX), 0);
      if (writer->how.turn != EarlyTurn::UNSHARED_WITHOUT_FACTS_THEN_RENAME) continue;
      const auto fault = host.tool({"fault", "add", "CreateFileW.facts", "--path", writer->folder->windowsPath("app.log"),
                                    "--error", "ERROR_ACCESS_DENIED", "--count", "0"});
      ASSERT_EQ(fault.exitCode, 0) << fault.err;
      writer->factsFault = fault.out.substr(0, fault.out.find('\n'));
    }
    {
      std::lock_guard lock(writingLock);
      writing = true;
    }
    std::this_thread::sleep_for(500ms);
    AgentProcess agent(host, {"-c"});
    ASSERT_TRUE(agent.waitForLog("Service started")) << agent.log();
    // The set-up was over before the agent said it started: what is written from now on must
    // arrive (after a truncation, what is written after it).
    const auto started = std::chrono::steady_clock::now();
    for (auto& writer : writers) {
      if (writer->how.turn != EarlyTurn::COPY_AND_TRUNCATE) writer->first = writer->next.load();
      writer->turnAt = (started + writer->how.after).time_since_epoch().count();
      writer->shareAt = (started + 1s).time_since_epoch().count();
    }
    std::this_thread::sleep_until(started + 6s);
    {
      std::lock_guard lock(writingLock);
      writing = false;
    }
    std::size_t expected = 0;
    for (const auto& writer : writers) expected += static_cast<std::size_t>(writer->next - writer->first);
    test::waitUntil(
        [&] {
          takeArrived();
          std::size_t arrived = 0;
          for (const auto& writer : writers) arrived += writer->arrived.size();
          return arrived >= expected;
        },
        120s);
    for (const auto& writer : writers) {
      SCOPED_TRACE(std::string(writer->how.marker) + " after " + std::to_string(writer->how.after.count()) + " s");
      std::vector<std::string> lines;
      for (const auto number : writer->arrived) lines.push_back("n=" + std::to_string(number));
      const auto report = test::checkSequence(lines, "n=", static_cast<std::uint64_t>(writer->first.load()),
                                              static_cast<std::uint64_t>(writer->next - 1));
      EXPECT_TRUE(report.exact() && report.inOrder()) << report.describe() << "\n" << agent.log();
    }
    EXPECT_EQ(agent.stop(SIGTERM), 0) << agent.log();
    EXPECT_EQ(agent.countInLog("[warning] Log file"), 0u) << agent.log();
  }
}

// Three logs renamed away 1, 2 or 3 seconds after the agent says it started, then the same after
// a restart. The agent held each file open from the directive's set-up, before it said it
// started: every line written after that arrives once and in order, the renamed file's rest
// before the new file's start.
TEST_F(LogWatchRotationLoad, ALogRotatedInTheSecondsAfterAStartOrARestartLosesNothing) {
  turnOverEarly({{"first", EarlyTurn::RENAME, 1s}, {"second", EarlyTurn::RENAME, 2s}, {"third", EarlyTurn::RENAME, 3s}},
                {"start", "restart"});
}

// Logs copied and truncated 1, 2 or 3 seconds after a start, before the module may have read
// them at all: the position the set-up took is no place in the new lines, and every line written
// after the truncation arrives. And a log the set-up could not open (its writer held it without
// read sharing for the first second) renamed away after 2 seconds: the file the set-up met is
// read on to its end wherever its name went, then the new file from its start.
TEST_F(LogWatchRotationLoad, ALogCopiedAndTruncatedOrFirstUnreadableInTheSecondsAfterAStartLosesNothingAfterIt) {
  turnOverEarly({{"truncatedAfter1", EarlyTurn::COPY_AND_TRUNCATE, 1s},
                 {"truncatedAfter2", EarlyTurn::COPY_AND_TRUNCATE, 2s},
                 {"truncatedAfter3", EarlyTurn::COPY_AND_TRUNCATE, 3s},
                 {"unsharedRenamedAfter2", EarlyTurn::UNSHARED_THEN_RENAME, 2s},
                 {"withoutFactsRenamedAfter2", EarlyTurn::UNSHARED_WITHOUT_FACTS_THEN_RENAME, 2s}},
                {"start"});
}

}  // namespace
}  // namespace Velun::e2e
