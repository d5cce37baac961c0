// One configured integrity scan: what to scan, when (a schedule), how its changes are rated (one
// criticality per output family), which digest it names, and its identity as an entry of the
// module's list. Stored in the settings as one text of keyed fields:
//   file:     type=0,alg=1,criticality=<ten numbers>,schedule=<schedule>,dirfilter="..",
//             filefilter="..",exclusions="..",features=<n>,state=<n>,uuid=<uuid>
//   registry: type=1,alg=1,criticality=..,schedule=..,regrootkey="..",pathfilter="..",
//             inclusions="..",exclusions="..",features=<n>,state=<n>,uuid=<uuid>
// An older form with a single criticality number is still read and written back in the current
// form.
//
// The uuid names the directive's baseline database file, so only a canonical GUID text (8-4-4-4-12
// hexadecimal digits) is accepted as one.
//
// A listed directive is never edited in place: pages change a clone and put it back by uuid.
// Only the state changes in place, under the configuration's lock.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "filewalk/agent_entity.h"

namespace Velun {
class basic_schedule;
}

namespace FIM {

class ScanDirective : public Velun::AgentEntity {
 public:
  enum Algorithm : std::int32_t { SHA256 = 0, SHA512 = 1 };
  enum Type : std::int32_t { FILE_SCAN = 0, REGISTRY_SCAN = 1 };
  // The product's own scale, three syslog values, CEF, LEEF.
  using Criticality = std::array<std::uint32_t, 6>;
  static constexpr std::uint64_t MAX_SCANS = 50;

  ~ScanDirective() override;

  // The settings text of the directive.
  virtual std::string describe() const = 0;
  // Fills the directive from a settings text; false when the text is no valid directive of this
  // kind (what was set before the failure stays set: the caller discards the object).
  virtual bool parse(const std::string& text, const std::string& syslogDefault) = 0;
  // Returns when the text is a valid directive of this kind; Velun::ValidationException otherwise.
  virtual void check(const std::string& text) const = 0;
  // A copy in state 2 that shares the schedule.
  virtual std::shared_ptr<ScanDirective> clone() const = 0;
  // Why the last parse refused its text, in the words of the check that refused it ("the
  // schedule CRON(61 * * * *) is not valid: Value out of range"); empty after a parse that took it.
  const std::string& getRefusal() const { return refusal_; }

  // The type number written in a text; Velun::ValidationException when there is none.
  static std::int32_t typeOf(const std::string& text);
  // "SHA256", "SHA512" or "Unknown".
  static std::string algorithmName(std::int32_t algorithm);
  // Whether the text is a canonical GUID (36 characters, no braces).
  static bool isGuid(const std::string& text);

  std::int32_t getType() const { return type_; }
  std::int32_t getAlgorithm() const { return algorithm_; }
  std::shared_ptr<Velun::basic_schedule> getSchedule() const { return schedule_; }
  const Criticality& getCriticality() const { return criticality_; }
  std::string getExclusions() const { return exclusions_; }
  std::uint64_t getMaxScans() const { return MAX_SCANS; }

  void resetAlgorithm() { algorithm_ = SHA512; }
  void setSchedule(std::shared_ptr<Velun::basic_schedule> schedule) { schedule_ = std::move(schedule); }
  void setCriticality(const Criticality& criticality) { criticality_ = criticality; }

 protected:
  explicit ScanDirective(std::int32_t type);
  ScanDirective(const ScanDirective& other);
  ScanDirective& operator=(const ScanDirective& other) = default;

  // The groups of a whole match of the text with the pattern (index 0 the whole text);
  // Velun::ValidationException "No match to re: <pattern>" or the kind's too-few message.
  static std::vector<std::string> matchFields(const std::string& text, const std::string& pattern,
                                              std::size_t fields, const char* tooFewMessage);
  // The checks every kind makes: the numbers convert, the type is this kind's, the uuid is a
  // GUID. Group indexes of the kind's features and uuid fields.
  void checkCommonFields(const std::vector<std::string>& groups, std::size_t featuresGroup,
                         std::size_t uuidGroup) const;
  // Schedule (may throw Velun::schedule_error), algorithm, criticality, state and uuid.
  void applyCommonFields(const std::vector<std::string>& groups, const std::string& syslogDefault,
                         std::size_t stateGroup, std::size_t uuidGroup);
  // "type=..,alg=..,criticality=..,schedule=..": the head every kind writes first.
  std::string describeHead() const;
  // ",state=..,uuid=..": the tail every kind writes last.
  std::string describeTail() const;
  static std::uint32_t toUnsigned(const std::string& text);
  // parse's record of why an attempt failed: the first attempt's reason (the current form), unless
  // the text did not have that form at all; clearRefusal before the first attempt.
  void clearRefusal() { refusal_.clear(); }
  void noteRefusal(const std::string& reason);

  std::string exclusions_;

 private:
  std::int32_t type_;
  std::int32_t algorithm_ = SHA512;
  std::shared_ptr<Velun::basic_schedule> schedule_;
  Criticality criticality_{0, 4, 4, 4, 0, 1};
  std::string refusal_;
};

using ScanDirectives = std::vector<std::shared_ptr<ScanDirective>>;

}  // namespace FIM
