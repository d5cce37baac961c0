/*
 * Turns one classic event-log record into the fixed-size text fields of a `_msgcache`.
 * `DetailRecord` drives the work: it fills the source, computer, user, type and time fields, then
 * the message, data dump and category, and last puts default words into fields still empty. The
 * user step goes through `GetEventUserName`, which checks the SID before `AccountNameCache` looks
 * up its account. That cache is the state carried from one record to the next, so a caller gains
 * from passing the same one each time. Message text passes through `classicMessageLine` on its way
 * to the buffer.
 */
#include "eventlog/readers/classic_details.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include "eventlog/readers/classic_messages.h"
#include "platform/common/text_conversion.h"
#include "base/logging.h"
#include "service/console_mode.h"
#include "win/security.h"

namespace Velun {
namespace {

constexpr const char* kDetailsChannel = "Main";
// Upper bound in bytes, tested against both the length the header states and the size of the SID
// bytes the record hands over.
constexpr std::uint32_t kDetailsSidLimit = 8192;

template <std::size_t N>
void detailsCopy(char (&to)[N], std::string_view text) {
  // A string_view need not end in a NUL, so a terminated copy is made for `c_str()`. As only a
  // pointer is passed on, text behind an embedded NUL is not carried over.
  const std::string copy(text);
  copyFixedText(to, N, copy.c_str());
}

template <std::size_t N>
bool detailsEmpty(const char (&text)[N]) {
  return text[0] == '\0';
}

// "Fri Jan 05 13:45:12 2024"; empty when the record lacks a time.
std::string detailsTimeText(const win::EVENTLOGRECORD& header, bool useUTC) {
  // Either stamp being zero gives an empty text, which `DetailRecord` later shows as "Unknown".
  // Only TimeGenerated is formatted.
  if (header.TimeGenerated == 0 || header.TimeWritten == 0) return {};
  std::time_t seconds = header.TimeGenerated;
  std::tm tm{};
  const bool converted = useUTC ? gmtime_r(&seconds, &tm) != nullptr : localtime_r(&seconds, &tm) != nullptr;
  if (!converted) {
    // A stamp that cannot be converted is replaced by the current time.
    seconds = std::time(nullptr);
    if (useUTC) {
      gmtime_r(&seconds, &tm);
    } else {
      localtime_r(&seconds, &tm);
    }
  }
  // With C-locale names the text is 24 characters plus the NUL, so it fits in 26 bytes.
  char text[26] = {};
  std::strftime(text, sizeof text, "%a %b %d %H:%M:%S %Y", &tm);
  return text;
}

}  // namespace

// The returned reference points into the map. It outlives later insertions, but not the `clear()`
// that a miss on a full cache causes, so copy what you need before the next lookup.
const AccountNameCache::Account& AccountNameCache::lookup(std::string_view sid) {
  const std::string key(sid);
  if (const auto it = accounts_.find(key); it != accounts_.end()) return it->second;
  // Clearing comes before the insertion, so the map never holds more than `kLimit` entries.
  if (accounts_.size() >= kLimit) accounts_.clear();
  Account account;
  char name[256] = {};
  char domain[256] = {};
  win::DWORD nameSize = sizeof name;
  win::DWORD domainSize = sizeof domain;
  win::SID_NAME_USE use{};
  // A failed lookup is stored as well, with `found` false, so an unresolvable SID is not asked for
  // again until the cache is cleared.
  if (win::LookupAccountSidA(nullptr, const_cast<char*>(key.data()), name, &nameSize, domain, &domainSize, &use)) {
    account.found = true;
    account.name.assign(name, std::min<std::size_t>(nameSize, 255));
    account.name.resize(account.name.find('\0') == std::string::npos ? account.name.size() : account.name.find('\0'));
    account.domain.assign(domain, std::min<std::size_t>(domainSize, 255));
    // `find` returns npos, the largest size_t, when there is no NUL; `min` then keeps the full
    // size.
    account.domain.resize(std::min(account.domain.size(), account.domain.find('\0')));
    account.sidType = static_cast<std::uint32_t>(use);
  }
  return accounts_.emplace(key, std::move(account)).first->second;
}

std::int32_t classicEventTypeBit(std::uint16_t eventType) {
  switch (eventType) {
    case win::EVENTLOG_SUCCESS: return EVENT_TYPE_INFORMATION;
    case win::EVENTLOG_ERROR_TYPE: return EVENT_TYPE_ERROR;
    case win::EVENTLOG_WARNING_TYPE: return EVENT_TYPE_WARNING;
    case win::EVENTLOG_INFORMATION_TYPE: return EVENT_TYPE_INFORMATION;
    case win::EVENTLOG_AUDIT_SUCCESS: return EVENT_TYPE_SUCCESS_AUDIT;
    case win::EVENTLOG_AUDIT_FAILURE: return EVENT_TYPE_FAILURE_AUDIT;
    default:
      VELUN_LOG(kDetailsChannel, debug) << "pELR->EventType looks to be corrupted. Set to TYPE_INFO";
      return EVENT_TYPE_INFORMATION;
  }
}

// On failure `user` is empty but `sidType` keeps the caller's value, so read `sidType` only after
// a true result.
bool GetEventUserName(const ClassicRecord& record, std::string& user, std::uint32_t& sidType, AccountNameCache& cache) {
  user.clear();
  const auto& header = record.header();
  if (header.UserSidOffset == 0) {
    VELUN_LOG(kDetailsChannel, trace) << "GetEventUserName: UserSidOffset is Null";
    return false;
  }
  if (isConsoleMode()) VELUN_LOG(kDetailsChannel, debug) << "GetEventUserName: pUserSID length is " << header.UserSidLength;
  if (header.UserSidLength == 0) {
    VELUN_LOG(kDetailsChannel, trace) << "GetEventUserName: UserSidLength is Null";
    return false;
  }
  if (header.UserSidLength > kDetailsSidLimit) {
    VELUN_LOG(kDetailsChannel, trace) << "GetEventUserName: UserSidLength is > 8k. This event looks corrupt to me.";
    return false;
  }
  // A nonzero length in the header does not prove that the bytes are there, so the size of the
  // returned bytes is checked separately.
  const auto sid = record.sid();
  if (sid.empty() || sid.size() > kDetailsSidLimit) return false;
  // The SID must hold the sub-authorities it counts before anything reads them.
  if (sid.size() < 8 || sid.size() < 8 + 4 * static_cast<std::size_t>(sid[1])) return false;
  // The copy gives `IsValidSid` a mutable buffer and then serves as the cache key. The size check
  // before it needs 8 bytes plus 4 per sub-authority: a count of 5 needs at least 28.
  std::string bytes(reinterpret_cast<const char*>(sid.data()), sid.size());
  if (!win::IsValidSid(bytes.data())) {
    VELUN_LOG(kDetailsChannel, error) << "GetEventUserName: IsValidSid returned FALSE! Not much I can do with an invalid SID";
    return false;
  }
  const auto& account = cache.lookup(bytes);
  if (!account.found) return false;
  user = account.name;
  sidType = account.sidType;
  return true;
}

bool GetDataString(const ClassicRecord& record, std::string& out) {
  out.clear();
  const auto data = record.data();
  if (data.empty()) return false;
  // Whole rows only: a dump cut by the field's size ends after its last complete row.
  std::string line;
  char piece[24];
  // A full row takes 42 bytes: 6 for the offset, 24 for the hex, 2 blanks, 8 characters and CR LF.
  // A short last row is not padded, so its characters start further left.
  for (std::size_t row = 0; row < data.size(); row += 8) {
    const std::size_t end = std::min(row + 8, data.size());
    line.clear();
    std::snprintf(piece, sizeof piece, "%.4zx: ", row);
    line += piece;
    for (std::size_t i = row; i < end; ++i) {
      std::snprintf(piece, sizeof piece, "%.2x ", static_cast<unsigned>(data[i]));
      line += piece;
    }
    line += "  ";
    for (std::size_t i = row; i < end; ++i) {
      const auto c = static_cast<unsigned char>(data[i]);
      // The 0x80 test keeps the column ASCII whatever the locale. NUL, CR and LF also become dots,
      // so data bytes can neither end the text early nor break a row.
      line += c < 0x80 && std::isprint(c) ? static_cast<char>(c) : '.';
    }
    line += "\r\n";
    // Tested before appending, so a row that would pass the limit is left out whole; the result is
    // still true.
    if (out.size() + line.size() > kClassicMessageLimit) break;
    out += line;
  }
  return true;
}

// With delimiter ';', "a;;b\r\nc" becomes "a b  c" and `lineEnds` receives 3 and 4.
std::string classicMessageLine(std::string_view text, const ClassicMessageOptions& options,
                               std::vector<std::uint32_t>* lineEnds) {
  std::string line;
  line.reserve(text.size());
  if (lineEnds != nullptr) lineEnds->clear();
  bool inSeparators = false;
  for (const char c : text.substr(0, std::min<std::size_t>(text.size(), _msgcache::MESSAGE_SIZE))) {
    if (line.size() >= kClassicMessageLimit) break;
    // Separators are tested before line ends, so a delimiter that is itself CR or LF is collapsed
    // and leaves no entry in `lineEnds`.
    const bool separator = c == options.delimiter || (c == '\t' && options.clearTabs);
    if (separator) {
      if (!inSeparators) line += ' ';
      inSeparators = true;
      continue;
    }
    // Any other character, CR and LF included, ends the run, so separators on both sides of a line
    // end each get their own blank.
    inSeparators = false;
    if (c == '\r' || c == '\n') {
      // The size before the append is the index of the blank about to be added, so the places
      // refer to the returned line and not to the input text.
      if (lineEnds != nullptr) lineEnds->push_back(static_cast<std::uint32_t>(line.size()));
      line += ' ';
    } else {
      line += c;
    }
  }
  return line;
}

void DetailRecord(_msgcache& raw, const ClassicRecord& record, std::string_view logName,
                  const ClassicMessageOptions& options, AccountNameCache& accounts,
                  std::vector<std::uint32_t>* lineEnds) {
  const auto& header = record.header();
  // The record's progress lines are for a console or a timed debug log only.
  const bool verbose = isConsoleMode();
  detailsCopy(raw.sourceName, record.sourceName());
  if (verbose) VELUN_LOG(kDetailsChannel, debug) << "SourceName is " << raw.sourceName;
  const std::u16string computer = toWide(record.computerName());
  // At most 99 UTF-16 units are copied, leaving index 99 for the terminator.
  const std::size_t computerLength = std::min<std::size_t>(computer.size(), 99);
  std::copy_n(computer.begin(), computerLength, raw.computerName);
  raw.computerName[computerLength] = u'\0';
  if (verbose) VELUN_LOG(kDetailsChannel, trace) << "Received event from computer " << record.computerName();

  raw.userName[0] = '\0';
  raw.sidTypeText[0] = '\0';
  // A length of zero, or of 8192 and above, skips the lookup; both account fields stay empty and
  // get their defaults at the end.
  if (header.UserSidLength > 0 && header.UserSidLength < kDetailsSidLimit) {
    if (verbose) {
      VELUN_LOG(kDetailsChannel, trace) << "UserSidLength is > 0 and less than 8k..";
      VELUN_LOG(kDetailsChannel, trace) << "Getting event user name";
    }
    std::string user;
    std::uint32_t sidType = 1;
    const bool found = GetEventUserName(record, user, sidType, accounts);
    if (verbose) VELUN_LOG(kDetailsChannel, trace) << "User name grabbed. Getting Sid type";
    if (found) {
      detailsCopy(raw.userName, user);
      // Type 0 leaves the text empty, so it ends up as "N/A".
      if (sidType != 0) GetSIDTypeName(sidType, raw.sidTypeText);
    }
    if (verbose) VELUN_LOG(kDetailsChannel, trace) << "Grabbed Sidtype";
  } else {
    VELUN_LOG(kDetailsChannel, trace) << "UserSidLength problem. Event is corrupt - size is " << header.UserSidLength
                                      << " !!!!!!!!!!!!!!!!!!!!!!!!!! Consider dumping this event.";
  }
  if (verbose) VELUN_LOG(kDetailsChannel, trace) << "Getting Event Log Type";
  GetEventTypeName(raw.eventTypeText, header.EventType);
  if (verbose) VELUN_LOG(kDetailsChannel, trace) << "Ok, checking times";
  detailsCopy(raw.timeText, detailsTimeText(header, options.useUTC));
  if (verbose && raw.timeText[0] != '\0') VELUN_LOG(kDetailsChannel, trace) << "Date and Time grabbed: " << raw.timeText;

  std::string message;
  try {
    ExpandStrings(record, logName, message);
  } catch (const std::exception&) {
    VELUN_LOG(kDetailsChannel, error) << "CRASH: ExpandStrings Failure Caught";
    // `assign` drops whatever the failed expansion had already written and uses the record's own
    // strings, cut to the limit.
    message.assign(record.stringsArea().substr(0, kClassicMessageLimit));
  }
  if (verbose) VELUN_LOG(kDetailsChannel, trace) << "Strings Expanded";
  std::string data;
  try {
    GetDataString(record, data);
  } catch (const std::exception&) {
    VELUN_LOG(kDetailsChannel, error) << "CRASH: GetDataString Failure Caught";
    // "N/A" marks a failed dump only. A record without data leaves this field empty, as no default
    // is set for it below.
    data = "N/A";
  }
  detailsCopy(raw.dataString, data);
  if (verbose) VELUN_LOG(kDetailsChannel, trace) << "DataStrings Grabbed";
  std::string category;
  try {
    GetCategoryString(record, logName, record.sourceName(), category);
  } catch (const std::exception&) {
    VELUN_LOG(kDetailsChannel, error) << "CRASH: GetCategoryString Failure Caught";
    category = "N/A";
  }
  detailsCopy(raw.categoryText, category);
  if (verbose) VELUN_LOG(kDetailsChannel, trace) << "Category String grabbed: " << raw.categoryText;

  // The pointer and size must be set before the copy, since both the copy and the later "Unknown"
  // default write through `raw.message`.
  raw.message = raw.messageBuffer;
  raw.messageSize = _msgcache::MESSAGE_SIZE;
  if (verbose && !message.empty()) VELUN_LOG(kDetailsChannel, trace) << "Expanding Strings...";
  copyFixedText(raw.message, raw.messageSize, classicMessageLine(message, options, lineEnds).c_str());

  // Defaults come last because an empty field is the sign that its step found nothing. `strcpy`
  // checks no bounds, so each of these fields must hold at least 8 bytes.
  for (char* text : {raw.timeText, raw.sourceName, raw.eventTypeText, raw.categoryText}) {
    if (text[0] == '\0') std::strcpy(text, "Unknown");
  }
  if (raw.message[0] == '\0') std::strcpy(raw.message, "Unknown");
  // Eight units are the seven letters and the terminator.
  if (raw.computerName[0] == u'\0') std::copy_n(u"Unknown", 8, raw.computerName);
  if (detailsEmpty(raw.userName)) std::strcpy(raw.userName, "Unknown User");
  if (detailsEmpty(raw.sidTypeText)) std::strcpy(raw.sidTypeText, "N/A");
}

}  // namespace Velun
