// Encrypted settings: where the agent key lives, which settings are stored encrypted under it,
// the rotation of the agent key, the secrets every listing masks, the numeric keys and the
// built-in key material.
#include <algorithm>

#include <boost/property_tree/exceptions.hpp>
#include <boost/regex.hpp>

#include "constants/settings_names.h"
#include "base/logging.h"
#include "platform/common/aes256_cipher.h"
#include "settings/store/key_name.h"
#include "settings/store/settings.h"
#include "platform/common/random_hex.h"

namespace Velun {

namespace pt = boost::property_tree;

namespace {

// Counted in bytes; the hexadecimal text has two digits for each, so 32 bytes make a text of 64
// digits.
constexpr std::uint32_t AGENT_KEY_BYTES = 32;
constexpr std::size_t AGENT_KEY_DIGITS = 2 * AGENT_KEY_BYTES;

// A registered setting whose value a rotation visits.
struct EncryptedValue {
  std::string section;
  std::string key;
};

}  // namespace

// ---- Registrations ---------------------------------------------------------------------------

void Settings::setPrivateKey() {
  // One lock covers both the read of the derivation constant and the change of agentKey_, which is
  // why the overload of getKeyMaterial that takes the lock is called.
  Lock lock(*this);
  const std::string constant = getKeyMaterial(lock, KeyMaterial::DerivationConstant);
  if (SECTION_CONFIG.empty() || KEY_AGENT_KEY.empty() || constant.empty()) {
    VELUN_LOG("---", error) << "Settings::setPrivateKey: Invalid private key details.";
    return;
  }
  // The constant is copied into the record: a derivation constant changed in the settings later
  // has no effect until this method runs again. A refused call leaves the previous record as it
  // was.
  agentKey_ = AgentKeyRecord{SECTION_CONFIG, KEY_AGENT_KEY, constant, AGENT_KEY_BYTES};
}

void Settings::addToEncryptedKeys(const std::string& section, const std::string& key, const std::string& prefix) {
  Lock lock(*this);
  if (section.empty() || key.empty()) {
    VELUN_LOG("---", error) << "Settings::addToEncryptedKeys: Invalid key details.";
    return;
  }
  // Registrations made here are always indexed: the key stands for prefix + N + key with any
  // number N, not for a single name.
  const EncryptedKeyRegistration registration{section, key, true, prefix};
  // A family registered twice would be visited twice by a rotation. The second visit would find
  // values already under the new key and log each as one that cannot be decrypted.
  if (std::find(encryptedKeys_.begin(), encryptedKeys_.end(), registration) != encryptedKeys_.end()) {
    VELUN_LOG("---", error) << "Settings::addToEncryptedKeys: Duplicate key.";
    return;
  }
  encryptedKeys_.push_back(registration);
}

bool Settings::isEncryptedKey(const std::string& section, const std::string& key) const {
  Lock lock = lockConst();
  // The agent key has no registration of its own, so it is tested apart; a rotation replaces it
  // and does not re-encrypt it.
  if (agentKey_.isValid() && section == agentKey_.section && key == agentKey_.key) return true;
  return matchesEncryptedKey(section, key);
}

// Takes no lock itself, since isEncryptedKey calls it with the lock held and isSecretKeyUnlocked
// calls it without one.
bool Settings::matchesEncryptedKey(const std::string& section, const std::string& key) const {
  // Splits a name into letters, digits and letters: "Abc12Def" gives "Abc", "12" and "Def", which
  // fits an indexed registration with prefix "Abc" and key "Def". "Abc12" has no letters at the
  // end and goes to the exact comparison below. Being static, the expression is built once.
  static const boost::regex indexedName("(^[a-zA-Z]+)(\\d+)([a-zA-Z]+$)");
  boost::smatch parts;
  if (boost::regex_match(key, parts, indexedName)) {
    return std::any_of(encryptedKeys_.begin(), encryptedKeys_.end(), [&](const EncryptedKeyRegistration& entry) {
      return entry.indexed && entry.section == section && entry.prefix == parts.str(1) && entry.key == parts.str(3);
    });
  }
  // Reached by names without a number between letters. Here the indexed flag is not looked at, so
  // the bare key of an indexed family matches as well.
  return std::any_of(encryptedKeys_.begin(), encryptedKeys_.end(), [&](const EncryptedKeyRegistration& entry) {
    return entry.section == section && entry.key == key;
  });
}

void Settings::addSecretKey(const std::string& section, const std::string& key) { secretKeys_.emplace(section, key); }

// The registrations are made while the store is built and never change afterwards, so the
// secret tests need no lock and can run inside a load.
bool Settings::isSecretKey(const std::string& section, const std::string& key) const {
  return isSecretKeyUnlocked(section, key);
}

bool Settings::isSecretKeyUnlocked(const std::string& section, const std::string& key) const {
  // Three origins make a setting secret: the fixed names, the pairs given to addSecretKey, and the
  // encrypted settings together with the agent key. The cheap lookups come before the regular
  // expression.
  if (isSecretSettingName(section, key) || secretKeys_.count({section, key}) != 0) return true;
  if (agentKey_.isValid() && section == agentKey_.section && key == agentKey_.key) return true;
  return matchesEncryptedKey(section, key);
}

std::string Settings::dumpTree(const Tree& tree) const {
  // The callback uses the test without a lock, so a tree can be dumped while a load is running.
  return ptreeToString(tree, 0, [this](const std::string& section, const std::string& key) {
    return isSecretKeyUnlocked(section, key);
  });
}

// ---- Numeric keys and the schema's names -------------------------------------------------------

void Settings::addNumericKey(const std::string& section, const std::string& key) { schemaKeys_->add(section, key, true); }

// Goes into the same registry as the names from addSchemaKeyFamily; the last argument is what
// marks the family as numeric.
void Settings::addNumericKeyFamily(const std::string& section, const std::string& prefix, const std::string& suffix) {
  schemaKeys_->addFamily(section, prefix, suffix, true);
}

bool Settings::isNumericKey(const std::string& section, const std::string& key) const {
  return schemaKeys_->isNumeric(section, key);
}

void Settings::addSchemaKey(const std::string& section, const std::string& key) { schemaKeys_->add(section, key, false); }

void Settings::addSchemaKeyFamily(const std::string& section, const std::string& prefix, const std::string& suffix) {
  schemaKeys_->addFamily(section, prefix, suffix, false);
}

// ---- Built-in key material -------------------------------------------------------------------

std::string Settings::getKeyMaterial(KeyMaterial which) const {
  Lock lock = lockConst();
  return getKeyMaterial(lock, which);
}

// For callers that already hold the lock. A setting in the key material section overrides the
// built-in value. An override that is present but empty also wins, because value_or replaces just
// a missing one; setPrivateKey then refuses an empty derivation constant.
std::string Settings::getKeyMaterial(const Lock& lock, KeyMaterial which) const {
  const KeyMaterialSetting& setting = keyMaterialSetting(which);
  // The built-in value is the default; it is not kept in the defaults tree, so saves never write
  // it and documents never carry it.
  return getOptionalString(lock, SECTION_KEY_MATERIAL, setting.key).value_or(*setting.builtIn);
}

// ---- Agent-key rotation ----------------------------------------------------------------------

std::string Settings::makeAgentKey() const { return genRandHexString(AGENT_KEY_BYTES); }

// Makes the agent key and the cipher key derived from it as a pair. A generated text that does not
// have 64 digits leaves the cipher key empty, and the result is false. Both rotations call this
// before they change a value, so a failure here costs nothing. agentKey_ must be valid, as its
// length and constant go into the derivation.
bool Settings::makeNewKeys(std::string& agentKey, std::string& cipherKey) const {
  agentKey = makeAgentKey();
  cipherKey = agentKey.size() == AGENT_KEY_DIGITS ? AES256DeriveKey(agentKey, agentKey_.length, agentKey_.constant) : "";
  return !cipherKey.empty();
}

namespace {

// The registered values present. An indexed family is every key of its section named prefix +
// N + key: a gap in the numbers is no end, as the agent never renumbers a family.
template <typename Present, typename Names>
std::vector<EncryptedValue> encryptedValues(const std::vector<EncryptedKeyRegistration>& registrations,
                                            Present present, Names names) {
  // The two callbacks hide where the values live, so the live store and a plain tree share this
  // search. The result is a copy of the names, which lets the caller rewrite values while walking
  // through it.
  std::vector<EncryptedValue> values;
  for (const auto& registration : registrations) {
    if (!registration.indexed) {
      // A plain registration is listed without asking whether it is present; re-encryption then
      // reports a missing one and goes on.
      values.push_back({registration.section, registration.key});
      continue;
    }
    std::vector<std::pair<unsigned, std::string>> family;
    for (const auto& name : names(registration.section)) {
      if (const auto index = keyNameIndex(name, registration.prefix, registration.key)) family.emplace_back(*index, name);
    }
    // Orders by number and not by text: 2 comes before 10, where sorting the names would put 10
    // first.
    std::sort(family.begin(), family.end());
    for (auto& [index, name] : family) {
      if (present(registration.section, name)) values.push_back({registration.section, std::move(name)});
    }
  }
  return values;
}

// Tells whether a stored text still depends on this key. The form is tested first, so plain text
// is ruled out without trying to decrypt it.
bool decryptsUnder(const std::string& stored, const std::string& cipherKey) {
  return AES256CipherAuth::isValidSerializedString(stored) && AES256CipherAuth(stored, cipherKey, true).isValid();
}

}  // namespace

// Replaces the agent key of the live store. The order matters: first everything that can rule out
// the rotation, then the values, and the agent key last. The old key therefore stays in the store
// until the values are rewritten, and when the new key is not taken, the rewritten values are put
// back.
void Settings::changePrivateKey(const Lock& lock) {
  checkLock(lock);
  if (!agentKey_.isValid()) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKey: Invalid private key";
    return;
  }
  const auto agentKey = getOptionalString(lock, agentKey_.section, agentKey_.key);
  if (!agentKey) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKey: Private key not found";
    return;
  }
  if (agentKey->empty()) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKey: Private key is empty";
    return;
  }
  // Values re-encrypted under a key that cannot be stored would be lost.
  if (isKeyReadOnly(lock, agentKey_.section, agentKey_.key)) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKey: Private key is read-only";
    return;
  }
  // Derived while the old agent key is still at hand; the values are decrypted with this cipher
  // key, not with the agent key's own text.
  const std::string oldKey = AES256DeriveKey(*agentKey, agentKey_.length, agentKey_.constant);
  std::string newAgentKey;
  std::string newKey;
  if (!makeNewKeys(newAgentKey, newKey)) {
    VELUN_LOG("---", warning) << "Settings::changePrivateKey: No new private key could be made";
    return;
  }

  const auto values = encryptedValues(
      encryptedKeys_,
      [&](const std::string& section, const std::string& name) { return getOptionalString(lock, section, name).has_value(); },
      [&](const std::string& section) {
        // An empty prefix asks for all the names of the section; a section the store does not have
        // simply contributes none.
        return hasSection(lock, section) ? getKeysWithPrefix(lock, section, "") : std::set<std::string>();
      });
  // A value that a read-only source fixes cannot follow the new key: when it depends on the
  // current key, the key must stay.
  for (const auto& value : values) {
    const std::string path = makeSettingsPath(value.section, value.key);
    if (!ownedByReadOnlySource(path)) continue;
    const auto stored = getOptionalString(lock, value.section, value.key);
    if (stored && decryptsUnder(*stored, oldKey)) {
      VELUN_LOG("---", warning) << "Settings::changePrivateKey: Section: " << value.section << ", Key: " << value.key
                                << " is fixed by a read-only source; the private key is not changed";
      return;
    }
  }

  // What the rotation changes, so that a failure to store the new key can restore it.
  struct Previous {
    std::string path;
    // None means that current_ had no node at this path, so restoring removes the node instead of
    // writing an empty text.
    std::optional<std::string> value;
    // An empty optional means that ownership_ had no entry, which is not the same as an entry
    // holding a null pointer; restoring keeps the two apart.
    std::optional<const SettingsSourceEntry*> owner;
  };
  std::vector<Previous> previous;
  unsigned reEncrypted = 0;
  for (const auto& value : values) {
    const std::string path = makeSettingsPath(value.section, value.key);
    // The loop above has shown that such a value does not decrypt under the old key, so passing
    // over it loses nothing.
    if (ownedByReadOnlySource(path)) {
      VELUN_LOG("---", trace) << "Settings::reEncryptKey: Section: " << value.section << ", Key: " << value.key
                              << " is read-only";
      continue;
    }
    // The snapshot has to be taken before reEncryptKey, whose write can change both the value and
    // its owner. It is kept only when the rewrite succeeds.
    Previous before{path, std::nullopt, std::nullopt};
    if (const auto node = current_.get_child_optional(settingsPath(path))) before.value = node->data();
    if (const auto owner = ownership_.find(path); owner != ownership_.end()) before.owner = owner->second;
    if (reEncryptKey(lock, value.section, value.key, oldKey, newKey)) {
      previous.push_back(std::move(before));
      ++reEncrypted;
    }
  }
  // With no value moved to the new key there is nothing to gain, and the agent key stays.
  // changePrivateKeyPTree differs here: it replaces the key in its tree even then.
  if (reEncrypted == 0) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKey: Couldn't decrypt using existing private key";
    return;
  }
  // The write can be refused without an error, so the next line reads the key back. Only when the
  // new text is found there is the rotation complete.
  setString(lock, agentKey_.section, agentKey_.key, newAgentKey);
  if (getOptionalString(lock, agentKey_.section, agentKey_.key) == newAgentKey) return;

  VELUN_LOG("---", warning) << "Settings::changePrivateKey: The new private key could not be stored";
  // Writes to current_ and ownership_ directly, because setString would go through the store's own
  // rules again and could not bring back the former owner.
  for (const auto& before : previous) {
    if (before.value) {
      current_.put(settingsPath(before.path), *before.value);
    } else if (const auto dot = before.path.find('.'); dot != std::string::npos) {
      // The path is cut at its first dot: "A.B" gives the section "A" and the key "B", and just
      // that child is erased from the section.
      const auto section = current_.find(before.path.substr(0, dot));
      if (section != current_.not_found()) section->second.erase(before.path.substr(dot + 1));
    }
    if (before.owner) {
      ownership_[before.path] = *before.owner;
    } else {
      ownership_.erase(before.path);
    }
  }
}

// Decrypts one value with the old cipher key and stores it encrypted with the new one. True means
// that the new text was read back and that no read-only source owns the path; changePrivateKey
// counts on this before it gives up the old key.
bool Settings::reEncryptKey(const Lock& lock, const std::string& section, const std::string& key,
                            const std::string& oldKey, const std::string& newKey) {
  const auto value = getOptionalString(lock, section, key);
  if (!value) {
    VELUN_LOG("---", warning) << "Settings::reEncryptKey: " << "Section: " << section << ", Key: " << key
                              << " not found";
    return false;
  }
  // The last argument selects the direction: true decrypts a serialized text, false, as further
  // down, encrypts a plain one.
  const AES256CipherAuth stored(*value, oldKey, true);
  if (!stored.isValid()) {
    VELUN_LOG("---", warning) << "Settings::reEncryptKey: " << "Section: " << section << ", Key: " << key
                              << " cannot be decrypted";
    return false;
  }
  const AES256CipherAuth fresh(stored.getPlainText(), newKey, false);
  if (!fresh.isValid()) return false;
  // Serialized once, so that the text written and the text compared afterwards are the same.
  const std::string text = fresh.serialize();
  setString(lock, section, key, text);
  // A refused write is silent when the store is not strict: only a stored value counts.
  return getOptionalString(lock, section, key) == text &&
         !ownedByReadOnlySource(makeSettingsPath(section, key));
}

// Rotates the agent key inside a separate tree and leaves the store alone. True means that the
// tree is ready for use, also when it has no agent key to replace. False means that no new key
// could be made or stored, or that a value still needs the old one; some values may by then be
// under the new key, so the tree is not to be used.
bool Settings::changePrivateKeyPTree(Tree& tree) const {
  if (!agentKey_.isValid()) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKeyPTree: Invalid private key";
    return true;
  }
  const auto keyPath = settingsPath(makeSettingsPath(agentKey_.section, agentKey_.key));
  const auto agentKey = tree.get_optional<std::string>(keyPath);
  if (!agentKey) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKeyPTree: Private key not found";
    return true;
  }
  if (agentKey->empty()) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKeyPTree: Private key is empty";
    return true;
  }
  const std::string oldKey = AES256DeriveKey(*agentKey, agentKey_.length, agentKey_.constant);
  std::string newAgentKey;
  std::string newKey;
  if (!makeNewKeys(newAgentKey, newKey)) {
    VELUN_LOG("---", warning) << "Settings::changePrivateKeyPTree: No new private key could be made";
    return false;
  }
  // Set when a value can be read with the old key but was not rewritten; such a value would be
  // lost if the tree's key were replaced.
  bool stranded = false;
  unsigned reEncrypted = 0;
  // Goes one registration at a time, because reEncryptKeyPTree takes the registration along with
  // the name.
  for (const auto& registration : encryptedKeys_) {
    const auto values = encryptedValues(
        {registration},
        [&](const std::string& section, const std::string& name) {
          return static_cast<bool>(tree.get_child_optional(settingsPath(makeSettingsPath(section, name))));
        },
        [&](const std::string& section) {
          std::vector<std::string> keys;
          // find looks at direct children only, so the section must stand at the top of the tree;
          // without it the family is empty.
          const auto node = tree.find(section);
          if (node != tree.not_found()) {
            for (const auto& child : node->second) keys.push_back(child.first);
          }
          return keys;
        });
    for (const auto& value : values) {
      if (reEncryptKeyPTree(registration, value.key, oldKey, newKey, tree)) {
        ++reEncrypted;
        continue;
      }
      // A value that decrypts but could not be rewritten still needs the old key.
      const auto stored = tree.get_optional<std::string>(settingsPath(makeSettingsPath(value.section, value.key)));
      // A value that is not encrypted, or is encrypted under some other key, fails this test and
      // does not hold up the rotation.
      if (stored && decryptsUnder(*stored, oldKey)) stranded = true;
    }
  }
  if (reEncrypted == 0) {
    VELUN_LOG("---", trace) << "Settings::changePrivateKeyPTree: Couldn't decrypt using existing private key";
  }
  // Leaves before the put below, so the old agent key stays in the tree beside the value that
  // needs it.
  if (stranded) return false;
  // Nothing left in the tree needs the old key, so the tree always gets the new one: an exported
  // document never carries the live agent key.
  try {
    tree.put(keyPath, newAgentKey);
  } catch (const pt::ptree_bad_data& error) {
    // ptree_bad_data derives from ptree_error, so its handler has to come first to be reached.
    VELUN_LOG("---", error) << "Settings::changePrivateKeyPTree - invalid input: " << error.what();
    return false;
  } catch (const pt::ptree_error& error) {
    VELUN_LOG("---", error) << "Settings::changePrivateKeyPTree - invalid setting: " << error.what();
    return false;
  }
  return true;
}

// The counterpart of reEncryptKey for a tree. No source can refuse a write here, so a put that
// does not throw counts as success and nothing is read back.
bool Settings::reEncryptKeyPTree(const EncryptedKeyRegistration& registration, const std::string& name,
                                 const std::string& oldKey, const std::string& newKey, Tree& tree) const {
  const auto path = settingsPath(makeSettingsPath(registration.section, name));
  const auto value = tree.get_optional<std::string>(path);
  if (!value) {
    VELUN_LOG("---", warning) << "Settings::reEncryptKeyPTree: " << "Section: " << registration.section
                              << ", Key: " << name << " not found";
    return false;
  }
  // A value that does not decrypt is left as it stands; the caller then finds out whether it still
  // depends on the old key.
  const AES256CipherAuth stored(*value, oldKey, true);
  if (!stored.isValid()) {
    VELUN_LOG("---", warning) << "Settings::reEncryptKeyPTree: " << "Section: " << registration.section
                              << ", Key: " << name << " cannot be decrypted";
    return false;
  }
  const AES256CipherAuth fresh(stored.getPlainText(), newKey, false);
  if (!fresh.isValid()) return false;
  try {
    tree.put(path, fresh.serialize());
    return true;
  } catch (const pt::ptree_bad_data& error) {
    VELUN_LOG("---", error) << "Settings::reEncryptKeyPTree - invalid input: " << error.what();
  } catch (const pt::ptree_error& error) {
    VELUN_LOG("---", error) << "Settings::reEncryptKeyPTree - invalid setting: " << error.what();
  }
  return false;
}

}  // namespace Velun
