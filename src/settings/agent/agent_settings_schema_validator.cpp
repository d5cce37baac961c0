/*
 * Describes the agent's settings as a table of rules and checks a layer of settings against it.
 * The table is built once; a row ties a key to its check and, where it has them, to a default, a
 * fallback, a phase and a layout. The validator runs the rows phase by phase and, for the current
 * layout, walks the numbered destinations and file outputs between two phases, since their keys
 * have no rows. An entry that cannot be used as meant is left out whole and reported, while a
 * strict layer makes most of these errors exceptions. Checks of encrypted keys take their cipher
 * keys from a context derived from the layer's own agent key, so that context is rebuilt once the
 * agent key has been checked.
 */
#include "settings/agent/agent_settings_schema_validator.h"

#include <algorithm>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "constants/defaults.h"
#include "constants/security_constants.h"
#include "constants/settings_names.h"
#include "destinations/output_format.h"
#include "platform/system.h"
#include "platform/win_registry.h"
#include "base/logging.h"
#include "platform/common/aes256_cipher.h"
#include "settings/validators/auth_key_validator.h"
#include "settings/validators/disjunction_validator.h"
#include "settings/validators/empty_validator.h"
#include "settings/validators/event_source_id_validator.h"
#include "settings/validators/guid_validator.h"
#include "settings/validators/hex_hash_validator.h"
#include "platform/host_validator.h"
#include "settings/store/key_material.h"
#include "settings/store/key_name.h"
#include "settings/validators/number_validator.h"
#include "settings/validators/password_auth_string_validator.h"
#include "settings/validators/path_validator.h"
#include "settings/validators/regex_match_validator.h"
#include "settings/store/schema_key_table.h"
#include "platform/common/validation_exception.h"
#include "settings/validators/registry_path_validator.h"
#include "settings/store/settings.h"
#include "settings/store/settings_layer.h"
#include "settings/store/settings_source.h"
#include "settings/agent/windows_utilities.h"
#include "win/environment.h"

namespace Velun {

namespace {

// Either empty or 20 pairs of hexadecimal digits: one pair, then 19 more, each after a blank or a
// colon, 59 characters in all. Forty digits without separators do not match.
constexpr const char* CERTIFICATE_ID_PATTERN = "^$|^[A-Fa-f0-9]{2}([ :][A-Fa-f0-9]{2}){19}$";
// Kept as text because fallbacks and defaults are handed over as text. The older port's row and
// walkDestinations share it, so both layouts fall back to the same port.
constexpr const char* DEFAULT_DESTINATION_PORT = "6161";

// The check holds a factory, not a validator: a validator keeps the value that was set on it, so
// one object serves one check.
SettingCheck hostAddress() {
  return SettingCheck("an IPv4 address", [](const CheckContext&) {
    return std::make_unique<HostValidator>(HostValidator::ADDRESS, HostValidator::IPV4, false);
  });
}

SettingCheck hostAddressOrName() {
  return SettingCheck("an IPv4 address or a host name", [](const CheckContext&) {
    return std::make_unique<HostValidator>(HostValidator::ADDRESS_OR_HOSTNAME, HostValidator::IPV4, false);
  });
}

// The older layout's destination list: runs of commas count as one separator, as its upgrade
// reads them; every host must be valid, or the list is refused as a whole.
class LegacyDestinationListValidator : public Validatable {
 public:
  void validate() override {
    std::size_t begin = 0;
    // With <= the piece after the last comma is read too. "a,,b" gives "a", an empty piece and
    // "b"; the empty one is skipped below, so a leading, doubled or trailing comma does no harm,
    // and an empty list passes.
    while (begin <= value_.size()) {
      std::size_t comma = value_.find(',', begin);
      if (comma == std::string::npos) comma = value_.size();
      std::string host = value_.substr(begin, comma - begin);
      // Zero characters are taken out before the check, so a host padded with them is judged by
      // its visible text, and a piece made only of them counts as empty.
      host.erase(std::remove(host.begin(), host.end(), '\0'), host.end());
      if (!host.empty()) {
        HostValidator validator(HostValidator::ADDRESS_OR_HOSTNAME, HostValidator::IPV4, false);
        validator.setValue(host);
        validator.validate();
      }
      begin = comma + 1;
    }
  }
};

SettingCheck hostList() {
  return SettingCheck("a list of addresses or host names separated by \",\"",
                      [](const CheckContext&) { return std::make_unique<HostValidatorList>(false, ",", true); });
}

// A non-empty absolute Windows path, not looked up on the file system.
SettingCheck absolutePath() {
  return SettingCheck("an absolute path", [](const CheckContext&) {
    return std::make_unique<PathValidator>("", PathValidator::DIRECTORY, PathValidator::EMPTY_IS_ERROR, false);
  });
}

// Accepts exactly the codes that are keys of the table, written as decimal text, so a code added
// to the table is accepted without a change here. The inner check is captured by copy because the
// returned check outlives this function.
SettingCheck numberTokens(const std::map<std::int32_t, std::string>& table, std::string description) {
  std::vector<std::string> tokens;
  for (const auto& [code, name] : table) tokens.push_back(std::to_string(code));
  SettingCheck tokensCheck = SettingCheck::tokens(tokens);
  return SettingCheck(std::move(description), [tokensCheck](const CheckContext& c) { return tokensCheck.make(c); }, true);
}

SettingCheck certificatePreference() { return SettingCheck::tokens({"ANY", "STRICT"}); }

SettingCheck guid() { return SettingCheck::of<GUIDValidator>("a GUID"); }

// Condition of the three console rows. Only presence counts, so a layer that holds the address key
// with an empty text also has its console checked.
bool holdsConsoleServer(const SettingsLayer& layer) {
  return layer.getOptionalString(SECTION_VDQ, KEY_VDQ + "1" + KEY_IP).has_value();
}

// The default-or-drive rule of the two directories: when the default folder is unknown the
// check falls back to the system drive's root.
SettingRule directoryRule(const std::string& key, ComputedDefault folder, const std::string& byDefault,
                          std::string documentation) {
  // The text byDefault is only tested for being empty; the default itself comes from the
  // ComputedDefault value, which computedDefault turns into a folder.
  SettingRule rule(SECTION_CONFIG, key, std::move(documentation));
  rule.byDefault(folder).checked(absolutePath(), CheckPhase::BEFORE_OUTPUTS).only(Layouts::CURRENT);
  if (byDefault.empty()) rule.orElse("C:\\");
  return rule;
}

SettingRules makeAgentSettingRules() {
  using C = SettingCheck;
  // The phase decides when validate applies a row. BEFORE and AFTER stand on either side of the
  // walks over destinations and file outputs and run for the current layout only; LATE is the last
  // pass and is not tied to one layout.
  constexpr auto BEFORE = CheckPhase::BEFORE_OUTPUTS;
  constexpr auto AFTER = CheckPhase::AFTER_OUTPUTS;
  constexpr auto LATE = CheckPhase::LATE;
  const std::string vdq1 = KEY_VDQ + "1";
  SettingRules rules;
  // Takes an lvalue reference because the chained calls hand one on, and moves from it. The
  // temporary made by row lives until the end of the whole statement, so the move is in time; a
  // named rule must not be used after it was added.
  auto add = [&rules](SettingRule& rule) { rules.push_back(std::move(rule)); };
  auto row = [](const std::string& section, const std::string& key, const char* documentation) {
    return SettingRule(section, key, documentation);
  };

  // Section Config.
  add(row(SECTION_CONFIG, KEY_CHECKSUM, "append the event checksum").byDefault(0).checked(C::onOff()));
  add(row(SECTION_CONFIG, KEY_DELIMITER, "field delimiter of the product's own format")
          .byDefault(TEXT_DEFAULT_DELIMITER)
          .checked(C::nonEmpty()));
  add(row(SECTION_CONFIG, KEY_HEART_BEAT, "heartbeat interval in minutes, 0 for none")
          .byDefault(0)
          .checked(C::range(0, 65535)));
  add(row(SECTION_CONFIG, KEY_USE_UTC, "render event times in UTC").byDefault(0).checked(C::onOff()));
  add(row(SECTION_CONFIG, KEY_USE_HOST_IP, "report a host address rather than the client name")
          .byDefault(0)
          .checked(C::onOff()));
  add(row(SECTION_CONFIG, KEY_HOST_IP, "the host address the agent reports")
          .byDefault(ComputedDefault::HOST_IP)
          .checked(hostAddress()));
  add(row(SECTION_CONFIG, KEY_HOST_GUID, "the adapter of the reported address")
          .byDefault(ComputedDefault::HOST_GUID)
          .checked(guid()));
  add(row(SECTION_CONFIG, KEY_CLIENT_NAME, "the agent's client name").byDefault(TEXT_DEFAULT_CLIENT_NAME).checked(C::any()));
  add(row(SECTION_CONFIG, KEY_FILE_SIZE, "size limit of file outputs in MiB").byDefault(256).checked(C::range(1, 2048)));
  add(row(SECTION_CONFIG, KEY_UPGRADE_PATH, "working folder of self-update")
          .byDefault(ComputedDefault::UPGRADE_PATH)
          .checked(absolutePath()));
  add(row(SECTION_CONFIG, KEY_EVENT_SOURCE_ID, "registry value holding the event source identifier (type 2)")
          .byDefault(TEXT_DEFAULT_EVENT_SOURCE_ID)
          .checked(C("a registry value path that begins with its root key",
                     [](const CheckContext&) { return std::make_unique<RegistryPathValidator>(); })));
  add(row(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TYPE, "event source identifier: 0 none, 1 free text, 2 registry value")
          .byDefault(0)
          .checked(C("0, 1 or 2",
                     [](const CheckContext&) { return std::make_unique<EventSourceIdTypeValidator>(); }, true)));
  add(row(SECTION_CONFIG, KEY_EVENT_SOURCE_ID_TEXT, "free text of the event source identifier")
          .byDefault(TEXT_DEFAULT_EVENT_SOURCE_ID_TEXT)
          .checked(C::of<EventSourceIdTextValidator>("at most 128 characters of the identifier's set")));
  // Other checks depend on this value: contextOf derives the cipher key from it, and secrets
  // stored under another agent key do not decrypt with that cipher key.
  add(row(SECTION_CONFIG, KEY_AGENT_KEY, "the agent's key, from which the key of stored secrets is derived")
          .byDefault(ComputedDefault::AGENT_KEY)
          .checked(C::of<HexHashValidator>("64 hexadecimal digits")));
  add(row(SECTION_CONFIG, KEY_INSTALLED, "set after the first start").byDefault(0).checked(C::onOff()));
  add(row(SECTION_CONFIG, KEY_TLS13_MINIMUM, "TLS 1.3 at least").byDefault(0).checked(C::onOff()).orElse("0"));
  add(row(SECTION_CONFIG, KEY_AGENT_LOG, "agent log level: 0, 1, 2, 3, 8 or 9")
          .byDefault(3)
          .checked(numberTokens(MAP_LOG_LEVELS, "a level of the log-level map"), BEFORE)
          .only(Layouts::CURRENT));
  // The same key has two rows, kept apart by their layouts. The older one takes any number from 0
  // to 9, the current one only the codes of MAP_LOG_LEVELS, so 5, for example, passes here whether
  // or not the map has it.
  add(row(SECTION_CONFIG, KEY_AGENT_LOG, "older agent log level").checked(C::range(0, 9), LATE).orElse("0").only(Layouts::LEGACY));
  add(row(SECTION_CONFIG, KEY_HEART_BEAT_FILE_EXPORT, "also write heartbeats to a file")
          .byDefault(0)
          .checked(C::onOff(), BEFORE)
          .only(Layouts::CURRENT));
  {
    // The two directory rules need names of their own: directoryRule returns a value, and add does
    // not bind to a temporary.
    SettingRule heartbeat = directoryRule(KEY_HEART_BEAT_OUTPUT_PATH, ComputedDefault::EXECUTABLE_DIRECTORY,
                                          *TEXT_DEFAULT_HEART_BEAT_OUTPUT_PATH, "directory of the heartbeat file");
    add(heartbeat);
    SettingRule cache = directoryRule(KEY_CACHE_PATH, ComputedDefault::EXECUTABLE_DIRECTORY, *TEXT_DEFAULT_CACHE_PATH,
                                      "directory of the disk cache");
    add(cache);
  }

  // Section Network.
  add(row(SECTION_NETWORK, KEY_CHECK_TIME, "seconds between two internal-reset checks")
          .byDefault(600)
          .checked(C::range(600, 3600)));
  add(row(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT, "notify when the rate limit is reached").byDefault(0).checked(C::onOff()));
  add(row(SECTION_NETWORK, KEY_NOTIFY_MSG_LIMIT_FREQUENCY, "minutes between two rate-limit notices")
          .byDefault(60)
          .checked(C::range(1, 60)));
  // The disjunction passes when either of its validators does, so an empty text is accepted beside
  // 0 and 1.
  add(row(SECTION_NETWORK, KEY_SYSLOG_DYNAMIC_CRITIC, "dynamic syslog criticality")
          .byDefault(0)
          .checked(C("0, 1 or empty",
                     [](const CheckContext&) {
                       return std::make_unique<DisjunctionValidator<OnOffValidator, EmptyValidator>>();
                     },
                     true))
          .orElse("0"));
  add(row(SECTION_NETWORK, KEY_CACHE_SIZE, "event capacity of the queues")
          .byDefault(500000)
          .checked(C::range(1, 500000), BEFORE)
          .only(Layouts::CURRENT));
  add(row(SECTION_NETWORK, KEY_RATE_LIMIT, "events per second of each destination")
          .byDefault(1000000)
          .checked(C::range(1, 1000000), BEFORE)
          .only(Layouts::CURRENT));
  add(row(SECTION_NETWORK, KEY_SYSLOG_FACILITY, "syslog facility code")
          .byDefault(1)
          .checked(numberTokens(syslogFacilityNames(), "a syslog facility code"), BEFORE)
          .only(Layouts::CURRENT));
  add(row(SECTION_NETWORK, KEY_SYSLOG_PRIORITY, "syslog priority code, 8 dynamic")
          .byDefault(5)
          .checked(numberTokens(syslogPriorityNames(), "a syslog priority code"), BEFORE)
          .only(Layouts::CURRENT));
  add(row(SECTION_NETWORK, KEY_SYSLOG_TAG_TERMINATOR, "terminate the syslog tag")
          .byDefault(1)
          .checked(C::onOff(), BEFORE)
          .only(Layouts::CURRENT));
  // With one bad host among three the validator throws, so the fallback is the empty list; the two
  // good hosts are not kept.
  add(row(SECTION_NETWORK, KEY_DESTINATION, "older destination list")
          .checked(C::of<LegacyDestinationListValidator>("addresses or host names separated by \",\""), LATE)
          .orElse("")
          .only(Layouts::LEGACY));
  add(row(SECTION_NETWORK, KEY_DEST_PORT, "older destination port")
          .checked(C::range(1, 65535), LATE)
          .orElse(DEFAULT_DESTINATION_PORT)
          .only(Layouts::LEGACY));
  add(row(SECTION_NETWORK, KEY_SOCKET_TYPE, "older protocol").checked(C::range(0, 2), LATE).orElse("0").only(Layouts::LEGACY));
  add(row(SECTION_NETWORK, KEY_SYSLOG, "older syslog switch").checked(C::onOff(), LATE).orElse("0").only(Layouts::LEGACY));
  add(row(SECTION_NETWORK, KEY_SYSLOG_ALT, "older alternative syslog switch")
          .checked(C::onOff(), LATE)
          .orElse("0")
          .only(Layouts::LEGACY));
  // The older key holds both parts in one number, as syslog does: facility * 8 + priority. The
  // fallback 13 is 1 * 8 + 5, the same facility 1 and priority 5 that the current rows have as
  // defaults.
  add(row(SECTION_NETWORK, KEY_SYSLOG_DEST, "older syslog facility and priority").checked(C::number(), LATE).orElse("13").only(Layouts::LEGACY));
  add(row(SECTION_NETWORK, KEY_SYSLOG_HEADER_FORMAT, "older syslog header choice")
          .checked(C::range(0, 2), LATE)
          .orElse("0")
          .only(Layouts::LEGACY));
  // Here 0 is valid and means no limit. The current row of this key begins at 1, so the two ranges
  // must stay tied to their layouts.
  add(row(SECTION_NETWORK, KEY_RATE_LIMIT, "older rate limit, 0 for none")
          .checked(C::range(0, 1000000), LATE)
          .orElse("0")
          .only(Layouts::LEGACY));

  // Section Remote (the web console).
  add(row(SECTION_REMOTE, KEY_ACCESS_KEY, "the console asks for a password").byDefault(0).checked(C::onOff()));
  add(row(SECTION_REMOTE, KEY_ACCESS_KEY_AUTH, "the console password record")
          .byDefault(TEXT_DEFAULT_ACCESS_KEY_AUTH)
          .checked(C("a password record while AccessKey is 1, and in an imported configuration",
                     [](const CheckContext& context) -> std::unique_ptr<Validatable> {
            // An imported record is checked whatever the document says of AccessKey: the switch
            // may come from another source, and the start checks the two as they merge; a
            // password in clear is never stored.
            if (context.layer != nullptr && (context.layer->isImported() ||
                                             context.layer->getDWORD(SECTION_REMOTE, KEY_ACCESS_KEY) == 1)) {
              return std::make_unique<PasswordAuthStringValidator>();
            }
            // In the remaining case the layer is not an imported one and does not ask for a
            // password, so an empty or left-over record raises no error.
            return std::make_unique<NoValidator>();
          })));
  add(row(SECTION_REMOTE, KEY_ALLOW, "the web console is on").byDefault(1).checked(C::onOff()));
  add(row(SECTION_REMOTE, KEY_RESTRICT, "accept only the addresses of RestrictIP").byDefault(0).checked(C::onOff()));
  add(row(SECTION_REMOTE, KEY_RESTRICT_IP, "addresses allowed to reach the console")
          .byDefault(TEXT_DEFAULT_RESTRICT_IP)
          .checked(hostList())
          .orElse(TEXT_DEFAULT_RESTRICT_IP));
  add(row(SECTION_REMOTE, KEY_MAX_FAIL_ATTEMPT, "failed logins before lock-out").byDefault(3).checked(C::range(3, 6)));
  add(row(SECTION_REMOTE, KEY_LOCK_TIME, "minutes of lock-out").byDefault(15).checked(C::range(15, 60)));
  add(row(SECTION_REMOTE, KEY_WEB_PORT, "port of the web console").checked(C::range(1, 65535), AFTER).only(Layouts::CURRENT));
  add(row(SECTION_REMOTE, KEY_WEB_PORT_CHANGE, "older value").checked(C::onOff(), LATE).orElse("0").only(Layouts::LEGACY));
  add(row(SECTION_REMOTE, KEY_ENABLE_COOKIES, "older value").checked(C::onOff(), LATE).orElse("1").only(Layouts::LEGACY));

  // Section Certificate.
  add(row(SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE, "TLS peer check of the destinations")
          .byDefault(TEXT_DEFAULT_DESTINATION_CERT_PREFERENCE)
          .checked(certificatePreference(), BEFORE)
          .only(Layouts::CURRENT));
  add(row(SECTION_CERTIFICATE, KEY_DESTINATION_CERT_PREFERENCE_VDQ, "TLS peer check of the management console")
          .byDefault(TEXT_DEFAULT_DESTINATION_CERT_PREFERENCE_VDQ)
          .checked(certificatePreference(), BEFORE)
          .only(Layouts::CURRENT));
  add(row(SECTION_CERTIFICATE, KEY_WEB_CERT_ID, "thumbprint of the console's certificate")
          .byDefault(TEXT_DEFAULT_WEB_CERT_ID)
          .checked(C("empty or a SHA-1 thumbprint",
                     [](const CheckContext&) { return std::make_unique<RegexMatchValidator>(CERTIFICATE_ID_PATTERN); }),
                   BEFORE)
          .only(Layouts::CURRENT));

  // Section VDQ: the first management-console server, checked when a layer names one.
  add(row(SECTION_VDQ, vdq1 + KEY_IP, "management console address")
          .byDefault(TEXT_DEFAULT_VDQ_IP)
          .checked(hostAddressOrName(), AFTER)
          .only(Layouts::CURRENT)
          .when(holdsConsoleServer));
  add(row(SECTION_VDQ, vdq1 + KEY_VDQ_PORT, "management console port")
          .byDefault(6262)
          .checked(C::range(1, 65535), AFTER)
          .only(Layouts::CURRENT)
          .when(holdsConsoleServer));
  // Checked after the outputs, when the context has been rebuilt from the checked agent key; a
  // phase before that would judge the stored key with a cipher key derived from an unchecked one.
  add(row(SECTION_VDQ, vdq1 + KEY_AUTH_KEY, "management console key, stored encrypted")
          .byDefault(ComputedDefault::CONSOLE_AUTH_KEY)
          .checked(C("8 to 4096 permitted characters",
                     [](const CheckContext& context) {
                       // The layer may hold the key in the current form or in the older one, so
                       // the validator is given the current cipher key as well as the older
                       // console key with its IV.
                       return std::make_unique<AuthKeyValidator>(context.cipherKey, context.legacyConsoleKey,
                                                                 TEXT_VDQ_AUTH_LEGACY_IV);
                     }),
                   AFTER)
          .only(Layouts::CURRENT)
          .when(holdsConsoleServer));

  // Section State: values the agent writes about itself.
  auto state = [&](const std::string& key, const std::string& byDefault, SettingCheck check,
                   std::optional<std::string> fallback, const char* documentation) {
    SettingRule rule(SECTION_STATE, key, documentation);
    rule.byDefault(byDefault).checked(std::move(check), AFTER).only(Layouts::CURRENT);
    // No fallback and an empty one are different things. With nullopt, as for the token and the
    // end of the lock-out, the rule gets no orElse at all; with "" it falls back to the empty
    // text, even where its check is nonEmpty and would refuse that text as input.
    if (fallback) rule.orElse(*fallback);
    add(rule);
  };
  state(KEY_VDEX_TOKEN, TEXT_DEFAULT_VDEX_TOKEN, C::nonEmpty(), std::nullopt, "token of the management console");
  state(KEY_AGENT_ID, TEXT_DEFAULT_AGENT_ID, guid(), "", "the agent's identifier at the console");
  add(row(SECTION_STATE, KEY_AGENT_LOCKED, "the console is locked").byDefault(0).checked(C::onOff(), AFTER).only(Layouts::CURRENT));
  add(row(SECTION_STATE, KEY_LOGIN_ATTEMPTS, "failed logins so far").byDefault(1).checked(C::range(1, 6), AFTER).only(Layouts::CURRENT));
  state(KEY_AGENT_LOCK_END_TIME, TEXT_DEFAULT_AGENT_LOCK_END_TIME, C::nonEmpty(), std::nullopt, "end of the lock-out");
  state(KEY_CONFIG_GROUP_ID, TEXT_DEFAULT_CONFIG_GROUP_ID, guid(), "", "console configuration group");
  state(KEY_CONFIG_GROUP_NAME, TEXT_DEFAULT_CONFIG_GROUP_NAME, C::nonEmpty(), "", "its name");
  state(KEY_MASTER_CONFIG_ID, TEXT_DEFAULT_MASTER_CONFIG_ID, guid(), "", "received master configuration");
  state(KEY_MASTER_CONFIG_NAME, TEXT_DEFAULT_MASTER_CONFIG_NAME, C::nonEmpty(), "", "its name");
  state(KEY_LAST_MASTER_CONFIG_CHECK_TIME, TEXT_DEFAULT_MASTER_CONFIG_NAME, C::nonEmpty(), "", "last configuration check");
  state(KEY_LAST_MASTER_CONFIG_APPLY_TIME, TEXT_DEFAULT_MASTER_CONFIG_NAME, C::nonEmpty(), "", "last application");
  state(KEY_MASTER_CONFIG_ERROR, TEXT_DEFAULT_MASTER_CONFIG_ERROR, C::nonEmpty(), "", "result of the last application");
  state(KEY_MASTER_CONFIG_VERSION, TEXT_DEFAULT_MASTER_CONFIG_VERSION, C::nonEmpty(), TEXT_DEFAULT_MASTER_CONFIG_VERSION,
        "version of the applied configuration");
  add(row(SECTION_STATE, KEY_DEBUG_LOG_PATH, "directory of the timed debug log")
          .byDefault(ComputedDefault::DEBUG_LOG_PATH)
          .checked(C::nonEmpty(), AFTER)
          .only(Layouts::CURRENT));
  add(row(SECTION_STATE, KEY_DEBUG_LOG_DURATION, "minutes the debug log stays on")
          .byDefault(5)
          .checked(C::range(1, 15), AFTER)
          .only(Layouts::CURRENT));

  // Key material: the built-in keys older agents stored secrets under, replaceable by a source.
  for (const KeyMaterial which : {KeyMaterial::LegacyDestinationKey, KeyMaterial::LegacyConsoleKey}) {
    // These rows have no default, as layerKeyMaterial supplies the built-in key when the layer has
    // none. Dropping a malformed value therefore brings the built-in key back, where keeping it
    // would leave older secrets undecryptable.
    add(row(SECTION_KEY_MATERIAL, keyMaterialSetting(which).key, "key of secrets stored by older agents")
            .checked(C::of<HexHashValidator>("64 hexadecimal digits"))
            .dropInvalid());
  }
  // The cipher constants of stored secrets and of the token exchange with TLS_AUTH collectors.
  add(row(SECTION_KEY_MATERIAL, keyMaterialSetting(KeyMaterial::DerivationConstant).key,
          "constant of the key derivation of stored secrets")
          .checked(C::of<HexHashValidator>("64 hexadecimal digits"))
          .dropInvalid());
  // The validator's argument counts bytes, two digits each: 16 gives the 32 digits named here, and
  // 22 gives the 44 of the installation key below.
  add(row(SECTION_KEY_MATERIAL, keyMaterialSetting(KeyMaterial::DefaultIV).key,
          "initialisation vector of the token exchange")
          .checked(SettingCheck("32 hexadecimal digits",
                                [](const CheckContext&) { return std::make_unique<HexHashValidator>(16); }))
          .dropInvalid());
  add(row(SECTION_KEY_MATERIAL, keyMaterialSetting(KeyMaterial::AssociatedData).key,
          "associated data of the token exchange")
          .checked(C::nonEmpty())
          .dropInvalid());
  // The silent-install file's constants; the installer holds the same two. The export constant
  // is also the key-derivation constant of the token exchange, which collectors hold.
  add(row(SECTION_KEY_MATERIAL, keyMaterialSetting(KeyMaterial::SilentExportKey).key,
          "constant of the key of the silent-install file's secrets and of the token exchange's keys")
          .checked(C::of<HexHashValidator>("64 hexadecimal digits"))
          .dropInvalid());
  add(row(SECTION_KEY_MATERIAL, keyMaterialSetting(KeyMaterial::SilentInstallationKey).key,
          "constant of the printed installation key")
          .checked(SettingCheck("44 hexadecimal digits",
                                [](const CheckContext&) { return std::make_unique<HexHashValidator>(22); }))
          .dropInvalid());
  return rules;
}

std::string temporaryDirectory() {
  for (const char16_t* name : {u"TEMP", u"TMP"}) {
    std::u16string buffer(260, u'\0');
    // On success the result is the length without the closing zero; when the buffer is too small
    // it is the size needed. So 0 (unset or empty) and anything from 260 up both mean that this
    // buffer holds no usable path, and the next name is tried.
    const win::DWORD length = win::GetEnvironmentVariableW(name, buffer.data(), static_cast<win::DWORD>(buffer.size()));
    if (length == 0 || length >= buffer.size()) continue;
    // Cuts off the unused zeros of the buffer, which would otherwise be converted as part of the
    // path.
    buffer.resize(length);
    return wideToUtf8(buffer);
  }
  return {};
}

// "%%%%-%%%%-%%%%-%%%%" with each "%" a random hexadecimal digit.
std::string uniqueName() {
  static constexpr char digits[] = "0123456789abcdef";
  std::random_device random;
  // Sixteen of these characters become digits of 4 bits each, 64 random bits in all. Nothing
  // checks whether the name is already taken; the uniqueness rests on chance alone.
  std::string name = "%%%%-%%%%-%%%%-%%%%";
  for (char& c : name) {
    if (c == '%') c = digits[random() % 16];
  }
  return name;
}

// Spaces and tabs go wherever they stand, not only at the ends, so "a , b" becomes "a,b". Line
// breaks and other characters stay.
std::string removeBlanks(std::string text) {
  text.erase(std::remove_if(text.begin(), text.end(), [](char c) { return c == ' ' || c == '\t'; }), text.end());
  return text;
}

}  // namespace

// The table is built on the first call and then shared; the language makes that first construction
// happen once even when threads race for it.
const SettingRules& agentSettingRules() {
  static const SettingRules rules = makeAgentSettingRules();
  return rules;
}

// An empty value counts as none, so a key that is present but blank does not replace the built-in
// one with a key that decrypts nothing.
std::string layerKeyMaterial(const SettingsLayer& layer, const std::string& name, const std::string& builtIn) {
  const auto value = layer.getOptionalString(SECTION_KEY_MATERIAL, name);
  return value && !value->empty() ? *value : builtIn;
}

AgentSettingsSchemaValidator::AgentSettingsSchemaValidator(Settings& settings, Defaults defaults, System& system)
    : SettingsSchemaValidator(settings), defaults_(std::move(defaults)) {
  // defaults_ has to be filled before this, since computedDefault reads the agent key and the
  // console key from it. The callback refers to this object and to system instead of copying them.
  registerSettingRules(*this, agentSettingRules(),
                       [this, &system](ComputedDefault which) { return computedDefault(which, system); });
  // The family keys that hold numbers, so the registry keeps them as numbers.
  addNumericKeyFamily(SECTION_NETWORK, KEY_DESTINATION, KEY_PORT);
  addNumericKeyFamily(SECTION_NETWORK, KEY_DESTINATION, KEY_SOCKET_TYPE);
  addNumericKeyFamily(SECTION_NETWORK, KEY_DESTINATION, KEY_FORMAT);
  addNumericKeyFamily(SECTION_NETWORK, KEY_FILE_OUTPUT, KEY_FORMAT);
  addNumericKeyFamily(SECTION_VDQ, KEY_VDQ, KEY_VDQ_PORT);
  // The text keys of the families, so that a name differing only in case is read as the one meant.
  for (const auto& part : {KEY_HOST, KEY_DELIMITER, KEY_TLS_AUTH_KEY}) addKeyFamily(SECTION_NETWORK, KEY_DESTINATION, part);
  for (const auto& part : {KEY_FILE_NAME, KEY_DELIMITER}) addKeyFamily(SECTION_NETWORK, KEY_FILE_OUTPUT, part);
  for (const auto& part : {KEY_IP, KEY_AUTH_KEY}) addKeyFamily(SECTION_VDQ, KEY_VDQ, part);
  for (const auto& section : {SECTION_STATE, SECTION_SETUP, SECTION_SERVICE}) addLocalSection(section);
  // These keys are named one by one because the rest of their section is not marked local.
  for (const auto& key : {KEY_HOST_IP, KEY_HOST_GUID, KEY_CLIENT_NAME, KEY_UPGRADE_PATH}) {
    addLocalConfigKey(key);
  }
  // The agent writes State about itself while it runs, such as failed logins and check times, so
  // counting it would make two equal configurations look different.
  addCompareExclusions({SECTION_STATE});
}

std::string AgentSettingsSchemaValidator::computedDefault(ComputedDefault which, System& system) const {
  switch (which) {
    case ComputedDefault::AGENT_KEY: return defaults_.agentKey;
    case ComputedDefault::CONSOLE_AUTH_KEY: return defaults_.consoleAuthKey;
    // A static address is preferred and the first address is the substitute. HOST_GUID below
    // follows the same order and has to keep it, or the default address and the default adapter
    // could belong to different adapters.
    case ComputedDefault::HOST_IP: {
      const std::string address = system.getFirstStaticIpAddress();
      return address.empty() ? system.getFirstIpAddress() : address;
    }
    case ComputedDefault::HOST_GUID: {
      const std::string adapter = system.getFirstStaticAdapterName();
      return adapter.empty() ? system.getFirstAdapterName() : adapter;
    }
    case ComputedDefault::EXECUTABLE_DIRECTORY: return *TEXT_DEFAULT_HEART_BEAT_OUTPUT_PATH;
    case ComputedDefault::UPGRADE_PATH: {
      const std::string directory = temporaryDirectory();
      return directory.empty() || directory.back() == '\\' ? directory + uniqueName() : directory + "\\" + uniqueName();
    }
    case ComputedDefault::DEBUG_LOG_PATH: return expandEnvironmentText("%SystemRoot%\\Logs\\");
  }
  // Reached only for a value that no case handles; a new ComputedDefault without a case would have
  // an empty default.
  return {};
}

namespace {

// The release verification key and salt are the program's own: a value under their names in any
// layer is not used, said once per load, and stays in its source as it is.
void ignoreReleaseKeyMaterial(SettingsLayer& layer) {
  const auto section = layer.tree().find(SECTION_KEY_MATERIAL);
  if (section == layer.tree().not_found()) return;
  // The names are collected first and dropped in a second loop, because removing a key from the
  // tree during the walk could invalidate the iterator.
  std::vector<std::string> names;
  for (const auto& entry : section->second) {
    const std::string folded = foldedName(entry.first);
    // Both sides are folded, so a different spelling of the name is caught as well, while the name
    // as the source wrote it is kept for the message and for the removal.
    if (folded == foldedName(KEY_RELEASE_PUBLIC_KEY) || folded == foldedName(KEY_RELEASE_SALT)) names.push_back(entry.first);
  }
  for (const auto& name : names) {
    // A quiet layer still has the key dropped; only the message goes down to debug level. The
    // source may be null, and the message then names none.
    VELUN_LOG_AT("Settings", layer.isQuiet() ? Severity::debug : Severity::warning)
        << makeSettingsPath(SECTION_KEY_MATERIAL, name)
        << " : the release verification key and salt are the program's own, no setting changes them; the value"
        << (layer.source() != nullptr ? " of " + layer.source()->describe() : std::string())
        << " is ignored and kept as it is";
    layer.dropRefusedKey(SECTION_KEY_MATERIAL, name);
  }
}

}  // namespace

CheckContext AgentSettingsSchemaValidator::contextOf(const SettingsLayer& layer) const {
  CheckContext context;
  // The context points to the layer without owning it, so it must not outlive the layer.
  context.layer = &layer;
  // The key comes from the agent key this layer carries, not from the one the agent is running
  // with. The result is fixed at this moment: a later change of the layer's agent key needs a new
  // context.
  context.cipherKey = AES256DeriveSettingsKey(layer.getString(SECTION_CONFIG, KEY_AGENT_KEY));
  // The built-in value is dereferenced before layerKeyMaterial decides whether it is needed, so
  // both legacy entries must have one even when the layer brings its own key.
  context.legacyConsoleKey = layerKeyMaterial(layer, keyMaterialSetting(KeyMaterial::LegacyConsoleKey).key,
                                              *keyMaterialSetting(KeyMaterial::LegacyConsoleKey).builtIn);
  context.legacyDestinationKey = layerKeyMaterial(layer, keyMaterialSetting(KeyMaterial::LegacyDestinationKey).key,
                                                  *keyMaterialSetting(KeyMaterial::LegacyDestinationKey).builtIn);
  return context;
}

void AgentSettingsSchemaValidator::validate(std::uint32_t schema, SettingsLayer& layer) {
  // A layer of an unknown layout is emptied, not interpreted: no row could say what its keys mean.
  // It returns at once, so neither checks nor defaults touch it.
  if (schema == SCHEMA_UNKNOWN) {
    layer.clear();
    return;
  }
  const SettingRules& rules = agentSettingRules();
  // Comes before the contexts and the rules, so that no later step sees the names it drops.
  ignoreReleaseKeyMaterial(layer);
  // Built from the agent key as it arrived. For the current layout it is replaced below, before
  // the secrets of destinations and console are examined.
  CheckContext context = contextOf(layer);
  applySettingRules(rules, CheckPhase::EARLY, schema, layer, context);
  // Turns "a, b" into "a,b" in the layer itself. A missing or empty list is left alone, so this
  // step does not add a key the layer did not have.
  if (const auto restrict = layer.getOptionalString(SECTION_REMOTE, KEY_RESTRICT_IP); restrict && !restrict->empty()) {
    layer.setString(SECTION_REMOTE, KEY_RESTRICT_IP, removeBlanks(*restrict));
  }
  if (schema == SCHEMA_CURRENT) {
    applySettingRules(rules, CheckPhase::BEFORE_OUTPUTS, schema, layer, context);
    // The agent key has been checked by now: the layer's secrets are stored under its key.
    context = contextOf(layer);
    walkDestinations(layer, context);
    walkFileOutputs(layer);
    // Uses the rebuilt context, which the console key's check depends on.
    applySettingRules(rules, CheckPhase::AFTER_OUTPUTS, schema, layer, context);
  }
  // Runs for both layouts, but the rows of this phase are all limited to the older one, so a
  // current layer has nothing to check here.
  applySettingRules(rules, CheckPhase::LATE, schema, layer, context);
}

namespace {

// The indexes N of the layer's Network keys prefix + N + part, ascending. A missing index is a
// gap, not the end of the family: the agent never renumbers what an operator numbered, so an
// entry after a deleted one keeps its number and is still read.
std::vector<unsigned> layerFamilyIndexes(const SettingsLayer& layer, const std::string& prefix, const std::string& part) {
  std::vector<unsigned> indexes;
  const auto section = layer.tree().find(SECTION_NETWORK);
  if (section == layer.tree().not_found()) return indexes;
  for (const auto& [key, value] : section->second) {
    // Keys that are not of the form prefix, number, part give no index and are passed over, among
    // them the other parts of the same family.
    if (const auto index = keyNameIndex(key, prefix, part)) indexes.push_back(*index);
  }
  // unique removes only neighbours, so the sort has to come first. Keys that yield 3, 1 and 3 end
  // as 1 and 3, and an entry is walked once even if two keys give its number.
  std::sort(indexes.begin(), indexes.end());
  indexes.erase(std::unique(indexes.begin(), indexes.end()), indexes.end());
  return indexes;
}

// A name that is missing is no name: the entry cannot be used and is left out (a strict import
// stops instead).
bool entryNamed(SettingsLayer& layer, const std::string& key, const std::string& entry) {
  // The key itself exists, since its number came from layerFamilyIndexes; what can fail here is
  // its value.
  NonEmptyValidator nonEmpty;
  if (layer.validateNetworkKey(key, nonEmpty)) return true;
  layer.reportLeftOut(SECTION_NETWORK, key, "", "Cannot Be Empty.", entry);
  return false;
}

// An invalid host leaves its destination out of the layer: sending elsewhere (or to only one of
// several collectors) would lose events without anyone noticing.
bool acceptableHost(SettingsLayer& layer, const std::string& key, const std::string& host, const std::string& entry) {
  HostValidator validator(HostValidator::ADDRESS_OR_HOSTNAME, HostValidator::IPV4, false);
  validator.setValue(host);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException& error) {
    // In a strict layer the exception leaves through the walk and ends the whole validation.
    // Otherwise the entry is reported and recorded as a configuration error, and false makes
    // walkDestinations pass over it with nothing else done to it.
    if (layer.isStrict()) throw;
    layer.reportLeftOut(SECTION_NETWORK, key, host, error.what(), entry);
    layer.recordConfigError(SECTION_NETWORK, key, host, error.what());
    return false;
  }
}

// A token-authenticated destination needs its key: with a key the check refuses it could only
// run with the placeholder, which never connects, so it is left out and said to be. A missing
// key, or the placeholder itself, keeps the destination, unavailable until a key is set.
bool acceptableTokenKey(SettingsLayer& layer, const std::string& key, const std::string& placeholder,
                        const std::string& entry, const CheckContext& context, unsigned protocolCode) {
  // Protocol 3 is TLS_AUTH; for the others a bad key is no reason to lose the destination. A
  // strict layer also passes here, because walkDestinations puts the same key through
  // validateKeyWithDefault afterwards.
  if (protocolCode != 3 || layer.isStrict()) return true;
  const auto stored = layer.getOptionalString(SECTION_NETWORK, key);
  // The comparison is between stored texts, without decrypting: walkDestinations passes in the
  // same default text that it writes for a missing key.
  if (!stored || *stored == placeholder) return true;
  AuthKeyValidator validator(context.cipherKey, context.legacyDestinationKey, TEXT_TLS_AUTH_LEGACY_IV);
  validator.setValue(*stored);
  try {
    validator.validate();
    return true;
  } catch (const ValidationException& error) {
    layer.reportLeftOut(SECTION_NETWORK, key, *stored, error.what(), entry);
    layer.recordConfigError(SECTION_NETWORK, key, *stored, error.what());
    return false;
  }
}

// A port out of range, or of another registry type, leaves its destination out: the default
// port would be a guess, and on a machine with one agent it is the agent's own console. A
// missing port is the default, as for every key of the entry.
bool acceptablePort(SettingsLayer& layer, const std::string& key, const std::string& entry) {
  const auto value = layer.getOptionalString(SECTION_NETWORK, key);
  // Accepting a missing port is only half of the rule; the default is written later, in
  // walkDestinations, once the entry has passed its other checks.
  if (!value) return true;
  NumberValidator<> port(1, 65535);
  port.setValue(*value);
  try {
    // The form is asked for before the range, because the text alone may look like a good port
    // while the source holds it in another type. Throwing here sends both refusals through the one
    // handler below.
    if (layer.source() != nullptr && layer.source()->foreignForm(SECTION_NETWORK, key)) {
      throw ValidationException("Not a port number");
    }
    port.validate();
    return true;
  } catch (const ValidationException& error) {
    if (layer.isStrict()) throw;
    layer.reportLeftOut(SECTION_NETWORK, key, *value, error.what(), entry);
    layer.recordConfigError(SECTION_NETWORK, key, *value, error.what());
    return false;
  }
}

// A socket type that is no protocol code (a text such as "TCP", a number out of range, another
// registry type) leaves its destination out: the default, UDP, would send the records as
// datagrams to a collector that listens for a stream, and count them as sent. A missing socket
// type is the default, as for every key of the entry.
bool acceptableProtocol(SettingsLayer& layer, const std::string& key, const std::string& entry) {
  const auto value = layer.getOptionalString(SECTION_NETWORK, key);
  if (!value) return true;
  NumberValidator<> protocol(0, 3);
  protocol.setValue(*value);
  try {
    // The inner try adds the list of codes to whichever message arose, the foreign form's or the
    // range's. The outer one then treats it as the other checks do, so the exception of a strict
    // layer carries the list too.
    try {
      if (layer.source() != nullptr && layer.source()->foreignForm(SECTION_NETWORK, key)) {
        throw ValidationException("Not a socket type");
      }
      protocol.validate();
    } catch (const ValidationException& error) {
      throw ValidationException(std::string(error.what()) + " (the socket type is 0 UDP, 1 TCP, 2 TLS or 3 TLS_AUTH)");
    }
    return true;
  } catch (const ValidationException& error) {
    if (layer.isStrict()) throw;
    layer.reportLeftOut(SECTION_NETWORK, key, *value, error.what(), entry);
    layer.recordConfigError(SECTION_NETWORK, key, *value, error.what());
    return false;
  }
}

// The socket type of a destination whose socket type passed acceptableProtocol.
unsigned checkedProtocol(const SettingsLayer& layer, const std::string& key) {
  // A missing type counts as 0, UDP, the value walkDestinations writes for it later. The number
  // can be read without a further check only because acceptableProtocol has already held the text
  // to 0 to 3, so the two must be called in that order.
  return layer.getOptionalString(SECTION_NETWORK, key) ? layer.getDWORD(SECTION_NETWORK, key) : 0;
}

}  // namespace

void AgentSettingsSchemaValidator::walkDestinations(SettingsLayer& layer, const CheckContext& context) const {
  // The numbers are gathered before the loop starts, so the defaults written and the entries left
  // out during the walk do not disturb it.
  for (const unsigned n : layerFamilyIndexes(layer, KEY_DESTINATION, KEY_HOST)) {
    auto key = [n](const std::string& part) { return makeKeyName(KEY_DESTINATION, n, part); };
    const std::string entry = "destination " + std::to_string(n);
    // The five checks that can leave the entry out run before any default is written, so a refused
    // destination is not completed with defaults and none of its keys is accepted. The token check
    // stands last because it needs a socket type that has passed.
    if (!entryNamed(layer, key(KEY_HOST), entry)) continue;
    if (!acceptableHost(layer, key(KEY_HOST), layer.getString(SECTION_NETWORK, key(KEY_HOST)), entry)) continue;
    if (!acceptablePort(layer, key(KEY_PORT), entry)) continue;
    if (!acceptableProtocol(layer, key(KEY_SOCKET_TYPE), entry)) continue;
    if (!acceptableTokenKey(layer, key(KEY_TLS_AUTH_KEY), defaults_.tlsAuthKey, entry, context,
                            checkedProtocol(layer, key(KEY_SOCKET_TYPE)))) {
      continue;
    }

    NumberValidator<> port(1, 65535);
    // A port that is present has passed acceptablePort by now, so the default serves the missing
    // one. The same holds for the socket type below, with 0.
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_PORT), port, DEFAULT_DESTINATION_PORT);
    NumberValidator<> protocol(0, 3);
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_SOCKET_TYPE), protocol, "0");
    NonEmptyValidator delimiter;
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_DELIMITER), delimiter, TEXT_DEFAULT_DELIMITER);
    // A delimiter or format has not been checked before this point and does not cost the
    // destination: a format of 9, outside 0 to 7, is a matter for the default 0, not for leaving
    // the entry out.
    NumberValidator<> format(0, 7);
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_FORMAT), format, "0");
    // For UDP, TCP and TLS this is the first look at the key, since acceptableTokenKey passes them
    // unread. The default is the placeholder's stored form, which also fills in a missing key of a
    // TLS_AUTH destination.
    AuthKeyValidator authKey(context.cipherKey, context.legacyDestinationKey, TEXT_TLS_AUTH_LEGACY_IV);
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_TLS_AUTH_KEY), authKey, defaults_.tlsAuthKey);
    // Only an entry that got past every check above reaches this loop. A part added to the
    // destination family needs its name here as well as its check above.
    for (const auto& part : {KEY_HOST, KEY_SOCKET_TYPE, KEY_FORMAT, KEY_DELIMITER, KEY_PORT, KEY_TLS_AUTH_KEY}) {
      layer.acceptKey(SECTION_NETWORK, key(part));
    }
  }
}

void AgentSettingsSchemaValidator::walkFileOutputs(SettingsLayer& layer) const {
  for (const unsigned n : layerFamilyIndexes(layer, KEY_FILE_OUTPUT, KEY_FILE_NAME)) {
    auto key = [n](const std::string& part) { return makeKeyName(KEY_FILE_OUTPUT, n, part); };
    // The name is the one condition a file output has to meet; it has no host, port or key that
    // could leave it out.
    if (!entryNamed(layer, key(KEY_FILE_NAME), "file output " + std::to_string(n))) continue;
    NonEmptyValidator delimiter;
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_DELIMITER), delimiter, TEXT_DEFAULT_DELIMITER);
    // The same range and default as a destination's format, so the two must change together if a
    // format is added.
    NumberValidator<> format(0, 7);
    layer.validateKeyWithDefault(SECTION_NETWORK, key(KEY_FORMAT), format, "0");
    // As with destinations, the keys are accepted last, after the missing ones have been given
    // their defaults.
    for (const auto& part : {KEY_FILE_NAME, KEY_FORMAT, KEY_DELIMITER}) layer.acceptKey(SECTION_NETWORK, key(part));
  }
}

}  // namespace Velun
