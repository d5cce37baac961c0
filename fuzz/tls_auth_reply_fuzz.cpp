// A TLS_AUTH collector's reply line: any bytes as they arrive on the wire, and any plaintext as it
// would come out of a line that decrypts, through the message checks and the public-value parser
// of both groups. Nothing may crash; a value taken is never one whose secret everybody knows.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_support.h"
#include "constants/security_constants.h"
#include "destinations/diffie_hellman.h"
#include "destinations/diffie_hellman_message.h"
#include "platform/common/aes256_cipher.h"

namespace {

const std::string& key() {
  static const std::string derived = Velun::tokenKey("fuzz shared key", Velun::TEXT_SILENT_EXPORT_KEY_CONSTANT);
  return derived;
}

template <typename T>
void parse(const std::string& token) {
  const auto value = Velun::parsePublicValue<T>(token);
  if (!value || !Velun::isUsablePeerValue(*value)) return;
  if (*value <= 1 || *value >= Velun::DiffieHellman<T>::modulus() - 1) std::abort();
  Velun::DiffieHellman<T> pair(T(3));
  (void)Velun::toDecimal(pair.computeSharedSecret(*value));
}

void take(const std::string& received) {
  const Velun::DiffieHellmanMessage reply(received, key(), false);
  if (!reply.valid) return;
  parse<Velun::UInt1024>(reply.token);
  parse<std::uint64_t>(reply.token);
  (void)Velun::sharedSecretKey(reply.token, Velun::TEXT_SILENT_EXPORT_KEY_CONSTANT);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Velun::fuzz::quietLogging();
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  take(bytes);
  // The same bytes as the plaintext of a line under the right key: the checks after decryption.
  const std::string line = Velun::AES256EncryptString(bytes, key(), "");
  if (!line.empty()) take(line + "\n");
  return 0;
}
