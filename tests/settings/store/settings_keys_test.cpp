// Encrypted settings, agent-key rotation and the masking of secrets.
#include <gtest/gtest.h>

#include "../../support/log_capture.h"
#include "constants/security_constants.h"
#include "platform/common/aes256_cipher.h"
#include "settings/store/ptree_source.h"
#include "settings/store/schema_key_table.h"
#include "settings/store/settings.h"
#include "settings/validators/settings_schema_validator.h"
#include "settings_test_support.h"

namespace Velun {
namespace {

using test::FakeSource;
using test::makeTree;

// Has 64 characters, the length that a generated agent key is expected to have further down.
const std::string OLD_AGENT_KEY(64, 'A');

// Values are encrypted under a key derived from the agent key, not under the agent key itself. The
// tests derive it here on their own, so they can check the store's results without asking the
// store.
std::string cipherKeyOf(const std::string& agentKey) {
  return AES256DeriveKey(agentKey, 32, TEXT_KEY_DERIVATION_CONSTANT);
}

// Gives the serialized text that a source would hold, so the fixture can start from values the
// store is able to decrypt.
std::string encrypt(const std::string& plain, const std::string& agentKey) {
  return AES256CipherAuth(plain, cipherKeyOf(agentKey), false).serialize();
}

// Answers an empty string when the value does not open under this key. The tests use that to prove
// a key no longer fits, so the plain texts they encrypt must not be empty.
std::string decrypt(const std::string& stored, const std::string& agentKey) {
  AES256CipherAuth value(stored, cipherKeyOf(agentKey), true);
  return value.isValid() ? value.getPlainText() : std::string();
}

// The agent's two registrations; the random source can be switched off.
class KeyedSettings : public Settings {
 public:
  // A registration names section, suffix and prefix, with a number in between: ("VDQ", "AuthKey",
  // "VDQ") covers VDQ.VDQ1AuthKey, and the second one covers Network.Destination12TLSAuthKey.
  KeyedSettings() {
    setPrivateKey();
    addToEncryptedKeys("VDQ", "AuthKey", "VDQ");
    addToEncryptedKeys("Network", "TLSAuthKey", "Destination");
  }
  // While true, makeAgentKey() returns an empty string, which stands for a random source that
  // failed.
  bool noRandom = false;

  using Settings::changePrivateKey;
  // changePrivateKey() asks for a Lock as an argument, so the caller must already hold the store's
  // mutex for the whole rotation.
  void rotate() {
    Lock lock(*this);
    changePrivateKey(lock);
  }
  // Runs the re-encryption step for a single key, from the old agent key to the given one, so that
  // its return value can be checked apart from a full rotation.
  bool reEncrypt(const std::string& section, const std::string& key, const std::string& newAgentKey) {
    Lock lock(*this);
    return reEncryptKey(lock, section, key, cipherKeyOf(OLD_AGENT_KEY), cipherKeyOf(newAgentKey));
  }

 protected:
  std::string makeAgentKey() const override { return noRandom ? std::string() : Settings::makeAgentKey(); }
};

class SettingsKeysTest : public ::testing::Test {
 protected:
  // Destination3 is left out on purpose. Code that counts upwards and stops at the first missing
  // number would never reach Destination4. The final 1 makes the source writable.
  SettingsKeysTest()
      : local(makeTree({{"Config", "AgentKey", OLD_AGENT_KEY},
                        {"Network", "Destination1TLSAuthKey", encrypt("first", OLD_AGENT_KEY)},
                        {"Network", "Destination2TLSAuthKey", encrypt("second", OLD_AGENT_KEY)},
                        {"Network", "Destination4TLSAuthKey", encrypt("behind gap", OLD_AGENT_KEY)}}),
              1) {}

  // A policy goes in at priority 2 and the local source at 4. The lower number wins, so a key that
  // both hold is owned by the policy and cannot be written through the store.
  void loadWith(FakeSource* policy = nullptr) {
    if (policy != nullptr) settings.addSource(2, policy, "SGP", 5000);
    settings.addSource(4, &local, "LR", 0);
    ASSERT_TRUE(settings.load());
  }
  // Reads the effective value from the store, which may differ from what the local source holds
  // until a save.
  std::string value(const std::string& section, const std::string& key) { return settings.getString(section, key); }

  KeyedSettings settings;
  FakeSource local;
};

// Between prefix and suffix there may be digits, as in Destination12TLSAuthKey. An underscore
// breaks the match, and Destination1Host fails on its suffix. The bare suffix TLSAuthKey counts as
// encrypted too.
TEST_F(SettingsKeysTest, RecognisesTheAgentKeyAndRegisteredFamilies) {
  const std::vector<std::tuple<std::string, std::string, bool>> cases = {
      {"Network", "Destination12TLSAuthKey", true}, {"Network", "TLSAuthKey", true},
      {"Network", "Destination1Host", false},       {"Config", "AgentKey", true},
      {"VDQ", "VDQ3AuthKey", true},                 {"Network", "Destination_1TLSAuthKey", false},
  };
  for (const auto& [section, key, expected] : cases) {
    EXPECT_EQ(settings.isEncryptedKey(section, key), expected) << section << "." << key;
  }
  // A registered name with punctuation is matched by its whole name, not taken apart.
  settings.addToEncryptedKeys("Extra", "Key_1x", "P");
  EXPECT_TRUE(settings.isEncryptedKey("Extra", "Key_1x"));
}

// The first call repeats a registration made in the KeyedSettings constructor, and the second has
// an empty section. Both are reported in the log, so the capture has to exist before the calls.
TEST_F(SettingsKeysTest, DuplicateAndEmptyRegistrationsAreRefused) {
  test::LogCapture log;
  settings.addToEncryptedKeys("Network", "TLSAuthKey", "Destination");
  settings.addToEncryptedKeys("", "TLSAuthKey", "Destination");
  EXPECT_TRUE(log.contains("Settings::addToEncryptedKeys: Duplicate key."));
  EXPECT_TRUE(log.contains("Settings::addToEncryptedKeys: Invalid key details."));
}

// A family keeps the numbers its writer gave it, gaps included: every member follows the new key.
TEST_F(SettingsKeysTest, RotationReEncryptsTheWholeFamilyGapsIncluded) {
  loadWith();
  settings.rotate();
  // The generated key is random, so the test takes it from the store and uses it to open the
  // values.
  const std::string newAgentKey = value("Config", "AgentKey");
  ASSERT_NE(newAgentKey, OLD_AGENT_KEY);
  EXPECT_EQ(newAgentKey.size(), 64u);
  EXPECT_EQ(decrypt(value("Network", "Destination1TLSAuthKey"), newAgentKey), "first");
  EXPECT_EQ(decrypt(value("Network", "Destination2TLSAuthKey"), newAgentKey), "second");
  // Opening with the new key alone would not show that the old one is out of use; the empty result
  // here does.
  EXPECT_EQ(decrypt(value("Network", "Destination1TLSAuthKey"), OLD_AGENT_KEY), "");
  EXPECT_EQ(decrypt(value("Network", "Destination4TLSAuthKey"), newAgentKey), "behind gap");
  // The new key has to reach the source along with the values encrypted under it. A source with
  // one and not the other would hold secrets that cannot be opened after the next load.
  ASSERT_TRUE(settings.save());
  EXPECT_EQ(local.value("Config", "AgentKey"), newAgentKey);
}

// When none of the stored secrets opens under the present key, a new key would help nobody, so the
// rotation gives up and logs it. The unreadable value is left exactly as it was.
TEST_F(SettingsKeysTest, NothingDecryptableLeavesTheKey) {
  // The tree has to be replaced before loadWith(), since the store takes its values from the
  // source at load time.
  local.tree() = makeTree({{"Config", "AgentKey", OLD_AGENT_KEY}, {"VDQ", "VDQ1AuthKey", "PLACEHOLDER_NOT_CIPHER"}});
  loadWith();
  test::LogCapture log;
  settings.rotate();
  EXPECT_EQ(value("Config", "AgentKey"), OLD_AGENT_KEY);
  EXPECT_EQ(value("VDQ", "VDQ1AuthKey"), "PLACEHOLDER_NOT_CIPHER");
  EXPECT_TRUE(log.contains(" cannot be decrypted"));
  EXPECT_TRUE(log.contains("Settings::changePrivateKey: Couldn't decrypt using existing private key"));
}

// Rotation, changePrivateKeyPTree() and exportTo() all need a new agent key. Without one they must
// stop before changing anything, since encrypting under an empty key would protect nothing.
TEST_F(SettingsKeysTest, NoRandomKeyChangesNothing) {
  loadWith();
  const std::string first = value("Network", "Destination1TLSAuthKey");
  settings.noRandom = true;
  settings.rotate();
  EXPECT_EQ(value("Config", "AgentKey"), OLD_AGENT_KEY);
  EXPECT_EQ(value("Network", "Destination1TLSAuthKey"), first);
  boost::property_tree::ptree tree = makeTree({{"Config", "AgentKey", OLD_AGENT_KEY}});
  EXPECT_FALSE(settings.changePrivateKeyPTree(tree));
  PTreeSource out;
  EXPECT_FALSE(settings.exportTo(out));
  // The export target stays empty, so a failed export leaves no half-written tree behind.
  EXPECT_TRUE(out.tree().empty());
}

// The policy's secret opens under the current key but cannot be rewritten. If the agent key
// changed, that secret would become unreadable, so the whole rotation is called off and
// Destination2, which could have been rewritten, keeps its old text as well.
TEST_F(SettingsKeysTest, PolicyValueUnderTheCurrentKeyStopsTheRotation) {
  FakeSource policy(makeTree({{"Network", "Destination1TLSAuthKey", encrypt("policy", OLD_AGENT_KEY)}}), 0);
  loadWith(&policy);
  // With strict permissions off, a write to a key that another source owns is refused silently.
  // The rotation must therefore find out for itself that the value did not change.
  settings.disableStrictPermissions();
  const std::string second = value("Network", "Destination2TLSAuthKey");
  settings.rotate();
  EXPECT_EQ(value("Config", "AgentKey"), OLD_AGENT_KEY);
  EXPECT_EQ(value("Network", "Destination2TLSAuthKey"), second);
  EXPECT_EQ(decrypt(value("Network", "Destination1TLSAuthKey"), OLD_AGENT_KEY), "policy");
}

// Decrypting and encrypting both work for Destination1, but the policy owns it and the write has
// no effect. Reporting success would let a rotation go on and lose the value; Destination2 is
// local, so the same call returns true.
TEST_F(SettingsKeysTest, RefusedWriteDoesNotCountAsReEncrypted) {
  FakeSource policy(makeTree({{"Network", "Destination1TLSAuthKey", encrypt("policy", OLD_AGENT_KEY)}}), 0);
  loadWith(&policy);
  settings.disableStrictPermissions();
  EXPECT_FALSE(settings.reEncrypt("Network", "Destination1TLSAuthKey", std::string(64, 'B')));
  EXPECT_TRUE(settings.reEncrypt("Network", "Destination2TLSAuthKey", std::string(64, 'B')));
}

// This policy value is encrypted under another key, so the current agent key does not open it and
// a rotation takes nothing away from it. It is passed over and the local secrets still move to the
// new key, unlike a policy value that opens under the current key.
TEST_F(SettingsKeysTest, PolicyValueUnderAnotherKeyIsSkipped) {
  FakeSource policy(makeTree({{"Network", "Destination1TLSAuthKey", encrypt("policy", std::string(64, 'B'))}}), 0);
  loadWith(&policy);
  settings.disableStrictPermissions();
  const std::string fixed = value("Network", "Destination1TLSAuthKey");
  settings.rotate();
  const std::string newAgentKey = value("Config", "AgentKey");
  EXPECT_NE(newAgentKey, OLD_AGENT_KEY);
  EXPECT_EQ(value("Network", "Destination1TLSAuthKey"), fixed);
  EXPECT_EQ(decrypt(value("Network", "Destination2TLSAuthKey"), newAgentKey), "second");
}

// Here the policy supplies the agent key itself. Its text equals the local one, so what stops the
// rotation is who owns the key, not its value. The secrets must stay untouched too, or they would
// no longer match the key in force.
TEST_F(SettingsKeysTest, ReadOnlyAgentKeyIsNeverRotated) {
  FakeSource policy(makeTree({{"Config", "AgentKey", OLD_AGENT_KEY}}), 0);
  loadWith(&policy);
  const std::string first = value("Network", "Destination1TLSAuthKey");
  settings.rotate();
  EXPECT_EQ(value("Config", "AgentKey"), OLD_AGENT_KEY);
  EXPECT_EQ(value("Network", "Destination1TLSAuthKey"), first);
}

// The export re-encrypts its own tree under a new key. The same secret then exists twice: "second"
// opens with the exported key in the output and with the old key in the store.
TEST_F(SettingsKeysTest, ExportCarriesAFreshKeyAndLeavesTheStoreAlone) {
  loadWith();
  PTreeSource out;
  ASSERT_TRUE(settings.exportTo(out));
  const std::string exportedKey = out.tree().get<std::string>("Config.AgentKey");
  EXPECT_NE(exportedKey, OLD_AGENT_KEY);
  EXPECT_EQ(value("Config", "AgentKey"), OLD_AGENT_KEY);
  EXPECT_EQ(decrypt(out.tree().get<std::string>("Network.Destination2TLSAuthKey"), exportedKey), "second");
  EXPECT_EQ(decrypt(value("Network", "Destination2TLSAuthKey"), OLD_AGENT_KEY), "second");
}

// With no secret to re-encrypt, an export could easily skip the key change and hand out the
// running key. The new key must therefore not depend on finding something to decrypt.
TEST_F(SettingsKeysTest, ExportNeverCarriesTheLiveKeyEvenWithoutSecrets) {
  local.tree() = makeTree({{"Config", "AgentKey", OLD_AGENT_KEY}});
  loadWith();
  PTreeSource out;
  ASSERT_TRUE(settings.exportTo(out));
  EXPECT_NE(out.tree().get<std::string>("Config.AgentKey"), OLD_AGENT_KEY);
}

// The imported secret is encrypted under the document's key, which the store did not have before.
// After save and load it must open with the agent key then in force, and that key must not be the
// one that travelled in the document.
TEST_F(SettingsKeysTest, ImportDecryptsWithTheDocumentsOwnKey) {
  loadWith();
  const std::string documentKey(64, 'C');
  PTreeSource document(makeTree({{"Config", "AgentKey", documentKey},
                                 {"Network", "Destination1TLSAuthKey", encrypt("imported", documentKey)}}),
                       "doc", 0);
  ASSERT_TRUE(settings.importFrom(document, false, false));
  ASSERT_TRUE(settings.save());
  ASSERT_TRUE(settings.load());
  const std::string agentKey = value("Config", "AgentKey");
  EXPECT_NE(agentKey, documentKey);
  EXPECT_EQ(decrypt(value("Network", "Destination1TLSAuthKey"), agentKey), "imported");
}

TEST_F(SettingsKeysTest, SecretsAreMaskedInDumpsAndListings) {
  // The load itself writes the listing to the log, so the capture has to start before loadWith().
  test::LogCapture log;
  loadWith();
  ASSERT_TRUE(log.contains("Loaded Settings:"));
  EXPECT_TRUE(log.contains("Config.AgentKey  = \"****\" [LR]"));
  EXPECT_FALSE(log.contains(OLD_AGENT_KEY));
  // Remote.Password is stored in plain text and belongs to no encrypted family; without this call
  // nothing would mark it for masking.
  settings.addSecretKey("Remote", "Password");
  settings.setString("Remote", "Password", "hunter2");
  const std::string listing = settings.toString();
  EXPECT_EQ(listing.find(OLD_AGENT_KEY), std::string::npos);
  EXPECT_EQ(listing.find("hunter2"), std::string::npos);
  // The encrypted text is masked as well, not just the agent key and plain passwords.
  EXPECT_EQ(listing.find(value("Network", "Destination1TLSAuthKey")), std::string::npos);
  boost::property_tree::ptree tree = makeTree({{"Remote", "Password", "hunter2"}, {"Remote", "Port", "1"}});
  const std::string dump = settings.dumpTree(tree);
  EXPECT_EQ(dump.find("hunter2"), std::string::npos);
  // The port shows that the masking picks out the secret and does not blank the whole dump.
  EXPECT_NE(dump.find("\"1\""), std::string::npos);
}

// Each kind of key material has a built-in value that applies until the store holds one of its
// own. Setting LegacyConsoleKey replaces that one value, and the replacement is masked in the
// listing like other secrets.
TEST_F(SettingsKeysTest, KeyMaterialDefaultsToTheBuiltInValues) {
  loadWith();
  EXPECT_EQ(settings.getKeyMaterial(KeyMaterial::DerivationConstant), TEXT_KEY_DERIVATION_CONSTANT);
  EXPECT_EQ(settings.getKeyMaterial(KeyMaterial::LegacyConsoleKey), TEXT_VDQ_AUTH_LEGACY_KEY);
  EXPECT_EQ(settings.getKeyMaterial(KeyMaterial::AssociatedData), TEXT_AES_ASSOCIATED_DATA);
  settings.setString(SECTION_KEY_MATERIAL, "LegacyConsoleKey", std::string(64, 'D'));
  EXPECT_EQ(settings.getKeyMaterial(KeyMaterial::LegacyConsoleKey), std::string(64, 'D'));
  EXPECT_EQ(settings.toString().find(std::string(64, 'D')), std::string::npos);
  const auto localSections = settings.getLocalOnlySections();
  EXPECT_NE(std::find(localSections.begin(), localSections.end(), SECTION_KEY_MATERIAL), localSections.end());
}

// The schema's names, numeric or not, and its numbered families, as a case-blind registry reads
// them back.
TEST(SchemaKeyTableTest, SpellingsAndNumbers) {
  // spelling() turns a name in any letter case into the form the schema uses; an empty key asks
  // for the section's name. An empty result means the schema does not know it. For families the
  // number is kept, so destination12port becomes Destination12Port, while a missing number or 1x2
  // matches nothing.
  SchemaKeyTable table;
  table.add("Config", "AgentKey", false);
  table.add("Network", "CheckTime", true);
  table.addFamily("Network", "Destination", "Port", true);
  table.addFamily("Network", "Destination", "Host", false);
  const struct {
    const char* section;
    const char* key;
    const char* spelled;
  } cases[] = {
      {"config", "", "Config"},          {"CONFIG", "agentkey", "AgentKey"},
      {"Config", "AgentKey", "AgentKey"}, {"network", "CHECKTIME", "CheckTime"},
      {"Network", "destination12port", "Destination12Port"},
      {"Network", "DESTINATION3HOST", "Destination3Host"},
      {"Network", "destinationport", ""},  {"Network", "destination1x2port", ""},
      {"Config", "CheckTime", ""},         {"Other", "", ""},
      {"Config", "AgentKey ", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(table.spelling(c.section, c.key), c.spelled) << c.section << "." << c.key;
  EXPECT_TRUE(table.isNumeric("Network", "CheckTime"));
  EXPECT_TRUE(table.isNumeric("Network", "Destination7Port"));
  // Unlike spelling(), this lookup minds the letter case. A name read from a case-blind store has
  // to go through spelling() first, or a number would be taken for text.
  EXPECT_FALSE(table.isNumeric("Network", "destination7port")) << "the stored spelling decides";
  EXPECT_FALSE(table.isNumeric("Network", "Destination7Host"));
  EXPECT_FALSE(table.isNumeric("Config", "AgentKey"));
}

}  // namespace
}  // namespace Velun
