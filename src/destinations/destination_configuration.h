// One configured output of the agent (a network collector or a local file): where its events
// go, how they are rendered and how fast they may be sent; the protocol and verification-mode
// names; and the description texts from which its queue and cache-file names are derived.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "constants/security_constants.h"
#include "destinations/output_format.h"

namespace Velun {

// The cipher constants of the TLS_AUTH token exchange: the key material settings, whose defaults
// are the built-in values; a collector must use the same. The key-derivation constant is the one
// the silent-install export mixes with the operator's password. Empty IV and associated data
// select the cipher's built-in ones.
struct TokenExchangeSettings {
  std::string derivationConstant = TEXT_SILENT_EXPORT_KEY_CONSTANT;
  std::string iv;
  std::string associatedData;
};

struct NetworkConfiguration {
  enum Protocol : std::int32_t { UDP = 0, TCP = 1, TLS = 2, TLS_AUTH = 3 };
  enum VerificationMode : std::int32_t { ANY = 0, STRICT = 1 };

  // host ":" port ":" protocol name, and ":" the verification mode for TLS. Never the key.
  std::string toString() const;

  std::int32_t protocol = UDP;
  std::int32_t verificationMode = ANY;
  std::string host;
  std::uint16_t port = 0;
  // The clear authentication key of a TLS_AUTH destination: never logged or shown.
  std::string authKey;
  // The constants of its token exchange, as the settings hold them.
  TokenExchangeSettings tokenExchange;
  // Set by the settings when the destination must not be used (its stored key cannot be
  // decrypted, or it still holds the placeholder nobody replaced); the text is its status.
  std::string unavailableReason;
};

// An entry of the management-console server list: a network endpoint and the console's key.
struct ConsoleServerConfiguration : NetworkConfiguration {
  std::string consoleKey;
};

struct FileConfiguration {
  // The output file as a Windows path.
  std::string path;
  bool rotateDaily = true;
  bool useUTCDate = false;
  std::int32_t maxSizeMiB = 2048;
};

struct RateLimits {
  bool isEnabled() const { return enabled; }
  std::uint32_t getLimit() const { return limit; }
  // "RateLimits()" when disabled, else "RateLimits(EPS(limit:500,notifyEnabled:0,notifyMsgFrequency:1))".
  std::string toString() const;

  bool enabled = false;
  std::uint32_t limit = 1000000;
  bool notifyEnabled = false;
  std::uint32_t notifyMsgFrequency = 1;
};

struct DestinationConfiguration {
  enum Kind : std::int32_t { FILE_OUTPUT = 0, NETWORK = 1 };

  bool isNetwork() const { return kind != FILE_OUTPUT; }

  // "Network:" and the endpoint text, or "File:" and the path; then ":" and the format's text
  // form. Shown in logs and pages: it never holds the key.
  std::string describe() const;
  // describe() ":" and the rate limits.
  std::string toString() const;
  // 40 hex digits naming the destination's queue: everything that changes transport or
  // rendering counts, rate limits included; the key enters only as a digest.
  std::string getQueueId() const;
  // 40 hex digits naming the destination's disk-cache file: the same without the rate limits,
  // so a changed limit keeps reading the same file.
  std::string getCacheId() const;
  // The cache id of earlier versions (the digest of describe() alone); their files are still read.
  std::string getLegacyCacheId() const;

  // "Destination" or "FileOutput" and the number, the entry's keys' prefix; empty without one.
  std::string entryName() const;

  std::int32_t kind = NETWORK;
  // The number of the settings entry it is kept under (DestinationN..., FileOutputN...); 0 for an
  // output no entry holds (the heartbeat file) or one not numbered yet. It is no part of the
  // queue and cache identities: what is queued for entry N follows it through an edit.
  std::uint32_t number = 0;
  NetworkConfiguration network;
  FileConfiguration file;
  OutputFormat format;
  RateLimits rateLimits;

 private:
  // What describe() leaves out but transport or rendering depends on, without any secret in clear.
  std::string transportIdentity() const;
};

// Where an edit of the settings moved numbered entries: (kind, the number an entry had) to the
// number it has now, 0 for an entry removed. Entries that kept their number are not listed.
using DestinationRenumbering = std::map<std::pair<std::int32_t, std::uint32_t>, std::uint32_t>;

// 1 "TCP", 2 "TLS", 3 "TLS_AUTH", any other code "UDP".
std::string protocolToString(std::int32_t protocol);
// "SSL" and "TLS" 2, "TLS_AUTH" 3, "TCP" 1, "UDP" 0, ignoring ASCII case; otherwise
// std::out_of_range "Protocol Unknown: " and the text.
std::int32_t protocolFromString(const std::string& text);
// "STRICT" for any non-zero mode, "ANY" for 0.
std::string verificationModeToString(std::int32_t mode);
// "STRICT" 1, "ANY" 0, ignoring ASCII case; otherwise std::out_of_range
// "VerificationMode Unknown: " and the text.
std::int32_t verificationModeFromString(const std::string& text);

}  // namespace Velun
