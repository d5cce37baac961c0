#include "destinations/tcp_network_destination.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/write.hpp>
#include <algorithm>
#include <limits>
#include <utility>

#include "base/timing.h"
#include "destinations/destination_timing.h"
#include "destinations/steady_timer.h"
#include "base/logging.h"
#include "win/winsock.h"

namespace Velun {

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port)
    : TCPNetworkDestination(io, std::move(host), port, Deferred{}) {
  start();
}

TCPNetworkDestination::TCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                             Deferred)
    : NetworkDestination(io, std::move(host), port), socket_(io), resolver_(io),
      stallTimer_(std::make_unique<SteadyTimer>(io)) {}

TCPNetworkDestination::~TCPNetworkDestination() {
  // Closed here rather than by the socket itself, which would close it gracefully: the kernel
  // would go on handing the collector lines that went back to the queue.
  closeSocket();
}

void TCPNetworkDestination::stop() {
  Destination::stop();
  stallTimer_->timer.cancel();
  stallWatched_ = false;
  if (live()) connectionLost();
}

void TCPNetworkDestination::start() {
  setState(INITIAL);
  advanceState();
}

void TCPNetworkDestination::send(std::string_view text, Completion completion) {
  if (!isAvailable()) {
    // Also a connection already known to be lost: nothing may count as delivered on it.
    failSend(std::move(completion));
    return;
  }
  setState(SENDING);
  writeText(text, std::move(completion));
}

void TCPNetworkDestination::sendLines(std::string_view text, LinesCompletion completion) {
  if (!isAvailable()) {
    postCompletion(std::move(completion), boost::asio::error::not_connected, 0);
    return;
  }
  setState(SENDING);
  writeThen(text, [this, completion = std::move(completion)](const boost::system::error_code& code, std::size_t bytes,
                                                              std::size_t, std::uint64_t connection) mutable {
    // The worker counts the events in the statistics, as it delivers them.
    const boost::system::error_code result = endWrite(code, connection);
    postCompletion(std::move(completion), result, bytes);
  });
}

Destination::StreamMark TCPNetworkDestination::writeMark() const {
  return {liveConnection_, live() ? bytesWrittenOnConnection() : lostWritten_};
}

Destination::Acknowledgement TCPNetworkDestination::acknowledged(std::uint64_t connection) {
  if (connection == 0 || connection != liveConnection_) return {};
  if (!live()) return {lostAcknowledged_, true};
  return {queryAcknowledged(), false};
}

std::uint64_t TCPNetworkDestination::connectionHolds() {
  if (!live()) return 0;
  boost::asio::socket_base::send_buffer_size size;
  boost::system::error_code code;
  socket().get_option(size, code);
  return code || size.value() <= 0 ? 0 : static_cast<std::uint64_t>(size.value());
}

std::uint64_t TCPNetworkDestination::queryAcknowledged() {
  const std::uint64_t written = bytesWrittenOnConnection();
  if (written == 0) return 0;
  win::DWORD version = 0;
  win::TCP_INFO_v0 info{};
  win::DWORD returned = 0;
  const auto handle = static_cast<win::SOCKET>(socket().native_handle());
  if (win::WSAIoctl(handle, win::SIO_TCP_INFO, &version, sizeof version, &info, sizeof info, &returned, nullptr,
                    nullptr) != 0) {
    if (!queryFailureSaid_) {
      queryFailureSaid_ = true;
      VELUN_LOG_AT(logChannel(), Severity::warning)
          << logName() << " :  Cannot learn what " << endpointText() << " acknowledged (error "
          << win::WSAGetLastError() << "): what its connections take counts as delivered";
    }
    return written;
  }
  const std::uint64_t once = info.BytesOut - std::min<std::uint64_t>(info.BytesOut, info.BytesRetrans);
  return std::min(written, once - std::min<std::uint64_t>(once, info.BytesInFlight));
}

void TCPNetworkDestination::connectionLost() {
  if (live()) {
    lostWritten_ = bytesWrittenOnConnection();
    lostAcknowledged_ = queryAcknowledged();
  }
  ++connection_;
  closeSocket();
}

boost::asio::ip::tcp::socket& TCPNetworkDestination::socket() { return socket_; }

void TCPNetworkDestination::writePayload(Completion completion) {
  const std::string text = std::move(payload_);
  writeText(text, std::move(completion));
}

void TCPNetworkDestination::writeText(std::string_view text, Completion completion) {
  writeThen(text, [this, completion = std::move(completion)](const boost::system::error_code& code, std::size_t bytes,
                                                              std::size_t, std::uint64_t connection) mutable {
    handleWrite(code, bytes, connection, std::move(completion));
  });
}

template <typename Finish>
void TCPNetworkDestination::writeThen(std::string_view text, Finish finish) {
  // Most texts fit the socket's buffer at once: written here, straight from the caller's text,
  // they cost no copy and spare the reactor a round. Only what does not fit is kept, and waits
  // for the socket.
  boost::system::error_code code;
  const std::size_t written = socket_.send(boost::asio::buffer(text.data(), text.size()), 0, code);
  written_ += written;
  if (code != boost::asio::error::would_block && (code || written == text.size())) {
    // The bytes may still wait in the socket for a collector that has stopped reading.
    if (!code) armWriteDeadline();
    finish(code, written, written, connection_);
    return;
  }
  payload_.assign(text.substr(written));
  payloadStart_ = written;
  writeEnd_ = text.size();
  sentOfText_ = written;
  sentEndsLine_ = written == 0 || text[written - 1] == '\n';
  writeConnection_ = connection_;
  endingAtLine_ = false;
  ++writeRun_;
  pendingFinish_ = std::move(finish);
  writePending_ = true;
  armWriteDeadline();
  awaitWritable();
}

void TCPNetworkDestination::awaitWritable() {
  socket_.async_wait(boost::asio::ip::tcp::socket::wait_write,
                     guarded([this, run = writeRun_](const boost::system::error_code& code) { onWritable(run, code); }));
}

void TCPNetworkDestination::onWritable(std::uint64_t run, const boost::system::error_code& code) {
  // A wake-up of a write that has ended meanwhile (a stop, a lost connection) changes nothing.
  if (run != writeRun_ || !writePending_) return;
  if (code) {
    completeWrite(code);
    return;
  }
  if (writeSome()) awaitWritable();
}

bool TCPNetworkDestination::writeSome() {
  const std::size_t offset = sentOfText_ - payloadStart_;
  boost::system::error_code code;
  const std::size_t sent =
      socket_.send(boost::asio::buffer(payload_.data() + offset, writeEnd_ - sentOfText_), 0, code);
  if (code == boost::asio::error::would_block) return true;
  if (code) {
    completeWrite(code);
    return false;
  }
  if (sent != 0) {
    written_ += sent;
    sentOfText_ += sent;
    sentEndsLine_ = payload_[offset + sent - 1] == '\n';
  }
  if (sentOfText_ < writeEnd_) return true;
  // Whole, or ended by a stop at the end of a line with more of the text behind it: that part
  // was not delivered.
  const bool whole = writeEnd_ == payloadStart_ + payload_.size();
  completeWrite(whole ? boost::system::error_code() : boost::asio::error::operation_aborted);
  return false;
}

void TCPNetworkDestination::completeWrite(const boost::system::error_code& code) {
  // Any wake-up still pending belongs to the write that ends here.
  ++writeRun_;
  endingAtLine_ = false;
  if (linePoll_) linePoll_->timer.cancel();
  auto finish = std::move(pendingFinish_);
  pendingFinish_ = nullptr;
  if (finish) finish(code, sentOfText_, payloadStart_, writeConnection_);
}

void TCPNetworkDestination::endSendAtLine() {
  if (!writePending_ || endingAtLine_) return;
  endingAtLine_ = true;
  if (sentEndsLine_) {
    // Between two lines: nothing more goes out, nothing is cut.
    writeEnd_ = sentOfText_;
    completeWrite(writeEnd_ == payloadStart_ + payload_.size() ? boost::system::error_code()
                                                               : boost::asio::error::operation_aborted);
    return;
  }
  const std::size_t newline = payload_.find('\n', sentOfText_ - payloadStart_);
  if (newline != std::string::npos) writeEnd_ = payloadStart_ + newline + 1;
  if (!linePoll_) linePoll_ = std::make_unique<SteadyTimer>(ioContext());
  pollLineEnd();
}

void TCPNetworkDestination::pollLineEnd() {
  if (!writePending_ || !endingAtLine_ || !writeSome()) return;
  // Real time: how soon the rest goes depends on the collector, not on a test's time scale.
  linePoll_->timer.expires_after(std::chrono::milliseconds(20));
  linePoll_->timer.async_wait(guarded([this, run = writeRun_](const boost::system::error_code& code) {
    if (!code && run == writeRun_) pollLineEnd();
  }));
}

void TCPNetworkDestination::abandonSend() {
  if (!writePending_ || !pendingFinish_) return;
  // What the connection took is reported: its whole lines are delivered once acknowledged, a
  // cut line is not.
  writeEnd_ = sentOfText_;
  completeWrite(boost::asio::error::operation_aborted);
}

void TCPNetworkDestination::advanceState() {
  switch (getState()) {
    case INITIAL:
      startResolve();
      break;
    case RESOLVE_FAILED:
      backOff(RESOLVE_DELAY);
      break;
    case CONNECT_FAILED:
      backOff(CONNECT_DELAY);
      break;
    case SEND_FAILED:
      closeSocket();
      setState(INITIAL);
      advanceState();
      break;
    default:
      break;
  }
}

void TCPNetworkDestination::startResolve() {
  setState(RESOLVING);
  resolver_.async_resolve(getHost(), portText(), boost::asio::ip::resolver_base::flags(),
                          guarded([this](const boost::system::error_code& code,
                                         const boost::asio::ip::tcp::resolver::results_type& results) {
                            handleResolve(code, results);
                          }));
}

void TCPNetworkDestination::handleResolve(const boost::system::error_code& code,
                                          const boost::asio::ip::tcp::resolver::results_type& results) {
  if (code || results.empty()) {
    // The TLS destinations resolve as this class does, and log it as this class does.
    resolveFailed("TCPNetworkDestination", "TCP");
    return;
  }
  endpoints_ = results;
  setState(CONNECTING);
  connectTo(0);
}

void TCPNetworkDestination::connectTo(std::size_t position) {
  const auto endpoint = std::next(endpoints_.begin(), static_cast<std::ptrdiff_t>(position))->endpoint();
  closeSocket();
  written_ = 0;
  prepareConnection();
  const std::uint64_t attempt = ++attempt_;
  boost::system::error_code opened;
  socket().open(endpoint.protocol(), opened);
  if (opened) {
    // Not this address family here: the next endpoint may do.
    handleConnect(opened, position + 1);
    return;
  }
  // A peer that never answers must not hold the destination: each attempt has its own limit.
  armDelay(destination_timing::CONNECT_TIMEOUT, [this] { handleConnectTimeout(); });
  socket().async_connect(endpoint, guarded([this, attempt, next = position + 1](const boost::system::error_code& code) {
    if (attempt == attempt_) handleConnect(code, next);
  }));
}

void TCPNetworkDestination::handleConnectTimeout() {
  if (getState() != CONNECTING) return;
  VELUN_LOG_AT(logChannel(), Severity::error) << logName() << " :  Connect timeout " << endpointText();
  // The attempt ends with an error, which moves on to the next endpoint or backs off.
  closeSocket();
}

void TCPNetworkDestination::handleConnect(const boost::system::error_code& code, std::size_t next) {
  cancelDelay();
  if (code) {
    if (next < endpoints_.size()) {
      connectTo(next);
      return;
    }
    // One line per pass over the resolved addresses.
    VELUN_LOG_AT(logChannel(), Severity::error) << "TCPNetworkDestination :  Handle connect failed " << endpointText();
    setState(CONNECT_FAILED);
    advanceState();
    return;
  }
  setState(CONNECTED);
  connectionUp();
  postConnected(code);
}

void TCPNetworkDestination::connectionUp() {
  ++connection_;
  liveConnection_ = connection_;
  written_ = 0;
  boost::system::error_code ignored;
  socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  // Writes made directly must never block the thread of every destination.
  socket().non_blocking(true, ignored);
  startRead();
}

void TCPNetworkDestination::startRead() {
  socket_.async_read_some(boost::asio::buffer(readBuffer_),
                          guarded([this, connection = connection_](const boost::system::error_code& code, std::size_t) {
                            handleRead(code, connection);
                          }));
}

void TCPNetworkDestination::handleRead(const boost::system::error_code& code, std::uint64_t connection) {
  // A read of a connection that has already been given up changes nothing.
  if (connection != connection_ || code == boost::asio::error::operation_aborted) return;
  if (code) {
    handlePeerClosed(code);
    return;
  }
  startRead();
}

void TCPNetworkDestination::handlePeerClosed(const boost::system::error_code& code) {
  // An event whose write is still in progress is not delivered on this connection, nor are the
  // lines the collector did not acknowledge. The end is taken as a failed send would be: the
  // state shows it for a second, then the back-off. The line follows the state, so whoever reads
  // it finds the destination already failed.
  connectionLost();
  scheduleReset(false, CONNECT_FAILED);
  VELUN_LOG_AT(logChannel(), Severity::warning)
      << logName() << " :  Connection closed by peer " << endpointText() << " : " << code.message();
}

void TCPNetworkDestination::armWriteDeadline() {
  if (stallWatched_ || !live()) return;
  stallWatched_ = true;
  stallWritten_ = bytesWrittenOnConnection();
  stallAcknowledged_ = queryAcknowledged();
  stallProgressAt_ = std::chrono::steady_clock::now();
  watchStall();
}

void TCPNetworkDestination::watchStall() {
  // A dozen looks over the deadline: a collector is given up at most a twelfth of it late.
  const auto look = std::max<std::chrono::microseconds>(timing::scaled(destination_timing::WRITE_TIMEOUT) / 12,
                                                         std::chrono::milliseconds(1));
  stallTimer_->timer.expires_after(look);
  stallTimer_->timer.async_wait(guarded([this, connection = connection_](const boost::system::error_code& code) {
    if (code == boost::asio::error::operation_aborted || !stallWatched_) return;
    if (connection != connection_ || !live()) {
      stallWatched_ = false;
      return;
    }
    const auto now = std::chrono::steady_clock::now();
    const std::uint64_t written = bytesWrittenOnConnection();
    const std::uint64_t acknowledged = queryAcknowledged();
    if (written != stallWritten_ || acknowledged != stallAcknowledged_) {
      stallWritten_ = written;
      stallAcknowledged_ = acknowledged;
      stallProgressAt_ = now;
    }
    if (!writePending_ && acknowledged >= written) {
      // Nothing waits for the collector: the next write starts the deadline again.
      stallWatched_ = false;
      return;
    }
    if (now - stallProgressAt_ >= timing::scaled(destination_timing::WRITE_TIMEOUT)) {
      stallWatched_ = false;
      handleWriteTimeout();
      return;
    }
    watchStall();
  }));
}

void TCPNetworkDestination::handleWriteTimeout() {
  VELUN_LOG_AT(logChannel(), Severity::warning)
      << logName() << " :  Write timeout " << endpointText() << " : the collector took no data for "
      << std::chrono::duration_cast<std::chrono::seconds>(destination_timing::WRITE_TIMEOUT).count()
      << " seconds; reconnecting";
  // Given up with a reset: what the collector did not acknowledge never reaches it from this
  // connection, and its lines go again on the next one. The write that waited ends as one on a
  // lost connection.
  connectionLost();
  setState(SEND_FAILED);
  if (pendingFinish_) completeWrite(boost::asio::error::connection_aborted);
  scheduleReset(false, CONNECT_FAILED);
}

void TCPNetworkDestination::handleWrite(const boost::system::error_code& code, std::size_t bytes,
                                        std::uint64_t connection, Completion completion) {
  const boost::system::error_code result = endWrite(code, connection);
  if (!result && bytes <= std::numeric_limits<std::uint32_t>::max()) {
    statistics().update(static_cast<std::uint32_t>(bytes));
  }
  postCompletion(std::move(completion), result);
}

boost::system::error_code TCPNetworkDestination::endWrite(const boost::system::error_code& code,
                                                          std::uint64_t connection) {
  writePending_ = false;
  boost::system::error_code result = code;
  if (connection != connection_) {
    // The connection was known to be lost before this write completed: whatever the kernel
    // accepted may never reach the collector, so the event counts as not delivered.
    result = boost::asio::error::connection_aborted;
  } else if (code == boost::asio::error::operation_aborted) {
    // A stop ended the write at a line: the connection stays, for the collector to acknowledge
    // what it took.
    setState(CONNECTED);
  } else if (code) {
    // The TLS destinations share this handler and its line, channel "TCP" included.
    VELUN_LOG("TCP", trace) << "TCPNetworkDestination :  Error while sending the data : " << code.value() << " : "
                            << code.message();
    connectionLost();
    setState(SEND_FAILED);
    scheduleReset(false, CONNECT_FAILED);
  } else {
    setState(CONNECTED);
  }
  return result;
}

void TCPNetworkDestination::failSend(Completion completion) {
  postCompletion(std::move(completion), boost::asio::error::not_connected);
}

void TCPNetworkDestination::scheduleReset(bool, std::int32_t state) {
  cancelDelay();
  setState(state);
  armDelay(destination_timing::RESET_DELAY, [this, state] { handleDelay(state); });
}

void TCPNetworkDestination::closeSocket() {
  boost::system::error_code ignored;
  auto& current = socket();
  if (!current.is_open()) return;
  const std::uint64_t written = bytesWrittenOnConnection();
  if (written != 0 && queryAcknowledged() < written) {
    // A reset drops what the socket still holds: no stale line after its event went back to
    // the queue.
    current.set_option(boost::asio::socket_base::linger(true, 0), ignored);
  } else {
    current.shutdown(boost::asio::ip::tcp::socket::shutdown_both, ignored);
  }
  current.close(ignored);
}

}  // namespace Velun
