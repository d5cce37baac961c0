// The main road's pieces in one process over the simulated host, for profiling them apart from
// the program (road_bench.sh measures the program itself, as a user runs it):
//
//   road_bench agent <records> <port>
//     Security 4624 records written with the simulated host's event store, read by the
//     event-channel reader, matched by one objective, made into events, queued and delivered by
//     the destination manager as syslog lines over TCP to the port; every delivery saves the
//     log's position as the agent does. Prints "cpu_us_per_event <value>" (the process's CPU from
//     the first read pass to the last delivery, per record) and "reader_seconds <value>"; fails
//     when no delivery is reported for 30 s before the last one.
//   road_bench lines <records> <file>
//     the same records through the same reader, the events rendered as the agent sends them and
//     written to the file, one line each. Prints
//     "reader_rate <records per second>" and "reader_cpu_us_per_record <value>" (the reading
//     thread's CPU): the reader and the rendering alone, without queue, destination or position
//     saves.
//   road_bench send <file> <port>
//     sends the file over TCP as it stands, in blocks of 64 KiB.
//
// The records are written after the reader subscribed and before the timed part starts; the
// host root is $VELUN_HOST_ROOT (give a fresh one). Its figures are the pieces', not the agent's:
// the queue here holds 500,000 events, more than any setting gives the program.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "eventlog/readers/channel_reader.h"
#include "destinations/destination_configuration.h"
#include "events/delivery/destination_manager.h"
#include "events/rendering/event.h"
#include "events/queues/event_cache.h"
#include "destinations/output_format.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "base/logging.h"
#include "../delivery/cpu_seconds.h"
#include "../delivery/tcp_syslog_destination.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/eventlog/event_store.h"

namespace {

using Clock = std::chrono::steady_clock;

// A logon record as Windows writes it, every value of the publisher's template in its order (the
// message names them by position), numbered in its target user name.
std::string roadRecordXml(long number) {
  return "<Event><System><Provider Name='Microsoft-Windows-Security-Auditing' "
         "Guid='{54849625-5478-4994-A5BA-3E3B0328C30D}'/><EventID>4624</EventID><Version>2</Version>"
         "<Level>0</Level><Task>12544</Task><Opcode>0</Opcode><Keywords>0x8020000000000000</Keywords>"
         "<TimeCreated SystemTime='2024-01-05T12:45:12.1234567Z'/><Channel>Security</Channel>"
         "<Computer>WKS-042.corp.example</Computer></System><EventData>"
         "<Data Name='SubjectUserSid'>S-1-5-18</Data><Data Name='SubjectUserName'>WKS-042$</Data>"
         "<Data Name='SubjectDomainName'>CORP</Data><Data Name='SubjectLogonId'>0x3e7</Data>"
         "<Data Name='TargetUserSid'>S-1-5-21-1004336348-1177238915-682003330-1104</Data>"
         "<Data Name='TargetUserName'>user" +
         std::to_string(number) +
         "</Data><Data Name='TargetDomainName'>CORP</Data><Data Name='TargetLogonId'>0x1a2b3c</Data>"
         "<Data Name='LogonType'>10</Data><Data Name='LogonProcessName'>User32</Data>"
         "<Data Name='AuthenticationPackageName'>Negotiate</Data><Data Name='WorkstationName'>WKS-042</Data>"
         "<Data Name='LogonGuid'>{00000000-0000-0000-0000-000000000000}</Data>"
         "<Data Name='TransmittedServices'>-</Data><Data Name='LmPackageName'>-</Data>"
         "<Data Name='KeyLength'>0</Data><Data Name='ProcessId'>0x2a8</Data>"
         "<Data Name='ProcessName'>C:\\Windows\\System32\\svchost.exe</Data>"
         "<Data Name='IpAddress'>10.1.2.3</Data><Data Name='IpPort'>50123</Data>"
         "<Data Name='ImpersonationLevel'>%%1833</Data><Data Name='RestrictedAdminMode'>-</Data>"
         "<Data Name='TargetOutboundUserName'>-</Data><Data Name='TargetOutboundDomainName'>-</Data>"
         "<Data Name='VirtualAccount'>%%1843</Data><Data Name='TargetLinkedLogonId'>0x0</Data>"
         "<Data Name='ElevatedToken'>%%1842</Data></EventData></Event>";
}

// The Security log big enough for every record of the run: none is overwritten unread.
bool roadRoomForRecords() {
  win::UniqueHkey key;
  if (win::RegOpenKeyExA(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Security", 0,
                         win::KEY_SET_VALUE, key.put()) != win::ERROR_SUCCESS)
    return false;
  const win::DWORD size = 0xF0000000u;
  return win::RegSetValueExA(key.get(), "MaxSize", 0, win::REG_DWORD, reinterpret_cast<const win::BYTE*>(&size),
                             sizeof size) == win::ERROR_SUCCESS;
}

bool roadWriteRecords(long count) {
  std::string text = "<Events>";
  for (long i = 0; i < count; ++i) text += roadRecordXml(i);
  text += "</Events>";
  const auto written = win::sim::EventStore::instance().writeXml("Security", text, 5000);
  if (written.error != win::ERROR_SUCCESS || static_cast<long>(written.written) != count) {
    std::cerr << "writing the records failed: " << written.error << " " << written.badXml << "\n";
    return false;
  }
  return true;
}

// The reader as the service opens it, with one objective taking 4624 from the Security log.
struct RoadReader {
  Velun::WindowsAgentConfiguration settings;
  std::unique_ptr<Velun::Core08> reader;

  explicit RoadReader(Velun::EventCallback callback) {
    reader = std::make_unique<Velun::Core08>(&settings, false, std::move(callback));
    Core::SubscriptionErrors errors;
    if (reader->Open(errors) != 0) throw std::runtime_error("the reader did not open");
    reader->ClearObjectives();
    Core::NodeArguments node;
    node.bottom = 4624;
    node.top = 4624;
    node.userText = "*";
    node.generalText = "*";
    node.sourceText = "*";
    node.eventTypeFlags = 255;
    node.logTypeFlags = 255;
    reader->AddToList(node);
    reader->SetObjectivesLoadResult(1);
    if (!reader->BuildMatchList()) throw std::runtime_error("no match list");
    reader->running = true;
  }
  ~RoadReader() {
    reader->running = false;
    reader->Close();
  }
};

int roadAgent(long count, std::uint16_t port) {
  Velun::setLoggingLevel("", Velun::Severity::warning);
  const auto destination = Velun::bench::tcpSyslogDestination(port);
  Velun::EventCache cache(1);
  Velun::QueueGroup group;
  cache.updateQueues(group, 500000, {destination});

  std::mutex mutex;
  std::condition_variable allSent;
  std::atomic<long> sent{0};
  std::atomic<Velun::Core08*> positions{nullptr};
  group.setCallback([&](const std::shared_ptr<Velun::Queue>&, const std::shared_ptr<Velun::Event>& event,
                        Velun::Queue::CallbackType type) {
    if (type != Velun::Queue::SENT) return;
    if (Velun::Core08* reader = positions.load()) reader->SaveBookmark(event);
    if (++sent != count) return;
    std::lock_guard lock(mutex);
    allSent.notify_all();
  });
  // The service's hand-over: stamped, then offered to the network group.
  RoadReader road([&group](const std::shared_ptr<Velun::Event>& event,
                           Velun::Offering& offering) -> boost::logic::tribool {
    event->setTimestampNow();
    const int result = group.push(event, offering);
    if (result == 0) return false;
    if (result == 1) return true;
    return boost::logic::indeterminate;
  });
  positions = road.reader.get();
  if (!roadRoomForRecords() || !roadWriteRecords(count)) return 1;

  Velun::DestinationManager manager(cache);
  const double cpuBefore = Velun::bench::processCpuSeconds();
  const auto start = Clock::now();
  manager.start();
  // The service thread's loop: passes until the records are read (or a bound is reached).
  std::atomic<bool> done{false};
  std::thread service([&] {
    while (!done.load()) road.reader->ProcessEvents(nullptr);
  });
  // Waits while deliveries go on; a road that stops moving is a fault to report, not to wait out.
  {
    std::unique_lock lock(mutex);
    long seen = -1;
    while (sent.load() != count && sent.load() != seen) {
      seen = sent.load();
      allSent.wait_for(lock, std::chrono::seconds(30), [&] { return sent.load() == count; });
    }
  }
  if (sent.load() != count) std::cerr << "road_bench: stalled after " << sent.load() << " of " << count << " deliveries\n";
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  done = true;
  service.join();
  const double cpu = Velun::bench::processCpuSeconds() - cpuBefore;
  manager.stop();
  positions = nullptr;
  std::cout << "cpu_us_per_event " << cpu * 1e6 / static_cast<double>(count) << "\n"
            << "reader_seconds " << seconds << std::endl;
  return sent.load() == count ? 0 : 1;
}

int roadLines(long count, const std::string& file) {
  Velun::setLoggingLevel("", Velun::Severity::warning);
  std::ofstream out(file, std::ios::binary);
  Velun::OutputFormat format;
  format.type = Velun::OutputFormat::SYSLOG;
  long made = 0;
  std::string line;
  RoadReader road([&](const std::shared_ptr<Velun::Event>& event, Velun::Offering&) -> boost::logic::tribool {
    event->setTimestampNow();
    event->formatInto(format, line);
    out << line;
    ++made;
    return true;
  });
  if (!roadRoomForRecords() || !roadWriteRecords(count)) return 1;
  const auto start = Clock::now();
  const double cpuBefore = Velun::bench::threadCpuSeconds();
  const auto deadline = start + std::chrono::minutes(10);
  while (made < count && Clock::now() < deadline) road.reader->ProcessEvents(nullptr);
  const double cpu = Velun::bench::threadCpuSeconds() - cpuBefore;
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  out.flush();
  std::cout << "reader_rate " << static_cast<double>(made) / seconds << "\n"
            << "reader_cpu_us_per_record " << cpu * 1e6 / static_cast<double>(made) << std::endl;
  return made == count && out ? 0 : 1;
}

int roadSend(const std::string& file, std::uint16_t port) {
  std::ifstream in(file, std::ios::binary);
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (!in || ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  std::vector<char> block(1 << 16);
  while (in.read(block.data(), static_cast<std::streamsize>(block.size())) || in.gcount() > 0) {
    std::size_t done = 0;
    const auto size = static_cast<std::size_t>(in.gcount());
    while (done < size) {
      const ssize_t n = ::send(fd, block.data() + done, size - done, MSG_NOSIGNAL);
      if (n < 0) {
        std::perror("send");
        return 1;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.size() == 3 && args[0] == "agent") {
      return roadAgent(std::stol(args[1]), static_cast<std::uint16_t>(std::stoi(args[2])));
    }
    if (args.size() == 3 && args[0] == "lines") return roadLines(std::stol(args[1]), args[2]);
    if (args.size() == 3 && args[0] == "send") return roadSend(args[1], static_cast<std::uint16_t>(std::stoi(args[2])));
  } catch (const std::exception& error) {
    std::cerr << "road_bench: " << error.what() << "\n";
    return 1;
  }
  std::cerr << "usage: road_bench agent <records> <port>\n"
               "       road_bench lines <records> <file>\n"
               "       road_bench send <file> <port>\n";
  return 2;
}
