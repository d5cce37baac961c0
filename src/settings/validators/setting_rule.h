// The settings a component reads are declared once, as rows of a table: section, key, default,
// the check its value must pass, the layouts the check applies to and a line of documentation.
// The schema registers the defaults and runs the checks from the table, the console forms take
// their validators from it, and the settings reference is printed from it, so no rule is written
// twice.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace Velun {

class SettingsLayer;
class SettingsSchemaValidator;
class Validatable;

// What a check may depend on besides the value: the layer it runs on (none for a form) and the
// key material that layer's secrets are stored under.
struct CheckContext {
  const SettingsLayer* layer = nullptr;
  std::string cipherKey;
  std::string legacyConsoleKey;
  std::string legacyDestinationKey;
};

// One check: a validator factory with the words that document it.
class SettingCheck {
 public:
  using Factory = std::function<std::unique_ptr<Validatable>(const CheckContext&)>;

  SettingCheck() = default;
  SettingCheck(std::string description, Factory factory, bool numeric = false);

  static SettingCheck any();
  static SettingCheck onOff();
  static SettingCheck number();
  static SettingCheck range(std::uint32_t minimum, std::uint32_t maximum);
  static SettingCheck nonEmpty();
  static SettingCheck tokens(std::vector<std::string> tokens);
  // A validator made by its default constructor.
  template <typename V>
  static SettingCheck of(std::string description) {
    return SettingCheck(std::move(description), [](const CheckContext&) { return std::make_unique<V>(); });
  }

  explicit operator bool() const { return static_cast<bool>(factory_); }
  const std::string& description() const { return description_; }
  // Whether the value is a number (the registry stores it as one).
  bool isNumeric() const { return numeric_; }
  std::unique_ptr<Validatable> make(const CheckContext& context) const;

 private:
  std::string description_;
  Factory factory_;
  bool numeric_ = false;
};

// The layouts a row's check applies to: every one the schema knows, the current one (5000) or
// the older single-destination one (4000).
enum class Layouts : std::uint8_t { ALL, CURRENT, LEGACY };

// When a row's check runs within one layer's checks; the schema runs the phases in this order,
// with its own steps between them.
enum class CheckPhase : std::uint8_t { EARLY, BEFORE_OUTPUTS, AFTER_OUTPUTS, LATE };

// Defaults that the schema computes when it is built.
enum class ComputedDefault : std::uint8_t {
  AGENT_KEY,
  HOST_IP,
  HOST_GUID,
  EXECUTABLE_DIRECTORY,
  UPGRADE_PATH,
  DEBUG_LOG_PATH,
  CONSOLE_AUTH_KEY,
};

inline constexpr std::uint32_t SCHEMA_UNKNOWN = 0;
inline constexpr std::uint32_t SCHEMA_LEGACY = 4000;
inline constexpr std::uint32_t SCHEMA_CURRENT = 5000;

struct SettingRule {
  SettingRule(std::string section, std::string key, std::string documentation);

  // Builders, for tables that read like the rules they state.
  SettingRule& byDefault(std::uint32_t number);
  SettingRule& byDefault(std::string text);
  SettingRule& byDefault(ComputedDefault computed);
  SettingRule& checked(SettingCheck check, CheckPhase phase = CheckPhase::EARLY);
  // A missing or failing value takes this text (a writable source then supplies it).
  SettingRule& orElse(std::string text);
  SettingRule& only(Layouts layouts);
  // The check runs only when the layer passes this test.
  SettingRule& when(std::function<bool(const SettingsLayer&)> condition);
  // A failing value is removed from the layer rather than replaced (keys without a default).
  SettingRule& dropInvalid();

  bool appliesTo(std::uint32_t schema) const;
  // The default as documentation shows it.
  std::string defaultText() const;

  std::string section;
  std::string key;
  std::string documentation;
  std::optional<std::uint32_t> numberDefault;
  std::optional<std::string> textDefault;
  std::optional<ComputedDefault> computedDefault;
  SettingCheck check;
  CheckPhase phase = CheckPhase::EARLY;
  Layouts layouts = Layouts::ALL;
  std::optional<std::string> fallback;
  std::function<bool(const SettingsLayer&)> condition;
  bool dropsInvalid = false;
};

using SettingRules = std::vector<SettingRule>;

// Puts every default of the rows into the store's defaults tree, in row order, and marks the
// numeric keys; computed defaults come from the resolver.
void registerSettingRules(SettingsSchemaValidator& schema, const SettingRules& rules,
                          const std::function<std::string(ComputedDefault)>& resolve);

// Runs the checks of the rows of one phase that apply to the schema, in row order.
void applySettingRules(const SettingRules& rules, CheckPhase phase, std::uint32_t schema, SettingsLayer& layer,
                       const CheckContext& context);
void applySettingRule(const SettingRule& rule, SettingsLayer& layer, const CheckContext& context);

// The row that checks section.key in the given layout, or none.
const SettingRule* findSettingRule(const SettingRules& rules, const std::string& section, const std::string& key,
                                   std::uint32_t schema = SCHEMA_CURRENT);

// The rows as a Markdown table: key, default, check, layouts and meaning.
std::string describeSettingRules(const SettingRules& rules);

}  // namespace Velun
