// The management-console servers, the console's token and identifiers, the addresses allowed to
// reach the web console, and the stored authentication keys: their decryption for use and their
// conversion to the current stored form at every load.
#include <boost/algorithm/string/trim.hpp>

#include "constants/security_constants.h"
#include "constants/settings_names.h"
#include "base/logging.h"
#include "settings/agent/agent_settings.h"
#include "settings/store/key_name.h"

namespace Velun {

namespace {

// readVDQServers puts one of these two texts in unavailableReason: this one when the stored key
// did not decrypt, the next when it decrypted but is only a placeholder.
constexpr const char* CONSOLE_KEY_UNREADABLE = "Unavailable: the console key cannot be decrypted; set the key again";
constexpr const char* CONSOLE_KEY_NOT_SET = "Unavailable: no console key has been set";

// The IV follows the section, as the key chosen by legacyKey does. SECTION_VDQ has its own;
// whatever else is passed, here SECTION_NETWORK, gets the destinations' one.
const std::string& legacyIV(const std::string& section) {
  return section == SECTION_VDQ ? TEXT_VDQ_AUTH_LEGACY_IV : TEXT_TLS_AUTH_LEGACY_IV;
}

// Built on the first call and kept, so the returned reference stays good for later callers. The
// index is fixed at 1, the one server that readVDQServers reads.
const std::string& consoleKeyName() {
  static const std::string name = makeKeyName(KEY_VDQ, 1, KEY_AUTH_KEY);
  return name;
}

}  // namespace

// ---- Console servers -------------------------------------------------------------------------

void AgentSettings::readVDQServers(const Lock& lock, ConsoleServers& list) {
  list.clear();
  const std::string host = getString(lock, SECTION_VDQ, makeKeyName(KEY_VDQ, 1, KEY_IP));
  // Without a host there is no console: the list stays empty, whatever the port and key of the
  // family hold.
  if (host.empty()) return;
  ConsoleServerConfiguration server;
  server.protocol = NetworkConfiguration::TLS;
  server.verificationMode =
      verificationModeFromString(getString(lock, SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE_VDQ));
  server.host = host;
  server.port = static_cast<std::uint16_t>(getDWORD(lock, SECTION_VDQ, makeKeyName(KEY_VDQ, 1, KEY_VDQ_PORT)));
  bool valid = true;
  // An unreadable key does not drop the server. decryptAuthKey then returns an empty text and
  // clears valid, and the server is still listed, with a reason why it cannot be used.
  server.consoleKey = decryptAuthKey(lock, SECTION_VDQ, getString(lock, SECTION_VDQ, consoleKeyName()),
                                     legacyKey(lock, SECTION_VDQ), TEXT_VDQ_AUTH_LEGACY_IV, &valid);
  // The flag is tested first because a failed decryption also leaves a text, the empty one, which
  // must not be judged as if it were a key.
  if (!valid) {
    server.unavailableReason = CONSOLE_KEY_UNREADABLE;
  } else if (isPlaceholderPassphrase(server.consoleKey)) {
    server.unavailableReason = CONSOLE_KEY_NOT_SET;
  }
  list.push_back(std::move(server));
}

// Servers are numbered from 1 in list order, so the first one goes to the keys that readVDQServers
// reads back.
void AgentSettings::writeVDQServers(const Lock& lock, const ConsoleServers& list) {
  const std::string legacy = legacyKey(lock, SECTION_VDQ);
  unsigned k = 1;
  for (const auto& server : list) {
    auto key = [k](const std::string& part) { return makeKeyName(KEY_VDQ, k, part); };
    setString(lock, SECTION_VDQ, key(KEY_IP), server.host);
    setDWORD(lock, SECTION_VDQ, key(KEY_VDQ_PORT), server.port);
    const auto stored = getOptionalString(lock, SECTION_VDQ, key(KEY_AUTH_KEY));
    // The key is encrypted again only when its clear text differs. For a stored key that cannot be
    // decrypted, value_or gives an empty text, which is also what readVDQServers left in
    // consoleKey. Writing the list back therefore keeps the unreadable record instead of replacing
    // it with an encrypted empty key.
    const bool unchanged =
        stored && tryDecryptAuthKey(lock, SECTION_VDQ, *stored, legacy, TEXT_VDQ_AUTH_LEGACY_IV).value_or("") ==
                      server.consoleKey;
    if (!unchanged) setString(lock, SECTION_VDQ, key(KEY_AUTH_KEY), encryptAuthKey(server.consoleKey));
    ++k;
  }
}

// The copy is made while the lock is held, so a caller can walk it while setVDQServers replaces
// the list.
AgentSettings::ConsoleServers AgentSettings::getVDQServers() const {
  Lock lock = lockStore();
  return consoleServers_;
}

void AgentSettings::setVDQServers(const ConsoleServers& servers) {
  Lock lock(*this);
  consoleServers_ = servers;
}

// ---- State -----------------------------------------------------------------------------------

std::string AgentSettings::getVDQToken() const { return getString(SECTION_STATE, KEY_VDEX_TOKEN); }
void AgentSettings::setVDQToken(const std::string& token) { setString(SECTION_STATE, KEY_VDEX_TOKEN, token); }
std::string AgentSettings::getAgentID() const { return getString(SECTION_STATE, KEY_AGENT_ID); }
std::string AgentSettings::getMasterConfigID() const { return getString(SECTION_STATE, KEY_MASTER_CONFIG_ID); }
std::string AgentSettings::getConfigGroupID() const { return getString(SECTION_STATE, KEY_CONFIG_GROUP_ID); }
std::string AgentSettings::getConfigGroupName() const { return getString(SECTION_STATE, KEY_CONFIG_GROUP_NAME); }
std::string AgentSettings::getMasterConfigName() const { return getString(SECTION_STATE, KEY_MASTER_CONFIG_NAME); }
std::string AgentSettings::getMasterConfigVersion() const {
  return getString(SECTION_STATE, KEY_MASTER_CONFIG_VERSION);
}

std::vector<std::string> AgentSettings::getRestrictIPs() const {
  const std::string text = getString(SECTION_REMOTE, KEY_RESTRICT_IP);
  std::vector<std::string> addresses;
  std::size_t begin = 0;
  // With <= the piece after the last comma is read too. For "a,,b" (size 4) begin goes 0, 2, 3 and
  // 5: "a" is kept, the empty piece at 2 is skipped because comma equals begin, "b" is kept, and 5
  // ends the loop.
  while (begin <= text.size()) {
    std::size_t comma = text.find(',', begin);
    if (comma == std::string::npos) comma = text.size();
    if (comma > begin) addresses.push_back(boost::algorithm::trim_copy(text.substr(begin, comma - begin)));
    begin = comma + 1;
  }
  return addresses;
}

// ---- Authentication keys ---------------------------------------------------------------------

std::string AgentSettings::legacyKey(const Lock& lock, const std::string& section) const {
  return getKeyMaterial(lock, section == SECTION_VDQ ? KeyMaterial::LegacyConsoleKey : KeyMaterial::LegacyDestinationKey);
}

// The last argument says what the first one is: false for a clear text to encrypt, true, as in
// tryDecryptAuthKey, for a stored text to decrypt. Both sides must use encryptionKey_, or what is
// written here cannot be read back.
std::string AgentSettings::encryptAuthKey(const std::string& clearKey) const {
  return AES256CipherAuth(clearKey, encryptionKey_, false).serialize();
}

std::optional<std::string> AgentSettings::tryDecryptAuthKey(const Lock& lock, const std::string& section,
                                                            const std::string& stored, const std::string& legacy,
                                                            const std::string& legacyIV) const {
  const AES256CipherAuth current(stored, encryptionKey_, true);
  if (current.isValid()) return current.getPlainText();
  // A policy's key may be in the older stored form, or in clear.
  if (isSectionReadOnly(lock, section)) {
    // An empty result means the older cipher did not fit, and the text is then taken for the clear
    // key itself. So a read-only section always yields a value here; only a writable one can yield
    // none.
    std::string clear = AES256DecryptCipher(stored, legacy, legacyIV);
    return clear.empty() ? stored : clear;
  }
  return std::nullopt;
}

std::string AgentSettings::decryptAuthKey(const Lock& lock, const std::string& section, const std::string& stored,
                                          const std::string& legacy, const std::string& legacyIV, bool* valid) const {
  // Callers get a plain string, so a failure becomes an empty text. Whoever must tell it from a
  // real key passes valid; with a null pointer the log line is the only sign.
  auto clear = tryDecryptAuthKey(lock, section, stored, legacy, legacyIV);
  if (valid != nullptr) *valid = clear.has_value();
  if (clear) return *clear;
  VELUN_LOG("---", error) << "AgentSettings - Invalid Auth key: " << section;
  return {};
}

std::string AgentSettings::getDestinationTLSAuthKey(const Lock& lock, unsigned index, bool* valid) const {
  // Set before anything is read, because the early return for a key nobody has set counts as
  // valid: the placeholder is an answer, not a failed decryption.
  if (valid != nullptr) *valid = true;
  const auto stored = getOptionalString(lock, SECTION_NETWORK, makeKeyName(KEY_DESTINATION, index, KEY_TLS_AUTH_KEY));
  // An empty text (what the older layout's upgrade leaves) is a key nobody has set.
  if (!stored || stored->empty()) return TEXT_TLS_AUTH_KEY_PLACEHOLDER;
  return decryptAuthKey(lock, SECTION_NETWORK, *stored, legacyKey(lock, SECTION_NETWORK), TEXT_TLS_AUTH_LEGACY_IV,
                        valid);
}

std::string AgentSettings::getConsoleAuthKey(const Lock& lock) const {
  const auto stored = getOptionalString(lock, SECTION_VDQ, consoleKeyName());
  if (!stored) return TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER;
  return decryptAuthKey(lock, SECTION_VDQ, *stored, legacyKey(lock, SECTION_VDQ), TEXT_VDQ_AUTH_LEGACY_IV);
}

std::string AgentSettings::getDecryptedAuthKey() const {
  Lock lock = lockStore();
  return getConsoleAuthKey(lock);
}

bool AgentSettings::isConsoleAuthKeyPlaceholder() const {
  Lock lock = lockStore();
  return getConsoleAuthKey(lock) == TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER;
}

bool AgentSettings::isDestinationAuthKeyPlaceholder(unsigned index) const {
  Lock lock = lockStore();
  return getDestinationTLSAuthKey(lock, index) == TEXT_TLS_AUTH_KEY_PLACEHOLDER;
}

std::string AgentSettings::normaliseAuthKey(const Lock& /*lock*/, const std::string& section, const std::string& stored,
                                            const std::string& placeholder, const std::string& legacy,
                                            const std::string& defaultStored) const {
  // The order of these tests matters. A text already in the current form comes back unchanged, so
  // nothing is written. The schema's default is itself in the stored form, so it has to be matched
  // before the test that leaves unreadable records alone. Only what fits no other form is
  // encrypted as a clear key.
  if (AES256CipherAuth(stored, encryptionKey_, true).isValid()) return stored;
  if (AES256CanDecrypt(stored, legacy, legacyIV(section))) {
    return encryptAuthKey(AES256DecryptCipher(stored, legacy, legacyIV(section)));
  }
  // The schema's default was encrypted under the construction-time key: it means "not set".
  if (stored == defaultStored) return encryptAuthKey(placeholder);
  // A text in the stored form that no key decrypts stays as it is: encrypting it as a clear key
  // would turn an unreadable key into a wrong one.
  if (AES256CipherAuth::isValidSerializedString(stored)) {
    VELUN_LOG("---", error) << "AgentSettings - Invalid Auth key: " << section;
    return stored;
  }
  return encryptAuthKey(stored);
}

void AgentSettings::upgradeStoredAuthKeys(const Lock& lock) {
  auto store = [&](const std::string& section, const std::string& key, const std::string& before,
                   const std::string& after) {
    // A read-only key stays as its source has it, which is why tryDecryptAuthKey must also
    // understand the older forms.
    if (after != before && !isKeyReadOnly(lock, section, key)) setString(lock, section, key, after);
  };
  const std::string console = getString(lock, SECTION_VDQ, consoleKeyName());
  store(SECTION_VDQ, consoleKeyName(), console,
        normaliseAuthKey(lock, SECTION_VDQ, console, TEXT_CONSOLE_AUTH_KEY_PLACEHOLDER, legacyKey(lock, SECTION_VDQ),
                         consoleAuthKeyDefault_.serialize()));
  const std::string legacy = legacyKey(lock, SECTION_NETWORK);
  // Every destination in force, a gap before it or not.
  for (const unsigned n : familyIndexes(lock, KEY_DESTINATION, KEY_HOST)) {
    const std::string key = makeKeyName(KEY_DESTINATION, n, KEY_TLS_AUTH_KEY);
    const auto stored = getOptionalString(lock, SECTION_NETWORK, key);
    // An empty text must stay empty: getDestinationTLSAuthKey takes it for a key not set, while
    // its encrypted form would read back as an empty key.
    if (!stored || stored->empty()) continue;
    store(SECTION_NETWORK, key, *stored,
          normaliseAuthKey(lock, SECTION_NETWORK, *stored, TEXT_TLS_AUTH_KEY_PLACEHOLDER, legacy,
                           tlsAuthKeyDefault_.serialize()));
  }
}

}  // namespace Velun
