/*
 * Turns rows of setting rules into registered defaults, value checks on a layer, and
 * documentation. Rows are built by chained calls; registerSettingRules then hands their defaults
 * and numeric marks to the schema, and applySettingRules later picks the rows of one phase and
 * layout and has each make a fresh validator for its value. A failing value is dropped, replaced
 * by a fallback, or left to the layer's validateKey, depending on the row. Defaults and checks are
 * independent: a row may have either one alone.
 */
#include "settings/validators/setting_rule.h"

#include <utility>

#include "settings/validators/empty_validator.h"
#include "settings/validators/number_validator.h"
#include "settings/store/settings_layer.h"
#include "settings/validators/settings_schema_validator.h"
#include "settings/store/settings_tree.h"
#include "settings/validators/tokens_validator.h"

namespace Velun {

// ---- Checks ----------------------------------------------------------------------------------

SettingCheck::SettingCheck(std::string description, Factory factory, bool numeric)
    : description_(std::move(description)), factory_(std::move(factory)), numeric_(numeric) {}

SettingCheck SettingCheck::any() { return of<NoValidator>("any text"); }

// The numeric flag makes registerSettingRules mark the key as numeric even when its row has no
// number default.
SettingCheck SettingCheck::onOff() {
  return SettingCheck("0 or 1", [](const CheckContext&) { return std::make_unique<OnOffValidator>(); }, true);
}

SettingCheck SettingCheck::number() {
  return SettingCheck("a number", [](const CheckContext&) { return std::make_unique<NumberValidator<>>(); }, true);
}

SettingCheck SettingCheck::range(std::uint32_t minimum, std::uint32_t maximum) {
  return SettingCheck(
      "a number " + std::to_string(minimum) + " to " + std::to_string(maximum),
      [minimum, maximum](const CheckContext&) { return std::make_unique<NumberValidator<>>(minimum, maximum); }, true);
}

SettingCheck SettingCheck::nonEmpty() { return of<NonEmptyValidator>("not empty"); }

// The description is built before the tokens are moved into the factory, since the vector is empty
// afterwards. Tokens a and b read as: one of "a" "b". Each validator gets its own copy of the
// list, so the factory can run repeatedly.
SettingCheck SettingCheck::tokens(std::vector<std::string> tokens) {
  std::string description = "one of";
  for (const auto& token : tokens) description += " \"" + token + "\"";
  return SettingCheck(std::move(description),
                      [tokens = std::move(tokens)](const CheckContext&) { return std::make_unique<TokensValidator>(tokens); });
}

std::unique_ptr<Validatable> SettingCheck::make(const CheckContext& context) const {
  // A default-constructed check has no factory, and calling an empty std::function would throw
  // std::bad_function_call.
  if (!factory_) return std::make_unique<NoValidator>();
  return factory_(context);
}

// ---- Rows ------------------------------------------------------------------------------------

SettingRule::SettingRule(std::string section, std::string key, std::string documentation)
    : section(std::move(section)), key(std::move(key)), documentation(std::move(documentation)) {}

// The three byDefault overloads fill separate fields and clear none of the others. If a row has
// several, number wins over text and text over computed, both in registration and in defaultText.
SettingRule& SettingRule::byDefault(std::uint32_t number) {
  numberDefault = number;
  return *this;
}

SettingRule& SettingRule::byDefault(std::string text) {
  textDefault = std::move(text);
  return *this;
}

SettingRule& SettingRule::byDefault(ComputedDefault computed) {
  computedDefault = computed;
  return *this;
}

// Sets the phase as well, so a second call without a phase argument moves the row back to EARLY.
SettingRule& SettingRule::checked(SettingCheck newCheck, CheckPhase newPhase) {
  check = std::move(newCheck);
  phase = newPhase;
  return *this;
}

SettingRule& SettingRule::orElse(std::string text) {
  fallback = std::move(text);
  return *this;
}

SettingRule& SettingRule::only(Layouts newLayouts) {
  layouts = newLayouts;
  return *this;
}

SettingRule& SettingRule::when(std::function<bool(const SettingsLayer&)> newCondition) {
  condition = std::move(newCondition);
  return *this;
}

SettingRule& SettingRule::dropInvalid() {
  dropsInvalid = true;
  return *this;
}

bool SettingRule::appliesTo(std::uint32_t schema) const {
  // An unknown schema runs no checks, not even those of rows for all layouts; a number such as
  // 4500 would match only the ALL rows.
  if (schema == SCHEMA_UNKNOWN) return false;
  switch (layouts) {
    case Layouts::ALL: return true;
    case Layouts::CURRENT: return schema == SCHEMA_CURRENT;
    case Layouts::LEGACY: return schema == SCHEMA_LEGACY;
  }
  return false;
}

std::string SettingRule::defaultText() const {
  if (numberDefault) return std::to_string(*numberDefault);
  // A tab would be invisible in the printed table, so it is spelled TAB; other texts are quoted,
  // which makes an empty default show as two quotes.
  if (textDefault) return *textDefault == "\t" ? std::string("TAB") : "\"" + *textDefault + "\"";
  if (computedDefault) {
    switch (*computedDefault) {
      case ComputedDefault::AGENT_KEY: return "a random key";
      case ComputedDefault::HOST_IP: return "the first static address, else the first address";
      case ComputedDefault::HOST_GUID: return "the adapter of that address";
      case ComputedDefault::EXECUTABLE_DIRECTORY: return "the program's directory";
      case ComputedDefault::UPGRADE_PATH: return "a new folder in the temporary directory";
      case ComputedDefault::DEBUG_LOG_PATH: return "%SystemRoot%\\Logs\\";
      case ComputedDefault::CONSOLE_AUTH_KEY: return "not set";
    }
  }
  return "none";
}

// ---- Registration and checks -----------------------------------------------------------------

void registerSettingRules(SettingsSchemaValidator& schema, const SettingRules& rules,
                          const std::function<std::string(ComputedDefault)>& resolve) {
  for (const auto& rule : rules) {
    if (rule.numberDefault) {
      schema.setDefault(rule.section, rule.key, *rule.numberDefault);
    } else if (rule.textDefault) {
      schema.setDefault(rule.section, rule.key, *rule.textDefault);
    } else if (rule.computedDefault) {
      schema.setDefault(rule.section, rule.key, resolve(*rule.computedDefault));
    }
    // Also covers numeric settings whose default is text, computed or absent; the number overload
    // of setDefault has marked the others already.
    if (rule.check.isNumeric()) schema.addNumericKey(rule.section, rule.key);
  }
}

namespace {

// A value that has no default to fall back on leaves the layer when it fails.
void checkOrDrop(const SettingRule& rule, SettingsLayer& layer, Validatable& validator) {
  const auto value = layer.getOptionalString(rule.section, rule.key);
  if (!value) return;
  try {
    // The validator judges the value it was last given, and the key is accepted only if validate
    // does not throw.
    validator.setValue(*value);
    validator.validate();
    layer.acceptKey(rule.section, rule.key);
  } catch (const ValidationException& error) {
    layer.reportDropped(rule.section, rule.key, *value, error.what());
    layer.recordConfigError(rule.section, rule.key, *value, error.what());
    layer.dropRefusedKey(rule.section, rule.key);
  }
}

}  // namespace

void applySettingRule(const SettingRule& rule, SettingsLayer& layer, const CheckContext& context) {
  if (rule.condition && !rule.condition(layer)) return;
  const auto validator = rule.check.make(context);
  // Dropping takes precedence: a row with both dropInvalid and orElse does not get its fallback
  // text here.
  if (rule.dropsInvalid) {
    checkOrDrop(rule, layer, *validator);
  } else if (rule.fallback) {
    layer.validateKeyWithDefault(rule.section, rule.key, *validator, *rule.fallback);
  } else {
    layer.validateKey(rule.section, rule.key, *validator);
  }
}

void applySettingRules(const SettingRules& rules, CheckPhase phase, std::uint32_t schema, SettingsLayer& layer,
                       const CheckContext& context) {
  for (const auto& rule : rules) {
    // Rows without a check only supply a default and are skipped, so this function does not accept
    // their keys.
    if (rule.phase == phase && rule.check && rule.appliesTo(schema)) applySettingRule(rule, layer, context);
  }
}

const SettingRule* findSettingRule(const SettingRules& rules, const std::string& section, const std::string& key,
                                   std::uint32_t schema) {
  // The first matching row wins, and neither phase nor condition is considered. The returned
  // pointer refers into rules and is valid only while that vector is not changed.
  for (const auto& rule : rules) {
    if (rule.section == section && rule.key == key && rule.check && rule.appliesTo(schema)) return &rule;
  }
  return nullptr;
}

std::string describeSettingRules(const SettingRules& rules) {
  std::string text = "| setting | default | check | layouts | meaning |\n|---|---|---|---|---|\n";
  for (const auto& rule : rules) {
    const char* layouts = rule.layouts == Layouts::ALL ? "all" : rule.layouts == Layouts::CURRENT ? "5000" : "4000";
    text += "| " + makeSettingsPath(rule.section, rule.key) + " | " + rule.defaultText() + " | " +
            (rule.check ? rule.check.description() : std::string("-")) +
            (rule.fallback ? ", else " + (*rule.fallback == "\t" ? std::string("TAB") : "\"" + *rule.fallback + "\"")
                           : std::string()) +
            " | " + layouts + " | " + rule.documentation + " |\n";
  }
  return text;
}

}  // namespace Velun
