/*
 * Pins the texts and identifiers that a destination configuration derives from its fields.
 * Descriptions are compared with exact strings, and names are converted to protocols and modes and
 * back, including the exception texts for unknown names. The identity test changes a copy of the
 * same TCP collector and compares its queue and cache ids with those of the original.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "destinations/destination_configuration.h"
#include "platform/common/digest.h"

namespace Velun {
namespace {

// Sets only host, port and protocol; the VELUN, v0 and empty RateLimits() in the expected strings
// come from the defaults.
DestinationConfiguration tcpCollector() {
  DestinationConfiguration d;
  d.network.host = "10.0.0.5";
  d.network.port = 6161;
  d.network.protocol = NetworkConfiguration::TCP;
  return d;
}

TEST(DestinationConfiguration, Descriptions) {
  auto d = tcpCollector();
  EXPECT_EQ(d.describe(), "Network:10.0.0.5:6161:TCP:VELUN:v0");
  EXPECT_EQ(d.toString(), "Network:10.0.0.5:6161:TCP:VELUN:v0:RateLimits()");
  d.network.protocol = NetworkConfiguration::TLS;
  d.network.verificationMode = NetworkConfiguration::STRICT;
  d.rateLimits.enabled = true;
  d.rateLimits.limit = 500;
  EXPECT_EQ(d.toString(),
            "Network:10.0.0.5:6161:TLS:STRICT:VELUN:v0:RateLimits(EPS(limit:500,notifyEnabled:0,notifyMsgFrequency:1))");
  // The mode is still STRICT from the TLS step, so its absence shows that the protocol decides
  // whether it is printed.
  d.network.protocol = NetworkConfiguration::UDP;
  EXPECT_EQ(d.describe(), "Network:10.0.0.5:6161:UDP:VELUN:v0") << "no mode for UDP";

  DestinationConfiguration file;
  file.kind = DestinationConfiguration::FILE_OUTPUT;
  file.file.path = "C:\\logs\\out.log";
  EXPECT_EQ(file.describe(), "File:C:\\logs\\out.log:VELUN:v0");
  EXPECT_EQ(file.getLegacyCacheId(), sha1Hex(file.describe()));
}

TEST(DestinationConfiguration, ProtocolAndModeNames) {
  for (const char* name : {"ssl", "Ssl", "TLS"}) EXPECT_EQ(protocolFromString(name), NetworkConfiguration::TLS);
  EXPECT_EQ(protocolFromString("tls_auth"), NetworkConfiguration::TLS_AUTH);
  EXPECT_EQ(protocolFromString("udp"), NetworkConfiguration::UDP);
  EXPECT_EQ(protocolToString(2), "TLS");
  // The number 7 gives UDP instead of an exception, unlike the unknown name below.
  EXPECT_EQ(protocolToString(7), "UDP");
  try {
    protocolFromString("TLS AUTH");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "Protocol Unknown: TLS AUTH");
  }
  EXPECT_EQ(verificationModeFromString("strict"), NetworkConfiguration::STRICT);
  EXPECT_EQ(verificationModeToString(5), "STRICT");
  try {
    verificationModeFromString("");
    FAIL();
  } catch (const std::out_of_range& e) {
    EXPECT_STREQ(e.what(), "VerificationMode Unknown: ");
  }
}

// Destinations that differ in anything their transport or rendering depends on never share a
// queue or a cache file; a changed rate limit changes the queue but keeps the file.
TEST(DestinationConfiguration, QueueAndCacheIdentity) {
  const auto base = tcpCollector();
  // Works on a copy, so each entry differs from base in a single setting.
  auto variant = [&](auto change) {
    auto d = base;
    change(d);
    return d;
  };
  const DestinationConfiguration differing[] = {
      variant([](auto& d) { d.format.setDelimiter(","); }),
      variant([](auto& d) { d.format.checksum = true; }),
      variant([](auto& d) { d.format.syslogTagTerminator = true; }),
      variant([](auto& d) { d.format.deviceProduct = "Other"; }),
      variant([](auto& d) { d.network.port = 6162; }),
  };
  for (const auto& d : differing) {
    // The four format changes leave the description equal and only the new port alters it, so the
    // ids must depend on more than describe() shows.
    EXPECT_EQ(d.describe() == base.describe(), d.network.port == base.network.port);
    EXPECT_NE(d.getQueueId(), base.getQueueId());
    EXPECT_NE(d.getCacheId(), base.getCacheId());
  }

  auto limited = base;
  limited.rateLimits.enabled = true;
  EXPECT_NE(limited.getQueueId(), base.getQueueId());
  EXPECT_EQ(limited.getCacheId(), base.getCacheId());

  auto keyed = base;
  keyed.network.protocol = NetworkConfiguration::TLS_AUTH;
  keyed.network.authKey = "secret-key-one";
  auto rekeyed = keyed;
  rekeyed.network.authKey = "secret-key-two";
  EXPECT_NE(keyed.getQueueId(), rekeyed.getQueueId());
  EXPECT_NE(keyed.getCacheId(), rekeyed.getCacheId());
  // The key separates queues and cache files, yet the printable text is the same for both keys and
  // does not reveal them.
  EXPECT_EQ(keyed.toString(), rekeyed.toString());
  EXPECT_EQ(keyed.toString().find("secret"), std::string::npos);
  // Forty hex digits are the 20 bytes of a SHA-1 digest.
  EXPECT_EQ(keyed.getQueueId().size(), 40u);
  EXPECT_EQ(keyed.getCacheId().find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace Velun
