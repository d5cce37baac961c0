// The TLS destination of the protocol "TLS_AUTH": after every TLS handshake, and before it counts
// as connected, it proves to the collector that it holds the same authentication key and agrees
// a Diffie-Hellman secret with it:
//   1. agent -> collector: its public value, encrypted under the token key of the shared key;
//   2. collector -> agent: the collector's public value, under the same key;
//   3. agent -> collector: the SHA-256 of the shared secret, under the key of the collector's token.
// Attempts alternate between the 1024-bit and the legacy group until a reply arrives.
#pragma once

#include <memory>
#include <string>

#include "destinations/diffie_hellman_message.h"
#include "destinations/ssl_tcp_network_destination.h"

namespace Velun {

class SSLAuthTCPNetworkDestination : public SSLTCPNetworkDestination {
 public:
  // Starts resolving at once, unless the key is a placeholder passphrase or empty: then the
  // destination never connects and says so in its status.
  SSLAuthTCPNetworkDestination(boost::asio::io_context& io, std::string host, std::uint16_t port,
                               std::int32_t verificationMode, const std::string& authKey,
                               TokenExchangeSettings settings = {});
  ~SSLAuthTCPNetworkDestination() override;

  // Authentications started since the last reply line that was read.
  std::uint16_t getAttemptCounter() const { return attempts_; }

 protected:
  // The description names "TLS_AUTH TCP"; the status line keeps "TLS TCP".
  const char* descriptionName() const override { return "TLS_AUTH TCP"; }
  void handleHandshake(const boost::system::error_code& code) override;

 private:
  // 0 when the exchange started, 1 when the public token could not be encrypted, 2 when it
  // could not be sent.
  template <typename T>
  unsigned startAuthentication();
  // Reads until the reply line is complete.
  template <typename T>
  void readReply(const std::shared_ptr<T>& keyPair, const std::shared_ptr<Stream>& stream);
  template <typename T>
  void handleAuthenticationReply(const boost::system::error_code& code, const std::shared_ptr<T>& keyPair,
                                 const std::shared_ptr<Stream>& stream);
  template <typename T>
  void finishAuthentication(const std::shared_ptr<T>& keyPair);
  void handleAuthenticationTimeout();
  // A reply that could not be read while still authenticating: retry in the other group.
  void fallBack();
  // Writes one line of the exchange whole, at once; false on any error, also when the
  // connection cannot take it now.
  bool writeLine(const std::string& line, boost::system::error_code& error);

  const TokenExchangeSettings settings_;
  std::string reply_;
  std::string tokenKey_;
  std::uint16_t attempts_ = 0;
  // The key pair of the current attempt, of either group.
  std::shared_ptr<void> keyPair_;
};

}  // namespace Velun
