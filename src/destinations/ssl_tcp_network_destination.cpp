#include "destinations/ssl_tcp_network_destination.h"

#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <boost/asio/io_context.hpp>

#include "destinations/tls_context.h"
#include "destinations/destination_timing.h"
#include "platform/certificate_store.h"
#include "platform/system.h"
#include "base/logging.h"

namespace Velun {

namespace {

constexpr int handshakeFailuresBeforeBackoff = 5;

}  // namespace

SSLTCPNetworkDestination::SSLTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                                   std::int32_t verificationMode)
    : SSLTCPNetworkDestination(io, std::move(host), port, verificationMode, Deferred{}) {
  start();
}

SSLTCPNetworkDestination::SSLTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                                                   std::int32_t verificationMode, Deferred)
    : TCPNetworkDestination(io, std::move(host), port, Deferred{}), stream_(makeStream()),
      verificationMode_(verificationMode) {
  // No reset timer here: the first resolve and connection have time-outs of their own.
  // Whoever reaches the network path can pose as a collector that is not verified: say so once.
  if (verificationMode_ == NetworkConfiguration::ANY) {
    VELUN_LOG("SSL", warning) << "SSLTCPNetworkDestination :  The certificate of " << endpointText()
                              << " is not verified: DestinationCertPreference is ANY";
  }
}

SSLTCPNetworkDestination::~SSLTCPNetworkDestination() {
  // Ends whatever is still pending on the stream; its handlers hold the stream, not us.
  closeSocket();
}

std::shared_ptr<SSLTCPNetworkDestination::Stream> SSLTCPNetworkDestination::makeStream() {
  // A stream may outlive its destination while a handler still holds it: it refuses the peer then.
  return std::make_shared<Stream>(ioContext(), TLS_DESTINATION_CONTEXT->native_handle(),
                                  [this, alive = aliveToken()](bool preverified, X509_STORE_CTX* context) {
                                    return !alive.expired() && verifyCertificate(preverified, context);
                                  });
}

boost::asio::ip::tcp::socket& SSLTCPNetworkDestination::socket() { return stream_->socket(); }

void SSLTCPNetworkDestination::send(std::string_view text, Completion completion) {
  if (!isAvailable()) {
    failSend(std::move(completion));
    return;
  }
  payload_.assign(text);
  writePayload(std::move(completion));
}

bool SSLTCPNetworkDestination::sendBegun() const {
  return writePending_ && stream_->bytesWritten() > writtenBeforeSend_;
}

std::uint64_t SSLTCPNetworkDestination::sendProgress() const { return stream_->bytesWritten(); }

std::uint64_t SSLTCPNetworkDestination::bytesWrittenOnConnection() const { return stream_->bytesWritten(); }

void SSLTCPNetworkDestination::writePayload(Completion completion) {
  writePending_ = true;
  writtenBeforeSend_ = stream_->bytesWritten();
  stream_->asyncWrite(payload_.data(), payload_.size(),
                      guarded([this, connection = connection(), completion = std::move(completion)](
                                  const boost::system::error_code& code, std::size_t bytes) mutable {
                        handleWrite(code, bytes, connection, std::move(completion));
                      }));
  // Also a write that finished at once: its records may wait in the socket for a collector that
  // has stopped reading.
  armWriteDeadline();
}

void SSLTCPNetworkDestination::startRead() {
  stream_->asyncReadSome(readBuffer_.data(), readBuffer_.size(),
                         guarded([this, connection = connection()](const boost::system::error_code& code, std::size_t) {
                           handleRead(code, connection);
                         }));
}

void SSLTCPNetworkDestination::scheduleReset(bool keepStream, std::int32_t state) {
  cancelDelay();
  setState(state);
  if (!keepStream) {
    // The old connection ends now, so that whatever is pending on it finishes and lets it go.
    closeSocket();
    stream_ = makeStream();
    streamUsed_ = false;
  }
  armDelay(destination_timing::RESET_DELAY, [this, state] { handleDelay(state); });
}

void SSLTCPNetworkDestination::prepareConnection() {
  if (!streamUsed_) return;
  // Kept in place only so that closing it ended what was pending on it (the handshake or the
  // token exchange after a time-out); the next connection starts a new TLS session.
  stream_ = makeStream();
  streamUsed_ = false;
}

void SSLTCPNetworkDestination::handleConnect(const boost::system::error_code& code, std::size_t next) {
  cancelDelay();
  if (code) {
    if (next < endpointCount()) {
      connectTo(next);
      return;
    }
    VELUN_LOG("SSL", error) << "SSLTCPNetworkDestination :  Error while connecting to host " << getHost() << " : "
                            << code.message();
    scheduleReset(false, CONNECT_FAILED);
    return;
  }
  setState(HANDSHAKE);
  streamUsed_ = true;
  // The hello names no server: the host name is checked against the certificate (STRICT) only.
  stream_->asyncHandshake(guarded([this, stream = stream_](const boost::system::error_code& result) {
    // A handshake on a stream that has been replaced meanwhile is over.
    if (stream == stream_) handleHandshake(result);
  }));
  armDelay(destination_timing::HANDSHAKE_TIMEOUT, [this] { handleHandshakeTimeout(); });
}

void SSLTCPNetworkDestination::handleHandshakeTimeout() {
  if (getState() != HANDSHAKE) return;
  VELUN_LOG("SSL", error) << "SSLTCPNetworkDestination :  Handshake timeout";
  // The handshake is still pending on this stream: closing its socket a second later ends it
  // with an error, which counts as a failed handshake.
  scheduleReset(true, CONNECT_FAILED);
}

void SSLTCPNetworkDestination::handleHandshake(const boost::system::error_code& code) {
  cancelDelay();
  if (code) {
    handleHandshakeError(code);
    return;
  }
  setState(CONNECTED);
  handshakeFailures_ = 0;
  connectionUp();
  postConnected(code);
}

void SSLTCPNetworkDestination::handleHandshakeError(const boost::system::error_code& code) {
  if (++handshakeFailures_ < handshakeFailuresBeforeBackoff) {
    VELUN_LOG("SSL", debug) << "SSLTCPNetworkDestination :  Handshake failed (" << handshakeFailures_ << ") "
                            << getHost() << " : " << code.message();
    scheduleReset(false, INITIAL);
    return;
  }
  VELUN_LOG("SSL", error) << "SSLTCPNetworkDestination :  Error while handshake " << getHost() << " : "
                          << code.message();
  handshakeFailures_ = 0;
  scheduleReset(false, CONNECT_FAILED);
}

bool SSLTCPNetworkDestination::verifyCertificate(bool preverified, X509_STORE_CTX* store) {
  X509* certificate = store != nullptr ? X509_STORE_CTX_get_current_cert(store) : nullptr;
  if (certificate == nullptr) return false;
  char subject[256] = {};
  X509_NAME_oneline(X509_get_subject_name(certificate), subject, sizeof subject);
  VELUN_LOG("SSL", trace) << "Received a certfificate with the common name for SSLTCPNetworkDestination "
                             "verifyCertificate: "
                          << subject;
  if (verificationMode_ == NetworkConfiguration::ANY) {
    VELUN_LOG("SSL", trace) << "Accepting Certificate (SSL_ANY set)";
    return true;
  }
  const int depth = X509_STORE_CTX_get_error_depth(store);
  if (depth > 0) return acceptIssuer(preverified, X509_STORE_CTX_get_error(store));
  VELUN_LOG("SSL", trace) << "Validating Certificate";
  const bool result = System::instance().getCertificateStore().validate(preverified, store, getHost());
  VELUN_LOG("SSL", trace) << "Validation Result for host : " << getHost() << " : " << (result ? "1" : "0");
  return result;
}

bool SSLTCPNetworkDestination::acceptIssuer(bool preverified, int error) {
  if (preverified) return true;
  switch (error) {
    // The library knows no trusted roots: the host's store holds them, and its check of the
    // collector's own certificate builds and judges the whole chain. Anything else that the
    // library finds wrong with an issuer (a bad signature, an expired or unfit CA) stands.
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return true;
    default:
      return false;
  }
}

}  // namespace Velun
