// Windows Sockets: what the agent asks of a connected TCP socket beyond reading and writing it
// (WSAIoctl with SIO_TCP_INFO and the TCP_INFO_v0 record), and the thread's socket error.
// The sockets themselves are the ones the agent's I/O library opens; SOCKET is their handle.
#pragma once

#include "win/types.h"

namespace win {

using SOCKET = ULONG_PTR;
using BOOLEAN = BYTE;
using UCHAR = std::uint8_t;
using ULONG64 = std::uint64_t;

inline constexpr int SOCKET_ERROR = -1;

inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEOPNOTSUPP = 10045;

// The control code of the TCP statistics query; its input is the DWORD version of the record
// wanted (0: TCP_INFO_v0).
inline constexpr DWORD SIO_TCP_INFO = 0xD8000027;

enum TCPSTATE {
  TCPSTATE_CLOSED = 0,
  TCPSTATE_LISTEN,
  TCPSTATE_SYN_SENT,
  TCPSTATE_SYN_RCVD,
  TCPSTATE_ESTABLISHED,
  TCPSTATE_FIN_WAIT_1,
  TCPSTATE_FIN_WAIT_2,
  TCPSTATE_CLOSE_WAIT,
  TCPSTATE_CLOSING,
  TCPSTATE_LAST_ACK,
  TCPSTATE_TIME_WAIT,
  TCPSTATE_MAX
};

// A connection's statistics since it began. Of the bytes the connection has transmitted
// (BytesOut, retransmissions included), BytesRetrans went again and BytesInFlight have not been
// acknowledged yet: what the peer's end acknowledged is BytesOut - BytesRetrans - BytesInFlight.
// Bytes the connection has not transmitted yet count in none of them.
struct TCP_INFO_v0 {
  TCPSTATE State;
  ULONG Mss;
  ULONG64 ConnectionTimeMs;
  BOOLEAN TimestampsEnabled;
  ULONG RttUs;
  ULONG MinRttUs;
  ULONG BytesInFlight;
  ULONG Cwnd;
  ULONG SndWnd;
  ULONG RcvWnd;
  ULONG RcvBuf;
  ULONG64 BytesOut;
  ULONG64 BytesIn;
  ULONG BytesReordered;
  ULONG BytesRetrans;
  ULONG FastRetrans;
  ULONG DupAcksIn;
  ULONG TimeoutEpisodes;
  UCHAR SynRetrans;
};

// Only synchronous calls: `overlapped` and `completionRoutine` must be null. SIO_TCP_INFO fills
// a TCP_INFO_v0 and sets *bytesReturned to its size. Returns 0, or SOCKET_ERROR with the reason
// in WSAGetLastError(): WSAENOTSOCK for a handle that is no socket, WSAEINVAL for a version
// other than 0 or a socket that is not TCP, WSAEFAULT for a buffer too small, WSAEOPNOTSUPP for
// another control code.
int WSAIoctl(SOCKET socket, DWORD controlCode, LPVOID inBuffer, DWORD inSize, LPVOID outBuffer, DWORD outSize,
             LPDWORD bytesReturned, LPVOID overlapped, LPVOID completionRoutine);
// The calling thread's error of its last failed socket call.
int WSAGetLastError();

}  // namespace win
