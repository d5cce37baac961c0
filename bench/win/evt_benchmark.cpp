// The event channels under load: a batch of 200 records of about 2 KB fetched and rendered as the
// reader does it; 100,000 records written from one XML text as velun-host evt write does, while a
// second process writes reading positions into the registry (their latency is reported); and the
// peers measured in the same run: the same rows read and written through SQLite alone.
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <span>
#include <string>
#include <vector>

#include "bench_host.h"
#include "win/error.h"
#include "win/evt.h"
#include "win/handle.h"
#include "win/registry.h"
#include "win/synch.h"
#include "win/sim/eventlog/event_record.h"
#include "win/sim/eventlog/event_store.h"

namespace {

using namespace win;
using Clock = std::chrono::steady_clock;

constexpr int kRecords = 100000;
constexpr std::size_t kChunk = 1000;

// A logon record of about 2 KB, as the Security log holds them.
std::string logonXml(int n) {
  std::string xml =
      "<Event xmlns='http://schemas.microsoft.com/win/2004/08/events/event'><System>"
      "<Provider Name='Microsoft-Windows-Security-Auditing' Guid='{54849625-5478-4994-a5ba-3e3b0328c30d}'/>"
      "<EventID>4624</EventID><Version>2</Version><Level>0</Level><Task>12544</Task><Opcode>0</Opcode>"
      "<Keywords>0x8020000000000000</Keywords><TimeCreated SystemTime='2024-01-05T12:45:12.1234567Z'/>"
      "<Correlation ActivityID='{0d1f2a3b-0000-0000-0000-000000000001}'/><Execution ProcessID='680' ThreadID='7412'/>"
      "<Channel>Security</Channel><Computer>dc01.corp.example.org</Computer><Security/></System><EventData>";
  const char* fields[][2] = {
      {"SubjectUserSid", "S-1-5-18"}, {"SubjectUserName", "DC01$"}, {"SubjectDomainName", "CORP"},
      {"SubjectLogonId", "0x3e7"}, {"TargetUserSid", "S-1-5-21-3457937927-2839227994-823803824-1104"},
      {"TargetUserName", "user"}, {"TargetDomainName", "CORP"}, {"TargetLogonId", "0x2f4a1c9"},
      {"LogonType", "3"}, {"LogonProcessName", "Kerberos"}, {"AuthenticationPackageName", "Kerberos"},
      {"WorkstationName", "-"}, {"LogonGuid", "{8d7f1b0e-9c3a-4f55-a1e2-7b6c5d4e3f21}"},
      {"TransmittedServices", "-"}, {"LmPackageName", "-"}, {"KeyLength", "0"}, {"ProcessId", "0x0"},
      {"ProcessName", "-"}, {"IpAddress", "10.20.30.40"}, {"IpPort", "52114"}, {"ImpersonationLevel", "%%1833"},
      {"RestrictedAdminMode", "-"}, {"TargetOutboundUserName", "-"}, {"TargetOutboundDomainName", "-"},
      {"VirtualAccount", "%%1843"}, {"TargetLinkedLogonId", "0x0"}, {"ElevatedToken", "%%1842"}};
  for (const auto& f : fields) {
    xml += "<Data Name='";
    xml += f[0];
    xml += "'>";
    xml += std::string(f[0]) == "TargetUserName" ? "user" + std::to_string(n) : f[1];
    xml += "</Data>";
  }
  xml += "<Data Name='Padding'>" + std::string(560, 'p') + "</Data></EventData></Event>\n";
  return xml;
}

void makeChannel(const char* name) {
  UniqueHkey key;
  const std::string path = std::string("SYSTEM\\CurrentControlSet\\Services\\EventLog\\") + name;
  RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr);
  const DWORD unlimited = 0xFFFFFFFF;
  RegSetValueExA(key.get(), "MaxSize", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&unlimited), 4);
}

// Writes the text's events as velun-host evt write does; returns the records written.
std::size_t writeAll(const std::string& channel, const std::string& text) {
  return sim::EventStore::instance().writeXml(channel, text, kChunk).written;
}

// The second process: writes a reading position every millisecond while told to and reports the
// latencies it saw (in microseconds) when told to stop.
struct RegistryWriter {
  pid_t pid = -1;
  int command = -1;  // parent -> child: 'g' go, 's' stop
  int answer = -1;   // child -> parent: the latencies

  void start() {
    int down[2];
    int up[2];
    if (::pipe(down) != 0 || ::pipe(up) != 0) std::abort();
    pid = ::fork();
    if (pid == 0) {
      ::close(down[1]);
      ::close(up[0]);
      run(down[0], up[1]);
      ::_exit(0);
    }
    ::close(down[0]);
    ::close(up[1]);
    command = down[1];
    answer = up[0];
  }

  static void run(int in, int out) {
    char c = 0;
    if (::read(in, &c, 1) != 1) return;
    UniqueHkey key;
    RegCreateKeyExW(HKEY_LOCAL_MACHINE, u"SOFTWARE\\Kovarent\\AuditService\\Status", 0, nullptr, 0, KEY_ALL_ACCESS,
                    nullptr, key.put(), nullptr);
    std::vector<std::uint32_t> latencies;
    const std::u16string text(99, u'x');
    ::fcntl(in, F_SETFL, O_NONBLOCK);
    for (;;) {
      if (::read(in, &c, 1) == 1 && c == 's') break;
      const auto start = Clock::now();
      RegSetValueExW(key.get(), u"Security", 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()), 200);
      latencies.push_back(static_cast<std::uint32_t>(
          std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count()));
      ::usleep(1000);
    }
    const std::uint32_t n = static_cast<std::uint32_t>(latencies.size());
    (void)!::write(out, &n, sizeof(n));
    (void)!::write(out, latencies.data(), n * sizeof(std::uint32_t));
  }

  std::vector<std::uint32_t> measure() {
    std::uint32_t n = 0;
    if (::read(answer, &n, sizeof(n)) != sizeof(n)) return {};
    std::vector<std::uint32_t> latencies(n);
    std::size_t got = 0;
    while (got < n * sizeof(std::uint32_t)) {
      const ssize_t r = ::read(answer, reinterpret_cast<char*>(latencies.data()) + got, n * sizeof(std::uint32_t) - got);
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    std::sort(latencies.begin(), latencies.end());
    return latencies;
  }
};

RegistryWriter writer;

void writeHundredThousand(benchmark::State& state) {
  makeChannel("BenchWrite");
  std::string text;
  for (int i = 0; i < kRecords; ++i) text += logonXml(i);
  std::vector<std::uint32_t> latencies;
  for (auto _ : state) {
    (void)!::write(writer.command, "g", 1);
    if (writeAll("BenchWrite", text) != static_cast<std::size_t>(kRecords)) state.SkipWithError("write failed");
    (void)!::write(writer.command, "s", 1);
    latencies = writer.measure();
  }
  state.SetItemsProcessed(state.iterations() * kRecords);
  if (!latencies.empty()) {
    state.counters["registry_p50_ms"] = latencies[latencies.size() / 2] / 1000.0;
    state.counters["registry_p99_ms"] = latencies[latencies.size() * 99 / 100] / 1000.0;
    state.counters["registry_max_ms"] = latencies.back() / 1000.0;
    state.counters["registry_writes"] = static_cast<double>(latencies.size());
  }
}
BENCHMARK(writeHundredThousand)->Iterations(1)->Unit(benchmark::kMillisecond);

// The part of a bulk write that reads the XML: 1000 records parsed, nothing stored.
void parseXml1000(benchmark::State& state) {
  std::string text;
  for (int i = 0; i < 1000; ++i) text += logonXml(i);
  for (auto _ : state) {
    sim::EventXmlReader reader(text);
    sim::EventRecord record;
    std::size_t read = 0;
    while (reader.next(record)) ++read;
    if (read != 1000) state.SkipWithError("parse failed");
  }
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(parseXml1000)->Unit(benchmark::kMillisecond);

// The peer: the same XML texts inserted into a bare SQLite table with the same journal settings.
void bareSqliteInsert(benchmark::State& state) {
  std::vector<std::string> rows;
  for (int i = 0; i < kRecords; ++i) rows.push_back(logonXml(i));
  const std::string file = std::string(std::getenv("VELUN_HOST_ROOT")) + "/bare.db";
  sqlite3* db = nullptr;
  sqlite3_open(file.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; CREATE TABLE t(key INTEGER PRIMARY KEY, xml TEXT)",
               nullptr, nullptr, nullptr);
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db, "INSERT INTO t(xml) VALUES(?1)", -1, &insert, nullptr);
  for (auto _ : state) {
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i % kChunk == 0) sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
      sqlite3_bind_text(insert, 1, rows[i].data(), static_cast<int>(rows[i].size()), SQLITE_STATIC);
      sqlite3_step(insert);
      sqlite3_reset(insert);
      if (i % kChunk == kChunk - 1) sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    }
  }
  sqlite3_finalize(insert);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * kRecords);
}
BENCHMARK(bareSqliteInsert)->Iterations(1)->Unit(benchmark::kMillisecond);

void nextAndRender200(benchmark::State& state) {
  makeChannel("BenchRead");
  std::string text;
  for (int i = 0; i < 2000; ++i) text += logonXml(i);
  writeAll("BenchRead", text);
  UniqueHandle signal(CreateEventA(nullptr, TRUE, FALSE, nullptr));
  EVT_HANDLE system = EvtCreateRenderContext(0, nullptr, EvtRenderContextSystem);
  LPCWSTR paths[] = {u"Event/EventData/Data[@Name='TargetUserName']", u"Event/EventData/Data[@Name='TargetDomainName']",
                     u"Event/EventData/Data[@Name='SubjectUserName']", u"Event/EventData/Data[@Name='SubjectDomainName']"};
  EVT_HANDLE values = EvtCreateRenderContext(4, paths, EvtRenderContextValues);
  std::vector<BYTE> buffer(64 * 1024);
  EVT_HANDLE events[200];
  std::size_t xmlBytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    EVT_HANDLE sub = EvtSubscribe(nullptr, signal.get(), u"BenchRead", u"*", nullptr, nullptr, nullptr,
                                  EvtSubscribeStartAtOldestRecord);
    state.ResumeTiming();
    DWORD returned = 0;
    if (!EvtNext(sub, 200, events, 100, 0, &returned) || returned != 200) state.SkipWithError("next failed");
    for (DWORD i = 0; i < returned; ++i) {
      DWORD used = 0;
      DWORD count = 0;
      const std::pair<EVT_HANDLE, DWORD> renders[] = {
          {EVT_HANDLE{}, EvtRenderEventXml}, {system, EvtRenderEventValues}, {values, EvtRenderEventValues}};
      for (const auto& [context, flags] : std::span(renders, state.range(0) == 0 ? 1 : 3)) {
        EvtRender(context, events[i], flags, 0, nullptr, &used, &count);  // the size, as the reader asks first
        if (!EvtRender(context, events[i], flags, static_cast<DWORD>(buffer.size()), buffer.data(), &used, &count)) {
          state.SkipWithError("render failed");
        }
        if (flags == EvtRenderEventXml) xmlBytes = used / 2;
      }
      EvtClose(events[i]);
    }
    state.PauseTiming();
    EvtClose(sub);
    state.ResumeTiming();
  }
  EvtClose(system);
  EvtClose(values);
  state.counters["xml_chars"] = static_cast<double>(xmlBytes);
  state.SetItemsProcessed(state.iterations() * 200);
}
// Argument 0: each record rendered as XML (two calls: its size, then the text); 1: its system
// values and four chosen values as well.
BENCHMARK(nextAndRender200)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The peer: the same 200 rows read from the store's file through SQLite alone.
void bareSqliteSelect200(benchmark::State& state) {
  const std::string file = std::string(std::getenv("VELUN_HOST_ROOT")) + "/events.db";
  sqlite3* db = nullptr;
  sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* select = nullptr;
  sqlite3_prepare_v2(db, "SELECT * FROM evt_records ORDER BY key LIMIT 200", -1, &select, nullptr);
  std::size_t bytes = 0;
  for (auto _ : state) {
    while (sqlite3_step(select) == SQLITE_ROW) {
      for (int c = 0; c < sqlite3_column_count(select); ++c) bytes += static_cast<std::size_t>(sqlite3_column_bytes(select, c));
    }
    sqlite3_reset(select);
  }
  benchmark::DoNotOptimize(bytes);
  sqlite3_finalize(select);
  sqlite3_close(db);
  state.SetItemsProcessed(state.iterations() * 200);
}
BENCHMARK(bareSqliteSelect200)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  const int result = Velun::bench::runOnTemporaryHost(argc, argv, [] {
    // The registry writer is forked before this process opens anything or starts a thread.
    writer.start();
  });
  ::close(writer.command);
  ::waitpid(writer.pid, nullptr, 0);
  return result;
}
