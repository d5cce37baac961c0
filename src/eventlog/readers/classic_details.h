// Filling the raw record of one classic event-log record: source and computer names, the
// account of its SID, type texts, the creation time text, the expanded message (one line, the
// delimiter kept out), the data dump and the category text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "eventlog/objectives/msg_cache.h"
#include "eventlog/readers/classic_record.h"

namespace Velun {

// The account of a SID, looked up once per SID: records of one account follow each other by the
// thousand, and a look-up costs far more than the record's other work.
class AccountNameCache {
 public:
  struct Account {
    bool found = false;
    std::string name;          // the account name alone
    std::string domain;
    std::uint32_t sidType = 0;  // SID_NAME_USE
  };

  // The account of the SID bytes (which the caller has checked to be a valid SID).
  const Account& lookup(std::string_view sid);
  std::size_t size() const { return accounts_.size(); }

 private:
  // Bounded: a log full of distinct SIDs starts the cache afresh rather than growing it.
  static constexpr std::size_t kLimit = 4096;
  std::unordered_map<std::string, Account> accounts_;
};

// What the settings say about building a classic message, read once per pass.
struct ClassicMessageOptions {
  bool useUTC = false;
  char delimiter = '\t';  // Config.Delimiter's first character
  bool clearTabs = false;  // Config.ClearTabs == 1
};

// Event-type bit of the record's EventType; unknown types count as information.
std::int32_t classicEventTypeBit(std::uint16_t eventType);

// The account name of the record's SID into `user`; true when it was found.
bool GetEventUserName(const ClassicRecord& record, std::string& user, std::uint32_t& sidType, AccountNameCache& cache);

// The hex dump of the record's data into `out` (at most kClassicMessageLimit bytes): rows of
// eight bytes, "0008: 41 42 ... " and the printable characters; true when there was data.
bool GetDataString(const ClassicRecord& record, std::string& out);

// The message as the event carries it: a run of separators (the delimiter, and tabs when they
// are cleared) becomes one blank, each CR and LF one blank. `lineEnds`, when given, receives the
// places of the blanks that were CR or LF: the message's details (account, process) are read
// from the text with its lines, which the one-line message no longer shows.
std::string classicMessageLine(std::string_view text, const ClassicMessageOptions& options,
                               std::vector<std::uint32_t>* lineEnds = nullptr);

// Fills every field of the raw record but the log name, event ID and criticality (set by the
// read loop and the match); empty texts get their defaults ("Unknown", "Unknown User", "N/A").
// `lineEnds` receives where the message's line ends were (see classicMessageLine).
void DetailRecord(_msgcache& raw, const ClassicRecord& record, std::string_view logName,
                  const ClassicMessageOptions& options, AccountNameCache& accounts,
                  std::vector<std::uint32_t>* lineEnds = nullptr);

}  // namespace Velun
