// The socket queries over the Linux kernel's own: TCP_INFO gives a connection's counts under one
// lock of the socket, so the acknowledged bytes the record implies are one consistent reading. A
// peer behind one of the host's network links acknowledges a round trip late.
#include "win/winsock.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <limits>
#include <string>

#include "win/error.h"
#include "win/sim/host/faults.h"
#include "win/sim/system/network_links.h"

namespace win {

namespace {

int failWith(int error) {
  SetLastError(static_cast<DWORD>(error));
  return SOCKET_ERROR;
}

// The kernel's connection states, by their numbers (1 established ... 11 closing).
TCPSTATE stateOf(std::uint8_t linuxState) {
  static constexpr TCPSTATE states[] = {TCPSTATE_CLOSED,     TCPSTATE_ESTABLISHED, TCPSTATE_SYN_SENT,
                                        TCPSTATE_SYN_RCVD,   TCPSTATE_FIN_WAIT_1,  TCPSTATE_FIN_WAIT_2,
                                        TCPSTATE_TIME_WAIT,  TCPSTATE_CLOSED,      TCPSTATE_CLOSE_WAIT,
                                        TCPSTATE_LAST_ACK,   TCPSTATE_LISTEN,      TCPSTATE_CLOSING};
  return linuxState < std::size(states) ? states[linuxState] : TCPSTATE_CLOSED;
}

ULONG narrow(std::uint64_t value) {
  return static_cast<ULONG>(std::min<std::uint64_t>(value, std::numeric_limits<ULONG>::max()));
}

int tcpInfo(SOCKET socket, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize, LPDWORD bytesReturned) {
  if (inBuffer == nullptr || inSize < sizeof(DWORD)) return failWith(WSAEFAULT);
  DWORD version = 0;
  std::memcpy(&version, inBuffer, sizeof version);
  if (version != 0) return failWith(WSAEINVAL);
  if (outBuffer == nullptr || outSize < sizeof(TCP_INFO_v0)) return failWith(WSAEFAULT);
  if (socket > static_cast<SOCKET>(std::numeric_limits<int>::max())) return failWith(WSAENOTSOCK);
  tcp_info info{};
  socklen_t size = sizeof info;
  if (::getsockopt(static_cast<int>(socket), IPPROTO_TCP, TCP_INFO, &info, &size) != 0) {
    return failWith(errno == ENOTSOCK || errno == EBADF ? WSAENOTSOCK : WSAEINVAL);
  }
  TCP_INFO_v0 out{};
  out.State = stateOf(info.tcpi_state);
  out.Mss = info.tcpi_snd_mss;
  out.RttUs = info.tcpi_rtt;
  out.MinRttUs = info.tcpi_min_rtt;
  out.Cwnd = narrow(static_cast<std::uint64_t>(info.tcpi_snd_cwnd) * info.tcpi_snd_mss);
  out.SndWnd = info.tcpi_snd_wnd;
  out.RcvWnd = info.tcpi_rcv_space;
  out.RcvBuf = info.tcpi_rcv_space;
  out.TimestampsEnabled = (info.tcpi_options & TCPI_OPT_TIMESTAMPS) != 0 ? 1 : 0;
  out.BytesOut = info.tcpi_bytes_sent;
  out.BytesIn = info.tcpi_bytes_received;
  out.BytesRetrans = narrow(info.tcpi_bytes_retrans);
  // Transmitted once and not acknowledged: all three counts come from one reading, so the
  // acknowledged bytes they imply are exactly the kernel's. Its count of acknowledged bytes also
  // holds the sequence number of the connection's SYN, once that is acknowledged: no data byte.
  const std::uint64_t once = info.tcpi_bytes_sent - std::min(info.tcpi_bytes_sent, info.tcpi_bytes_retrans);
  // A peer behind a link of the host's network acknowledges a round trip late (network_links.h).
  const std::uint64_t acknowledged =
      sim::acknowledgedOverLink(static_cast<int>(socket), info.tcpi_bytes_acked > 0 ? info.tcpi_bytes_acked - 1 : 0);
  out.BytesInFlight = narrow(once - std::min(once, acknowledged));
  out.TimeoutEpisodes = info.tcpi_retransmits;
  out.SynRetrans = info.tcpi_total_retrans > 0xFF ? 0xFF : static_cast<UCHAR>(info.tcpi_total_retrans);
  std::memcpy(outBuffer, &out, sizeof out);
  if (bytesReturned != nullptr) *bytesReturned = sizeof out;
  return 0;
}

}  // namespace

int WSAIoctl(SOCKET socket, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
             LPDWORD bytesReturned, LPVOID overlapped, LPVOID completionRoutine) {
  if (const DWORD fault = sim::faultFor("WSAIoctl", [] { return std::string(); })) {
    return failWith(static_cast<int>(fault));
  }
  if (overlapped != nullptr || completionRoutine != nullptr) return failWith(WSAEINVAL);
  if (controlCode != SIO_TCP_INFO) return failWith(WSAEOPNOTSUPP);
  return tcpInfo(socket, inBuffer, inSize, outBuffer, outSize, bytesReturned);
}

int WSAGetLastError() { return static_cast<int>(GetLastError()); }

}  // namespace win
