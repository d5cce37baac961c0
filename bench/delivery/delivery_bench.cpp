// The pieces of the delivery bench (delivery_bench.sh runs them and prints the rates):
//
//   delivery_bench receive <expected lines> <result file> [busy]
//     the counting receiver: listens on 127.0.0.1 (prints its port), counts the lines of every
//     connection and writes "<lines> <seconds>" once the expected lines arrived, the seconds
//     counted from the first byte to the last line. It sleeps in poll() while nothing has
//     arrived, so every send that finds it asleep pays for waking it; busy: it polls without
//     sleeping, which takes that cost out of the senders' figures.
//   delivery_bench agent stream|drain|premade <lines> <port>
//     the destination manager with one TCP destination to the port. stream: a producer thread
//     makes and queues the events while they are delivered; drain: the queue is filled first and
//     the manager started after; premade: the events are made first and a producer thread queues
//     them while they are delivered, which tells the delivery's own cost beside a producer from
//     the cost of the producer's allocations (fresh memory for a growing backlog). Prints "cpu_us_per_event <value>": the CPU of the delivery (the
//     process less the producer thread) per event, up to the last SENT report.
//     DELIVERY_BENCH_PRODUCER_CPUS (a list such as "7" or "6-7") runs the stream's producer on
//     those cores alone, apart from the cores the delivery shares with the receiver.
//   delivery_bench bare <lines> <port> [nanoseconds]
//     one write() per line on a TCP_NODELAY socket; prints its CPU per event too. With a number,
//     the loop also spins that long per line: how much a little work between sends costs a
//     sender of the receiver that sleeps.
//   delivery_bench memory <events>
//     queues that many events (none delivered) and prints the resident memory and the heap in
//     use that they added, per event.
//
// Every line is 500 bytes (499 and a line feed), as the agent's events of the same run.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <malloc.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "events/queues/cached_event.h"
#include "destinations/destination_configuration.h"
#include "events/delivery/destination_manager.h"
#include "events/queues/event_cache.h"
#include "events/queues/queue.h"
#include "events/queues/queue_group.h"
#include "base/logging.h"
#include "cpu_seconds.h"
#include "tcp_syslog_destination.h"

namespace {

using Clock = std::chrono::steady_clock;

const std::string benchLine(499, 'e');

int receive(long expected, const std::string& resultFile, bool busy) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  const int yes = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 16) != 0) {
    std::perror("listen");
    return 1;
  }
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  std::cout << ntohs(address.sin_port) << std::endl;

  std::vector<pollfd> fds{{listener, POLLIN, 0}};
  std::vector<char> buffer(1 << 20);
  long lines = 0;
  Clock::time_point first{};
  Clock::time_point last{};
  const auto deadline = Clock::now() + std::chrono::minutes(10);
  while (lines < expected && Clock::now() < deadline) {
    if (::poll(fds.data(), fds.size(), busy ? 0 : 100) <= 0) continue;
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      if (i == 0) {
        const int connection = ::accept(listener, nullptr, nullptr);
        if (connection >= 0) fds.push_back({connection, POLLIN, 0});
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer.data(), buffer.size());
      if (n <= 0) {
        ::close(fds[i].fd);
        fds[i].fd = -1;
        continue;
      }
      if (lines == 0 && first == Clock::time_point{}) first = Clock::now();
      for (const char* p = buffer.data(); (p = static_cast<const char*>(std::memchr(
                                               p, '\n', static_cast<std::size_t>(buffer.data() + n - p)))) != nullptr;
           ++p) {
        ++lines;
      }
      last = Clock::now();
    }
    std::erase_if(fds, [](const pollfd& fd) { return fd.fd < 0; });
  }
  const double seconds = lines > 0 ? std::chrono::duration<double>(last - first).count() : 0.0;
  std::ofstream(resultFile + ".tmp") << lines << " " << seconds << "\n";
  std::rename((resultFile + ".tmp").c_str(), resultFile.c_str());
  return 0;
}

// Each thread's time on a core and time spent runnable but waiting for one (/proc schedstat),
// which tells a thread that waits for work from one that waits for a core on a busy machine.
void printThreadTimes() {
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream stat(task.path() / "schedstat");
    std::ifstream comm(task.path() / "comm");
    double onCpu = 0;
    double waiting = 0;
    std::string name;
    stat >> onCpu >> waiting;
    std::getline(comm, name);
    std::cout << "thread " << task.path().filename().string() << " " << name << " on_cpu_s " << onCpu / 1e9
              << " runnable_waiting_s " << waiting / 1e9 << "\n";
  }
}

// Moves the calling thread onto the cores of a list such as "7", "6-7" or "1,3-4"; false when
// the list is not understood or the system refuses it.
bool pinThisThread(const std::string& list) {
  cpu_set_t cores;
  CPU_ZERO(&cores);
  std::size_t position = 0;
  while (position < list.size()) {
    std::size_t end = list.find(',', position);
    if (end == std::string::npos) end = list.size();
    const std::string range = list.substr(position, end - position);
    const std::size_t dash = range.find('-');
    try {
      const int first = std::stoi(range.substr(0, dash));
      const int last = dash == std::string::npos ? first : std::stoi(range.substr(dash + 1));
      for (int core = first; core <= last && core < CPU_SETSIZE; ++core) CPU_SET(core, &cores);
    } catch (const std::exception&) {
      return false;
    }
    position = end + 1;
  }
  return CPU_COUNT(&cores) > 0 && ::pthread_setaffinity_np(::pthread_self(), sizeof cores, &cores) == 0;
}

int agent(const std::string& mode, long count, std::uint16_t port) {
  const bool streaming = mode != "drain";
  Velun::setLoggingLevel("", Velun::Severity::warning);
  const auto destination = Velun::bench::tcpSyslogDestination(port);
  Velun::EventCache cache(1);
  Velun::QueueGroup group;
  cache.updateQueues(group, 500000, {destination});

  std::mutex mutex;
  std::condition_variable allSent;
  std::atomic<long> sent{0};
  group.setCallback([&](const std::shared_ptr<Velun::Queue>&, const std::shared_ptr<Velun::Event>&,
                        Velun::Queue::CallbackType type) {
    if (type != Velun::Queue::SENT || ++sent != count) return;
    std::lock_guard lock(mutex);
    allSent.notify_all();
  });

  std::atomic<double> producerCpu{0.0};
  std::atomic<double> producerSeconds{0.0};
  // Pushes every event, waiting while the queue is full as a reader does.
  std::vector<std::shared_ptr<Velun::Event>> premade;
  if (mode == "premade") {
    premade.reserve(static_cast<std::size_t>(count));
    for (long i = 0; i < count; ++i) premade.push_back(std::make_shared<Velun::CachedEvent>("bench", "host", benchLine));
  }
  const char* producerCores = std::getenv("DELIVERY_BENCH_PRODUCER_CPUS");
  auto produce = [&group, count, &producerCpu, &producerSeconds, producerCores, streaming, &premade] {
    if (streaming && producerCores != nullptr && !pinThisThread(producerCores)) {
      std::cerr << "cannot run the producer on cores " << producerCores << "\n";
      std::exit(2);
    }
    const auto start = Clock::now();
    for (long i = 0; i < count;) {
      std::shared_ptr<Velun::Event> event = premade.empty()
                                                ? std::make_shared<Velun::CachedEvent>("bench", "host", benchLine)
                                                : std::move(premade[static_cast<std::size_t>(i)]);
      while (group.push(event) == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
      ++i;
    }
    producerCpu = Velun::bench::threadCpuSeconds();
    producerSeconds = std::chrono::duration<double>(Clock::now() - start).count();
  };

  Velun::DestinationManager manager(cache);
  double cpuBefore = 0;
  std::thread producer;
  if (streaming) {
    cpuBefore = Velun::bench::processCpuSeconds();
    manager.start();
    producer = std::thread(produce);
  } else {
    if (count > 500000) {
      std::cerr << "drain: at most 500000 lines (the queue's capacity)\n";
      return 2;
    }
    produce();
    cpuBefore = Velun::bench::processCpuSeconds();
    producerCpu = 0.0;
    manager.start();
  }
  {
    std::unique_lock lock(mutex);
    allSent.wait_for(lock, std::chrono::minutes(10), [&] { return sent.load() == count; });
  }
  if (std::getenv("DELIVERY_BENCH_THREADS") != nullptr) printThreadTimes();
  if (producer.joinable()) producer.join();
  const double cpu = Velun::bench::processCpuSeconds() - cpuBefore - producerCpu.load();
  manager.stop();
  std::cout << "cpu_us_per_event " << cpu * 1e6 / static_cast<double>(count) << "\n"
            << "producer_lines_per_second " << static_cast<double>(count) / producerSeconds.load() << std::endl;
  return sent.load() == count ? 0 : 1;
}

// The process's resident bytes, from /proc.
long residentBytes() {
  std::ifstream statm("/proc/self/statm");
  long size = 0;
  long resident = 0;
  statm >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

int memory(long count) {
  Velun::setLoggingLevel("", Velun::Severity::warning);
  // Port 9 (discard): nothing listens, so every event stays queued.
  const auto destination = Velun::bench::tcpSyslogDestination(9);
  Velun::EventCache cache(1);
  Velun::QueueGroup group;
  cache.updateQueues(group, static_cast<std::size_t>(count), {destination});
  group.setCallback([](const std::shared_ptr<Velun::Queue>&, const std::shared_ptr<Velun::Event>&,
                       Velun::Queue::CallbackType) {});
  const long residentBefore = residentBytes();
  const auto heapBefore = ::mallinfo2().uordblks;
  // Made on a thread of its own, as a reader makes its events.
  std::thread producer([&group, count] {
    for (long i = 0; i < count; ++i) {
      if (group.push(std::make_shared<Velun::CachedEvent>("bench", "host", benchLine)) == 0) {
        std::cerr << "queue refused event " << i << "\n";
        return;
      }
    }
  });
  producer.join();
  const double events = static_cast<double>(count);
  std::cout << "resident_bytes_per_event " << static_cast<double>(residentBytes() - residentBefore) / events << "\n"
            << "heap_bytes_per_event " << static_cast<double>(::mallinfo2().uordblks - heapBefore) / events << std::endl;
  return 0;
}

int bare(long count, std::uint16_t port, std::chrono::nanoseconds work) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(port);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    std::perror("connect");
    return 1;
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  const std::string line = benchLine + "\n";
  const double before = Velun::bench::processCpuSeconds();
  for (long i = 0; i < count; ++i) {
    if (work.count() > 0) {
      const auto until = Clock::now() + work;
      while (Clock::now() < until) {
      }
    }
    std::size_t done = 0;
    while (done < line.size()) {
      const ssize_t n = ::send(fd, line.data() + done, line.size() - done, MSG_NOSIGNAL);
      if (n < 0) {
        std::perror("send");
        return 1;
      }
      done += static_cast<std::size_t>(n);
    }
  }
  std::cout << "cpu_us_per_event " << (Velun::bench::processCpuSeconds() - before) * 1e6 / static_cast<double>(count) << std::endl;
  ::close(fd);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if ((args.size() == 3 || (args.size() == 4 && args[3] == "busy")) && args[0] == "receive") {
    return receive(std::stol(args[1]), args[2], args.size() == 4);
  }
  if (args.size() == 4 && args[0] == "agent" && (args[1] == "stream" || args[1] == "drain" || args[1] == "premade")) {
    return agent(args[1], std::stol(args[2]), static_cast<std::uint16_t>(std::stoi(args[3])));
  }
  if ((args.size() == 3 || args.size() == 4) && args[0] == "bare") {
    const std::chrono::nanoseconds work(args.size() == 4 ? std::stol(args[3]) : 0);
    return bare(std::stol(args[1]), static_cast<std::uint16_t>(std::stoi(args[2])), work);
  }
  if (args.size() == 2 && args[0] == "memory") return memory(std::stol(args[1]));
  std::cerr << "usage: delivery_bench receive <expected lines> <result file> [busy]\n"
               "       delivery_bench agent stream|drain|premade <lines> <port>\n"
               "       delivery_bench bare <lines> <port> [nanoseconds]\n"
               "       delivery_bench memory <events>\n";
  return 2;
}
