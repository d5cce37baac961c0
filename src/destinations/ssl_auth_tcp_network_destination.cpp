/*
 * Authenticates with a shared key over an established TLS connection before the destination
 * becomes available. After the handshake it sends a Diffie-Hellman public value as an encrypted
 * line, collects the peer's line in reply_, and answers with a hash of the shared secret; only
 * then does the state become CONNECTED. attempts_ counts the exchanges since the last reply and
 * alternates between two groups. Each pending read carries the key pair and stream of its own
 * attempt, so a late result cannot disturb a newer one. Failures end in a scheduled reset.
 */
#include "destinations/ssl_auth_tcp_network_destination.h"

#include <openssl/crypto.h>

#include <optional>

#include "constants/security_constants.h"
#include "destinations/tls_context.h"
#include "destinations/destination_timing.h"
#include "destinations/diffie_hellman.h"
#include "platform/common/digest.h"
#include "base/logging.h"

namespace Velun {

namespace {

// A reply line is under a kilobyte; a peer that sends more without a line end is cut off here
// rather than filling the memory until the time-out.
constexpr std::size_t maxReplyBytes = 64 * 1024;

// Attempts that fall back quietly or with an error line before the destination backs off.
constexpr std::uint16_t attemptsBeforeBackoff = 7;

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory that is not read
// again. The bytes must be overwritten before clear(), which only sets the length to zero.
void wipe(std::string& secret) {
  if (!secret.empty()) OPENSSL_cleanse(secret.data(), secret.size());
  secret.clear();
}

}  // namespace

// Calls start() itself, and only once tokenKey_ exists, since the exchange encrypts its first line
// with it. Without a usable key the constructor returns early and start() is never reached.
SSLAuthTCPNetworkDestination::SSLAuthTCPNetworkDestination(boost::asio::io_context& io, std::string host,
                                                           std::uint16_t port, std::int32_t verificationMode,
                                                           const std::string& authKey, TokenExchangeSettings settings)
    : SSLTCPNetworkDestination(io, std::move(host), port, verificationMode, Deferred{}),
      settings_(std::move(settings)) {
  if (authKey.empty() || isPlaceholderPassphrase(authKey)) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  No authentication key is configured for host "
                                      << getHost() << ", not connecting";
    setState(AUTHENTICATION_KEY_NOT_SET);
    return;
  }
  tokenKey_ = tokenKey(authKey, settings_.derivationConstant);
  start();
}

SSLAuthTCPNetworkDestination::~SSLAuthTCPNetworkDestination() { wipe(tokenKey_); }

void SSLAuthTCPNetworkDestination::handleHandshake(const boost::system::error_code& code) {
  // Ends any wait still pending, so that an earlier time-out cannot fire in the middle of the
  // exchange.
  cancelDelay();
  if (code) {
    handleHandshakeError(code);
    return;
  }
  resetHandshakeFailures();
  // Raised before the group is chosen: attempt 1 takes DiffieHellman1024, attempt 2
  // DiffieHellmanLegacy, attempt 3 the first again.
  ++attempts_;  // wraps from 65,535 to 0
  // The first attempt, and the first after any reply, uses the 1024-bit group.
  const unsigned result = (attempts_ % 2 == 1) ? startAuthentication<DiffieHellman1024>()
                                                : startAuthentication<DiffieHellmanLegacy>();
  VELUN_LOG("DiffieHellman", debug) << "Authentication (" << attempts_ << ") = " << result;
}

bool SSLAuthTCPNetworkDestination::writeLine(const std::string& line, boost::system::error_code& error) {
  stream()->writeNow(line.data(), line.size(), error);
  return !error;
}

// Returns 0 when the public value is sent and the reply awaited, 1 when no message could be made,
// and 2 when the write failed. The caller only logs the number, as the reset is already scheduled
// here.
template <typename T>
unsigned SSLAuthTCPNetworkDestination::startAuthentication() {
  std::shared_ptr<T> keyPair;
  try {
    // A key pair that throws leaves keyPair null; no message is then made, and the check below
    // handles it like an invalid one.
    keyPair = std::make_shared<T>();
  } catch (const std::exception& error) {
    VELUN_LOG("DiffieHellman", debug) << "SSLAuthTCPNetworkDestination :  " << error.what();
  }
  keyPair_ = keyPair;
  std::optional<DiffieHellmanMessage> message;
  if (keyPair) message.emplace(toDecimal(keyPair->getPublicKey()), tokenKey_, true, settings_);
  if (!message || !message->valid) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Error while encrypting public token for host "
                                      << getHost();
    scheduleReset(false, CONNECT_FAILED);
    return 1;
  }
  boost::system::error_code error;
  if (!writeLine(message->message, error)) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Error while sending public token for host"
                                      << getHost();
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Error Message :" << error.message();
    scheduleReset(false, CONNECT_FAILED);
    return 2;
  }
  // Set before the read starts, because both the reply handler and the time-out act only in this
  // state.
  setState(AUTHENTICATING);
  boost::system::error_code ignored;
  // Turns Nagle's algorithm off, so that short lines are not held back for an acknowledgement. A
  // failure costs only speed and is ignored.
  socket().set_option(boost::asio::ip::tcp::no_delay(true), ignored);
  armDelay(destination_timing::AUTHENTICATION_TIMEOUT, [this] { handleAuthenticationTimeout(); });
  // Bytes left by an earlier attempt would otherwise stand in front of this reply.
  reply_.clear();
  readReply(keyPair, stream());
  return 0;
}

// Collects the reply piece by piece, queuing itself again until a line end, an error or the size
// limit. The handler holds the key pair and the stream, which keeps both alive while the read is
// pending.
template <typename T>
void SSLAuthTCPNetworkDestination::readReply(const std::shared_ptr<T>& keyPair, const std::shared_ptr<Stream>& stream) {
  stream->asyncReadSome(
      readBuffer_.data(), readBuffer_.size(),
      guarded([this, keyPair, stream](boost::system::error_code code, std::size_t bytes) {
        // A read of a replaced stream must not append to reply_, which may already belong to the
        // next attempt.
        if (!code && stream == this->stream()) {
          reply_.append(readBuffer_.data(), bytes);
          // The whole text is searched and not just the new bytes, so a line end split over two
          // reads is found.
          if (reply_.find(TEXT_TLS_AUTH_LINE_END) == std::string::npos) {
            // At 65,535 bytes without a line end one more read is allowed; from 65,536 on the
            // reply ends as message_size.
            if (reply_.size() < maxReplyBytes) {
              readReply(keyPair, stream);
              return;
            }
            code = boost::asio::error::message_size;
          }
        }
        handleAuthenticationReply(code, keyPair, stream);
      }));
}

template <typename T>
void SSLAuthTCPNetworkDestination::handleAuthenticationReply(const boost::system::error_code& code,
                                                             const std::shared_ptr<T>& keyPair,
                                                             const std::shared_ptr<Stream>& replyStream) {
  // A read of a stream that was given up meanwhile belongs to no attempt any more.
  const bool current = replyStream == stream();
  if (code || !current || getState() != AUTHENTICATING) {
    VELUN_LOG("DiffieHellman", warning) << "SSLAuthTCPNetworkDestination :  Error while reading public token for host "
                                        << getHost() << " : " << code.message() << " : state " << getState();
    // A stale read, or one that ends after the state has moved on, must not schedule a reset over
    // newer work.
    if (current && getState() == AUTHENTICATING) fallBack();
    return;
  }
  // Reset before the content is checked, so a reply that proves unusable also makes the next
  // attempt number 1.
  attempts_ = 0;
  cancelDelay();
  finishAuthentication(keyPair);
}

template <typename T>
void SSLAuthTCPNetworkDestination::finishAuthentication(const std::shared_ptr<T>& keyPair) {
  std::string received;
  received.swap(reply_);
  const DiffieHellmanMessage reply(received, tokenKey_, false, settings_);
  if (!reply.valid) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Error while decrypting public token for host "
                                      << getHost();
    scheduleReset(false, CONNECT_FAILED);
    return;
  }
  using Value = decltype(keyPair->getPublicKey());
  const auto peerValue = parsePublicValue<Value>(reply.token);
  // A value such as 1 or P - 1 would make the secret one that everybody knows.
  if (!peerValue || !isUsablePeerValue(*peerValue)) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Invalid public token received for host "
                                      << getHost();
    scheduleReset(false, CONNECT_FAILED);
    return;
  }
  // The peer gets the SHA-256 hex of the secret's decimal text, never the secret itself.
  std::string secret = toDecimal(keyPair->computeSharedSecret(*peerValue));
  std::string proof = sha256Hex(secret);
  wipe(secret);
  // The answer uses a key derived from the token just received, unlike the first line and the
  // reply, which both use tokenKey_.
  std::string key = sharedSecretKey(reply.token, settings_.derivationConstant);
  DiffieHellmanMessage answer(proof, key, true, settings_);
  wipe(proof);
  wipe(key);
  if (!answer.valid) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Error while encrypting shared secret for host "
                                      << getHost();
    scheduleReset(false, CONNECT_FAILED);
    return;
  }
  boost::system::error_code error;
  const bool sent = writeLine(answer.message, error);
  // Wiped before the result is examined, so that the failure path clears it too.
  wipe(answer.token);
  if (!sent) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Error while sending shared secret for host "
                                      << getHost();
    scheduleReset(false, CONNECT_FAILED);
    return;
  }
  // Set before the two calls below, so that whatever they start already finds the destination
  // connected.
  setState(CONNECTED);
  connectionUp();
  postConnected({});
}

// Picks the retry by the number of attempts without a reply: 1 restarts from INITIAL with a debug
// line, 2 to 6 do so with an error line, and from 7 on the reset leads to CONNECT_FAILED.
void SSLAuthTCPNetworkDestination::fallBack() {
  const std::uint16_t attempt = attempts_;
  if (attempt == 1) {
    VELUN_LOG("DiffieHellman", debug) << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication.";
    scheduleReset(false, INITIAL);
  } else if (attempt < attemptsBeforeBackoff) {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Failling back to legacy authentication ("
                                      << attempt << ")";
    scheduleReset(false, INITIAL);
  } else {
    VELUN_LOG("DiffieHellman", error) << "SSLAuthTCPNetworkDestination :  Authentication failed.";
    scheduleReset(false, CONNECT_FAILED);
  }
}

// Leaves attempts_ as it is, so after a time-out in attempt 1 the next exchange is number 2 and
// uses the legacy group.
void SSLAuthTCPNetworkDestination::handleAuthenticationTimeout() {
  if (getState() != AUTHENTICATING) return;
  VELUN_LOG("DiffieHellman", trace) << "SSLAuthTCPNetworkDestination :  Authentication timeout";
  // The reply read is still pending on this stream; closing its socket a second later ends it.
  scheduleReset(true, CONNECT_FAILED);
}

}  // namespace Velun
