// Event lines over TLS on one TCP connection: the TCP destination's state machine with a TLS
// stream that is replaced after failures, the handshake with its time-out, a count of failed
// handshakes that turns quiet retries into a logged back-off, and the check of the collector's
// certificate ("STRICT": the host's certificate store decides; "ANY": everything passes).
#pragma once

#include <openssl/types.h>

#include <memory>

#include "destinations/tcp_network_destination.h"
#include "destinations/tls_stream.h"
#include "destinations/destination_configuration.h"

namespace Velun {

class SSLTCPNetworkDestination : public TCPNetworkDestination {
 public:
  using Stream = TlsStream;

  // Starts resolving at once. With ANY it logs one WARNING that the collector is not verified.
  SSLTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                           std::int32_t verificationMode);
  ~SSLTCPNetworkDestination() override;

  // Writes on the TLS stream; the state stays "Connected" meanwhile.
  void send(std::string_view text, Completion completion) override;
  // Each event goes in a write of its own through the TLS stream.
  bool carriesLines() const override { return false; }
  bool sendBegun() const override;
  // A TLS write is one event's line, sealed in records: a stop lets it finish while the
  // collector takes its bytes, and never ends it early.
  void endSendAtLine() override {}
  std::uint64_t sendProgress() const override;
  void abandonSend() override {}

  // The certificate callback of every stream, once per certificate of the collector's chain.
  bool verifyCertificate(bool preverified, X509_STORE_CTX* context);

  std::int32_t getVerificationMode() const { return verificationMode_; }

 protected:
  SSLTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                           std::int32_t verificationMode, Deferred);

  void handleConnect(const boost::system::error_code& code, std::size_t next) override;
  boost::asio::ip::tcp::socket& socket() override;
  void scheduleReset(bool keepStream, std::int32_t state) override;
  // A stream that has carried a handshake never carries another.
  void prepareConnection() override;
  // Reads through the TLS layer, so that close_notify, session tickets and key updates are
  // handled by it; the application data is dropped.
  void startRead() override;
  void writePayload(Completion completion) override;
  std::uint64_t bytesWrittenOnConnection() const override;
  const char* logName() const override { return "SSLTCPNetworkDestination"; }
  const char* logChannel() const override { return "SSL"; }
  const char* protocolName() const override { return "TLS TCP"; }

  // The end of the handshake; the token-authentication destination takes over here.
  virtual void handleHandshake(const boost::system::error_code& code);
  // Counts a failed handshake: quiet retries, then a logged back-off at the fifth in a row.
  void handleHandshakeError(const boost::system::error_code& code);

  const std::shared_ptr<Stream>& stream() const { return stream_; }
  void resetHandshakeFailures() { handshakeFailures_ = 0; }

 private:
  std::shared_ptr<Stream> makeStream();
  void handleHandshakeTimeout();
  // STRICT: whether a certificate above the collector's own passes.
  static bool acceptIssuer(bool preverified, int error);

  std::shared_ptr<Stream> stream_;
  // The stream's bytes written when the pending write began.
  std::uint64_t writtenBeforeSend_ = 0;
  // Whether a handshake has been started on the current stream.
  bool streamUsed_ = false;
  const std::int32_t verificationMode_;
  std::int32_t handshakeFailures_ = 0;
};

}  // namespace Velun
