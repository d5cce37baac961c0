// Event lines over one plain TCP connection: resolve, try the resolved addresses in order,
// write each event whole, read and drop what the collector sends, and after a failure back off
// before resolving and connecting again. Its state machine is also the skeleton of the TLS
// destinations, which override the hooks below.
//
// What a write hands the kernel is not yet the collector's: a collector that stalls and is then
// killed never reads what waited in the socket. So the socket is asked how much of the
// connection the collector's end has acknowledged, and a connection given up (a time-out, a
// collector that closed, a stop) is closed with a reset while it still holds bytes the collector
// did not acknowledge, so that none of them reaches the collector after its events went back to
// the queue.
#pragma once

#include <array>
#include <chrono>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "destinations/network_destination.h"

namespace Velun {

class TCPNetworkDestination : public NetworkDestination {
 public:
  // Starts resolving at once.
  TCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port);
  ~TCPNetworkDestination() override;

  // Fails at once (not_connected) while the destination is not available.
  void send(std::string_view text, Completion completion) override;
  // Plain TCP carries several events' lines in one write (the TLS destinations do not).
  bool carriesLines() const override { return true; }
  // As send(); `taken` is what the connection took of the text, also when it was lost
  // meanwhile: the acknowledgement tells what of that the collector has.
  void sendLines(std::string_view text, LinesCompletion completion) override;
  bool confirmsDelivery() const override { return true; }
  StreamMark writeMark() const override;
  Acknowledgement acknowledged(std::uint64_t connection) override;
  std::uint64_t connectionHolds() override;
  // Also gives the connection up: a graceful close when the collector has acknowledged all of
  // it, a reset otherwise.
  void stop() override;
  bool sendBegun() const override { return writePending_ && !sentEndsLine_; }
  // A write that waits for the collector ends at the end of its current line: what is left of
  // that line is offered to the socket every few milliseconds (the socket tells it has room only
  // once a third of its buffer is free, which a slow collector may take minutes to free).
  void endSendAtLine() override;
  std::uint64_t sendProgress() const override { return sentOfText_; }
  void abandonSend() override;

 protected:
  // For subclasses that finish their own set-up before the first resolve: they call start().
  struct Deferred {};
  TCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port, Deferred);
  void start();

  void advanceState() override;
  void closeConnection() override { closeSocket(); }
  // The end of a connection attempt; `next` is the position of the resolved endpoint after the
  // one just tried.
  virtual void handleConnect(const boost::system::error_code& code, std::size_t next);
  // The socket that connects, reads and closes: for TLS the one under the current stream.
  virtual boost::asio::ip::tcp::socket& socket();
  // Enters the state now and, one second later, closes the connection and continues from that
  // state. The flag keeps the TLS stream in place (plain TCP has none).
  virtual void scheduleReset(bool keepStream, std::int32_t state);
  // Called before each connection attempt: the TLS destination puts a fresh stream in place of
  // one that has carried a connection.
  virtual void prepareConnection() {}
  // Reads and drops whatever arrives on the live connection until it ends.
  virtual void startRead();
  // Writes the payload whole on the live connection; handleWrite completes it.
  virtual void writePayload(Completion completion);
  // The same for a text that need only live during the call: only the part that has to wait
  // for the socket is copied into the payload.
  void writeText(std::string_view text, Completion completion);
  // The class name and channel in log lines.
  virtual const char* logName() const { return "TCPNetworkDestination"; }
  virtual const char* logChannel() const { return "TCP"; }
  const char* protocolName() const override { return "TCP"; }

  // Closes the current socket (and with it the current connection), errors ignored: with a
  // reset while the collector has not acknowledged all that was written on it.
  void closeSocket();
  // The bytes written to the socket of the current connection since it began.
  virtual std::uint64_t bytesWrittenOnConnection() const { return written_; }
  // Connects to the resolved endpoint at that position, on a socket opened for its family.
  void connectTo(std::size_t position);
  // The connection is usable: a new connection begins, its reading starts.
  void connectionUp();
  void handleWrite(const boost::system::error_code& code, std::size_t bytes, std::uint64_t connection,
                   Completion completion);
  // What both kinds of write do when one ends: the state and the log line; the result is the
  // write's code, or connection_aborted when the connection was lost meanwhile.
  boost::system::error_code endWrite(const boost::system::error_code& code, std::uint64_t connection);
  void handleRead(const boost::system::error_code& code, std::uint64_t connection);
  void failSend(Completion completion);
  // The deadline of a connection that holds bytes the collector has not taken (a write that
  // waits, or written bytes not acknowledged): it runs only while the collector takes nothing,
  // neither acknowledging bytes nor letting the socket take more. Started by a write that cannot
  // finish at once and after each write while it is not running; it ends by itself once nothing
  // is outstanding. Its expiry gives the connection up.
  void armWriteDeadline();
  // The identifier of the live connection; it changes when a connection begins and when one is
  // known to be lost, so that a late completion of the old one cannot count as the new one's.
  std::uint64_t connection() const { return connection_; }
  // The connection is given up or broken: what the collector acknowledged of it is kept for the
  // worker (acknowledged()), and its socket is closed at once (see closeSocket()).
  void connectionLost();
  std::size_t endpointCount() const { return endpoints_.size(); }

  // The event text whose write is in progress.
  std::string payload_;
  std::array<char, 512> readBuffer_{};
  // Set while a write has not completed.
  bool writePending_ = false;
  // The bytes of the pending write's text that the connection has taken.
  std::size_t sentOfText_ = 0;
  // Whether those bytes end with a whole line (none taken counts as such).
  bool sentEndsLine_ = true;

 private:
  using WriteFinish = std::function<void(const boost::system::error_code& code, std::size_t bytes, std::size_t atOnce,
                                         std::uint64_t connection)>;
  // Writes what fits at once and waits for the socket with the rest; calls
  // finish(code, bytes written in all, bytes written at once, connection) when the write ends.
  template <typename Finish>
  void writeThen(std::string_view text, Finish finish);
  // The pending write: waits until the socket has room, then writes what it takes.
  void awaitWritable();
  void onWritable(std::uint64_t run, const boost::system::error_code& code);
  // Offers the socket the rest of the pending write; false once the write has ended.
  bool writeSome();
  // Ends the pending write with the code, with what the connection took so far.
  void completeWrite(const boost::system::error_code& code);
  // While a stop waits for the end of the current line: offers the rest every few milliseconds.
  void pollLineEnd();
  void startResolve();
  void handleResolve(const boost::system::error_code& code,
                     const boost::asio::ip::tcp::resolver::results_type& results);
  void handleConnectTimeout();
  void handleWriteTimeout();
  // One look of the deadline above.
  void watchStall();
  // Whether the current connection is live: begun and not lost.
  bool live() const { return liveConnection_ != 0 && connection_ == liveConnection_; }
  // What the socket says the collector acknowledged of the bytes written on the current
  // connection (at most those bytes). A socket that cannot tell is taken at its word for what
  // it took, said once.
  std::uint64_t queryAcknowledged();
  // The peer ended the connection (end of stream or an error on reading).
  void handlePeerClosed(const boost::system::error_code& code);

  boost::asio::ip::tcp::socket socket_;
  boost::asio::ip::tcp::resolver resolver_;
  boost::asio::ip::tcp::resolver::results_type endpoints_;
  std::uint64_t connection_ = 0;
  // The number connection_ had when the latest connection began (0: none yet), the bytes
  // written on it, and, once it was lost, what had been written and acknowledged then.
  std::uint64_t liveConnection_ = 0;
  std::uint64_t written_ = 0;
  std::uint64_t lostWritten_ = 0;
  std::uint64_t lostAcknowledged_ = 0;
  bool queryFailureSaid_ = false;
  // The deadline's timer, the progress it saw last (bytes written, bytes acknowledged) and when
  // it last moved.
  std::unique_ptr<SteadyTimer> stallTimer_;
  bool stallWatched_ = false;
  std::uint64_t stallWritten_ = 0;
  std::uint64_t stallAcknowledged_ = 0;
  std::chrono::steady_clock::time_point stallProgressAt_{};
  // Tells a finished connection attempt whether it is still the current one.
  std::uint64_t attempt_ = 0;
  // The pending write: the text's offset of payload_'s first byte, where the write ends (the
  // text's end, or the end of the current line once a stop has begun), the connection it began
  // on, its completion, and a number that tells a wake-up of an earlier write from its own.
  std::size_t payloadStart_ = 0;
  std::size_t writeEnd_ = 0;
  std::uint64_t writeConnection_ = 0;
  WriteFinish pendingFinish_;
  std::uint64_t writeRun_ = 0;
  bool endingAtLine_ = false;
  std::unique_ptr<SteadyTimer> linePoll_;
};

}  // namespace Velun
