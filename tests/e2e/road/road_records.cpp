/*
 * Helpers for end-to-end tests that write numbered Security events on an agent host and check that
 * they arrive at the receivers. SetUp cuts a sample event in two around its workstation name, and
 * the writing methods put "seq" and a number, or "probe", between the halves. The receiving side
 * searches its lines for those marks, so both sides depend on the same spelling. LineCollector
 * runs a Python peer as a separate process and talks to it through files in one directory. The
 * remaining functions read the agent's saved position from the registry and counts from its log.
 */
#include "road_records.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace Velun::e2e {

namespace {
const char* const kRoadObjective = "0,4,4,4,0,1,0,0,0,0\t24\t32\t4624\t**\t0\t*\t0\t0\t*\t0\t0";
const char* const kRoadStatusKey = "HKLM\\SOFTWARE\\Kovarent\\AuditService\\Status";
}

// The "lines" path given here is the one limitLines writes later, so the limit can change while
// the peer runs. KERNEL_BUFFER is passed as "-1" instead of a size.
LineCollector::LineCollector(std::size_t rate, std::size_t lines, std::size_t receiveBuffer, unsigned short port) {
  const auto dir = directory_.path();
  process_ = std::make_unique<test::PeerProcess>(
      std::vector<std::string>{"/usr/bin/python3", std::string(VELUN_TEST_SOURCE_DIR) + "/tests/e2e/peers/line_collector.py",
                               "--port-file", (dir / "port").string(), "--out", (dir / "out.log").string(),
                               "--rate", std::to_string(rate), "--lines", std::to_string(lines),
                               "--lines-file", (dir / "lines").string(),
                               "--rcvbuf", receiveBuffer == KERNEL_BUFFER ? "-1" : std::to_string(receiveBuffer),
                               "--port", std::to_string(port)},
      dir / "stderr.txt");
  // The port file appearing is the sign that the peer is up. The port is then read back from it,
  // not taken from the argument. After 20 seconds without it the constructor throws with the
  // peer's stderr, and the members already built are destroyed as usual.
  if (!test::waitUntil([&] { return std::filesystem::exists(dir / "port"); }, std::chrono::seconds(20))) {
    throw std::runtime_error("the collector did not start: " + test::readFile(dir / "stderr.txt"));
  }
  port_ = static_cast<unsigned short>(std::stoi(test::readFile(dir / "port")));
}

void LineCollector::limitLines(std::size_t lines) const {
  const auto file = directory_.path() / "lines";
  // The number goes to a temporary file in the same directory and is renamed into place, so a
  // reader sees the old limit or the new one, never a half-written file. A limit of 0 is written
  // as 1.
  test::writeFile(directory_.path() / "lines.tmp", std::to_string(std::max<std::size_t>(lines, 1)));
  std::filesystem::rename(directory_.path() / "lines.tmp", file);
}

void LineCollector::kill() {
  // SIGKILL cannot be caught, so the peer ends without any orderly shutdown of its own.
  process_->signal(SIGKILL);
  process_->stop();
}

std::vector<std::string> LineCollector::lines() const { return test::fileLines(directory_.path() / "out.log"); }

std::size_t LineCollector::lineCount() const {
  // counted_ and lineCount_ keep their values between calls, so a repeated count carries on from
  // the previous one.
  test::countLinesAfter(directory_.path() / "out.log", counted_, lineCount_);
  return lineCount_;
}

// The caller keeps the offset, in bytes, and passes it back for the next call. A missing file
// gives an empty list and leaves the offset alone.
std::vector<std::string> LineCollector::linesAfter(std::uint64_t& offset) const {
  std::vector<std::string> lines;
  std::ifstream file(directory_.path() / "out.log", std::ios::binary);
  if (!file) return lines;
  file.seekg(static_cast<std::streamoff>(offset));
  // A line still being written (no line end yet) is left for the next call.
  for (std::string line; std::getline(file, line) && !file.eof();) {
    // The offset moves before the carriage return is stripped, because it must count the bytes in
    // the file: "abc\r\n" is read as four characters, adds 5, and is returned as "abc".
    offset += line.size() + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
  }
  return lines;
}

std::string LineCollector::errors() const {
  std::string text = test::readFile(directory_.path() / "stderr.txt");
  // Whether it still runs (or is stopped, or has ended unreaped) and still listens, with the
  // connections waiting to be accepted: an agent told "refused" by a collector that seems alive
  // needs both to be explained.
  std::string state = "no process";
  std::istringstream status(test::readFile("/proc/" + std::to_string(process_->pid()) + "/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("State:", 0) == 0) state = line;
  }
  text += "collector " + state + "\n";
  char local[32];
  std::snprintf(local, sizeof local, "0100007F:%04X", port_);
  std::istringstream sockets(test::readFile("/proc/net/tcp"));
  for (std::string line; std::getline(sockets, line);) {
    if (line.find(local) != std::string::npos) text += "socket " + line + "\n";
  }
  return text;
}

void RoadRecords::prepare(const AgentHost& host) {
  ASSERT_TRUE(host.cacheOnDriveC());
  ASSERT_TRUE(host.setLocal({{"Config", "Audit", "dword", "1"}, {"Objective", "Objective1", "sz", kRoadObjective}}));
}

void RoadRecords::SetUp() {
  // A failed ASSERT only returns from prepare itself, so this wrapper is what makes SetUp stop as
  // well.
  ASSERT_NO_FATAL_FAILURE(prepare(host_));
  const auto sample = host_.tool({"evt", "template", "Microsoft-Windows-Security-Auditing", "4624"});
  ASSERT_EQ(sample.exitCode, 0) << sample.err;
  const std::string workstation = "<Data Name='WorkstationName'>";
  const std::size_t at = sample.out.find(workstation);
  ASSERT_NE(at, std::string::npos) << sample.out;
  // before_ ends right after the opening tag and after_ starts at the next '<', so the sample's
  // own workstation name is dropped and any text can take its place.
  const std::size_t valueAt = at + workstation.size();
  before_ = sample.out.substr(0, valueAt);
  after_ = sample.out.substr(sample.out.find('<', valueAt));
  while (!after_.empty() && after_.back() == '\n') after_.pop_back();
}

AgentHost::Written RoadRecords::writeRecordsTo(const AgentHost& host, std::uint64_t first, std::uint64_t last) {
  std::string xml = "<Events>";
  // The 16 spare bytes per record leave room for "seq" and up to 13 digits. first must not exceed
  // last, as the subtraction is unsigned.
  xml.reserve((last - first + 1) * (before_.size() + after_.size() + 16));
  for (std::uint64_t n = first; n <= last; ++n) {
    xml += before_;
    xml += "seq";
    xml += std::to_string(n);
    xml += after_;
  }
  xml += "</Events>";
  const auto written = host.writeEvents("Security", xml);
  // Records 1 to 100 must span 99 record ids. EXPECT is used because ASSERT cannot return from a
  // function with a result; if the write fails, the caller gets a default Written.
  EXPECT_TRUE(written && written->last - written->first == last - first);
  return written.value_or(AgentHost::Written{});
}

bool RoadRecords::readsSecurityAt(const AgentHost& host, const std::vector<Lines>& receivers) {
  return test::probeUntilSeen([&] { return host.writeEvents("Security", before_ + "probe" + after_).has_value(); },
                              [&] {
                                // One probe must show up at every receiver, not just at one of
                                // them. Probes lack the "seq" mark that the sequence checks look
                                // for.
                                return std::all_of(receivers.begin(), receivers.end(), [](const Lines& lines) {
                                  const auto received = lines();
                                  return std::any_of(received.begin(), received.end(), [](const std::string& line) {
                                    return line.find("probe") != std::string::npos;
                                  });
                                });
                              });
}

bool RoadRecords::readsSecurity(const std::vector<const test::Rsyslog*>& receivers) {
  std::vector<Lines> all;
  for (const auto* receiver : receivers) all.push_back([receiver] { return receiver->lines(); });
  return readsSecurityAt(all);
}

std::vector<std::string> RoadRecords::joined(const std::vector<const test::Rsyslog*>& receivers) {
  std::vector<std::string> all;
  for (const auto* receiver : receivers) {
    for (auto&& line : receiver->lines()) all.push_back(std::move(line));
  }
  return all;
}

std::size_t RoadRecords::numbered(const std::vector<const test::Rsyslog*>& receivers, std::uint64_t last) {
  return test::checkSequence(joined(receivers), "seq", 1, last).numbered;
}

bool RoadRecords::holds(const std::vector<const test::Rsyslog*>& receivers, std::uint64_t first, std::uint64_t last) {
  // Each record is a line of its own: fewer lines cannot hold them. Counting reads only what came
  // since the last count, while reading and checking every line costs a core for a moment, and
  // the waits ask this every few milliseconds while the agent works beside them.
  std::size_t lines = 0;
  for (const auto* receiver : receivers) lines += receiver->lineCount();
  // The count is summed over all receivers and can only rule records out: probe lines raise it
  // too, so the sequence check below still decides.
  if (lines < last - first + 1) return false;
  return test::checkSequence(joined(receivers), "seq", first, last).missing.empty();
}

std::uint64_t recordsAsked(const char* variable, std::uint64_t least, std::uint64_t multiple, std::uint64_t byDefault) {
  const char* text = std::getenv(variable);
  const std::uint64_t asked = text != nullptr ? std::strtoull(text, nullptr, 10) : 0;
  // With a least of 500 and a multiple of 100, asking for 1050 gives 1000. An unset, non-numeric
  // or too small value gives byDefault, unrounded. multiple must not be 0.
  return asked >= least ? asked - asked % multiple : byDefault;
}

std::uint64_t loggedCount(const AgentProcess& agent, const std::string& text, const std::string& before) {
  std::uint64_t sum = 0;
  std::istringstream lines(agent.log());
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) == std::string::npos) continue;
    const std::size_t at = line.find(before);
    if (at == std::string::npos) continue;
    // Only the first match of before in a line counts, and the number must follow it directly. Two
    // matching lines with 40 and 2 give 42; text that is not a number adds 0.
    sum += std::strtoull(line.c_str() + at + before.size(), nullptr, 10);
  }
  return sum;
}

std::uint64_t RoadRecords::savedRecordId() const {
  const auto saved = host_.tool({"reg", "get", kRoadStatusKey, "LOG_TYPE_SECURITY"});
  const std::size_t at = saved.out.find("RecordId='");
  // 10 is the length of "RecordId='", and parsing stops at the closing quote. 0 stands for no
  // record id found.
  return at == std::string::npos ? 0 : std::strtoull(saved.out.c_str() + at + 10, nullptr, 10);
}

bool RoadRecords::securityLogBytesOf(const AgentHost& host, std::uint64_t bytes) {
  return host.tool({"reg", "set-values", "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security", "MaxSize",
                     "dword", std::to_string(bytes)})
             .exitCode == 0;
}

bool RoadRecords::positionSaved() const {
  return !host_.tool({"reg", "get", kRoadStatusKey, "LOG_TYPE_SECURITY"}).out.empty();
}

RoadRecords::SavedSecurity RoadRecords::savedSecurity() const {
  // "<record> <time>[ start][ read <n>[ held <destinations>]]"
  const auto companion = host_.tool({"reg", "get", kRoadStatusKey, "RECORD_LOG_TYPE_SECURITY"});
  SavedSecurity saved;
  saved.record = std::strtoull(companion.out.c_str(), nullptr, 10);
  const std::size_t at = companion.out.find(" read ");
  // " read " is 6 characters long. From "1200 <time> read 1350", record becomes 1200 and
  // readThrough 1350; without that part readThrough keeps its initial value.
  if (at != std::string::npos) saved.readThrough = std::strtoull(companion.out.c_str() + at + 6, nullptr, 10);
  return saved;
}

bool RoadRecords::twoDestinations(unsigned short first, unsigned short second) const {
  auto destinations = AgentHost::destinationValues(1, first, 1, 1);
  // Both destinations go into one list so that a single setLocal call writes them together.
  for (auto&& v : AgentHost::destinationValues(2, second, 1, 1)) destinations.push_back(v);
  return host_.setLocal(destinations);
}

}  // namespace Velun::e2e
