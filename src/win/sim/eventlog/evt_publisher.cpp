// EvtOpenPublisherMetadata and EvtFormatMessage: the texts of a record from its publisher.
#include <algorithm>
#include <cstring>
#include <string>

#include "win/environment.h"
#include "win/error.h"
#include "win/evt.h"
#include "win/sim/host/call_failure.h"
#include "win/sim/eventlog/event_channels.h"
#include "win/sim/eventlog/evt_objects.h"
#include "win/sim/host/faults.h"
#include "win/sim/eventlog/message_format.h"
#include "win/sim/system/module_table.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

using sim::PublisherMetadata;

// Opens a publisher's metadata and formats the texts of its records into the caller's UTF-16
// buffer. EvtOpenPublisherMetadata prefers a manifest and falls back to the message files of an
// event source; which of the two was found decides where event and task texts are looked up.
// Event, task and parameter texts pass through publisherText, a cache in the metadata handle that
// textsMutex guards and a new table generation empties. handFormatted ends each successful lookup.
// A path that cannot be expanded into 1024 bytes is used as written.
std::string expandMessageFile(const std::string& path) {
  char buffer[1024];
  const DWORD n = ExpandEnvironmentStringsA(path.c_str(), buffer, sizeof(buffer));
  return n > 0 && n <= sizeof(buffer) ? std::string(buffer) : path;
}

// Drops empty parts, so "a.dll;;b.dll" gives two files. The order is kept because eventMessageText
// takes the first file that has the message.
std::vector<std::string> splitMessageFiles(const std::string& list) {
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start <= list.size()) {
    // For the last part find gives npos, which min turns into the list's size; start then becomes
    // size + 1 and ends the loop.
    const std::size_t end = std::min(list.find(';', start), list.size());
    if (end > start) files.push_back(expandMessageFile(list.substr(start, end - start)));
    start = end + 1;
  }
  return files;
}

// A text with the error its call must end with, as a message with an unresolved insert is handed
// over and still fails.
struct FormattedText {
  std::string text;
  DWORD error = ERROR_SUCCESS;  // ERROR_EVT_UNRESOLVED_VALUE_INSERT is given with its text
};

// Keys of the publisher's texts: an event's message by its qualifiers, version and id; a task
// name; a parameter string.
constexpr std::uint64_t kEventTextKey = std::uint64_t{1} << 62;
// The top two bits keep the kinds apart in one map: task 5 and parameter string 5 have different
// keys.
constexpr std::uint64_t kTaskTextKey = std::uint64_t{2} << 62;
constexpr std::uint64_t kParameterTextKey = std::uint64_t{3} << 62;

// The id takes bits 0 to 15, the qualifiers 16 to 31, and the version starts at bit 32. The added
// 0x100 tells version 0 from no version. Version 1, qualifiers 0xC000 and id 7 give 0x101C0000007
// below the kind bits.
std::uint64_t eventTextKey(const sim::EventRecord& r) {
  const std::uint64_t version = r.version ? (std::uint64_t{0x100} | *r.version) : 0;
  return kEventTextKey | version << 32 | std::uint64_t{r.qualifiers.value_or(0)} << 16 | r.eventId;
}

// The text under the key, read through `load` once while the host's message tables do not change.
template <typename Load>
std::shared_ptr<const sim::MessageTemplate> publisherText(PublisherMetadata& meta, std::uint64_t key, Load load) {
  const std::uint64_t generation = sim::messages::generation();
  {
    std::lock_guard lock(meta.textsMutex);
    if (meta.textsGeneration != generation) {
      // One generation stands for the whole cache, so any change of the tables drops all its
      // texts.
      meta.texts.clear();
      meta.textsGeneration = generation;
    }
    // A null entry is a hit as well, so a message known to be missing is not searched for again.
    if (const auto it = meta.texts.find(key); it != meta.texts.end()) return it->second;
  }
  // Read before the text, so that a change meanwhile empties the cache at the next call.
  std::shared_ptr<const sim::MessageTemplate> text = load();
  std::lock_guard lock(meta.textsMutex);
  // The lock is free while load runs. Another thread may have stored the same text, in which case
  // emplace keeps the first, or moved the cache to a newer generation, in which case this text is
  // returned but not stored.
  if (meta.textsGeneration == generation) meta.texts.emplace(key, text);
  return text;
}

// What a text that stands as it is is expanded with.
constexpr auto kNoInserts = [](unsigned, std::string_view, std::string&) { return false; };

// A text that stands as it is (a task's name, a parameter string), without its closing line break.
std::shared_ptr<const sim::MessageTemplate> plainTextOf(std::optional<std::string> text) {
  if (!text) return nullptr;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return std::make_shared<const sim::MessageTemplate>(*text, true, false);
}

// A value that refers to a parameter string ("%%1833") stands for that string of the publisher's
// parameter module, as Windows shows it in messages; other values stand for themselves.
void appendParameterStrings(PublisherMetadata& meta, const std::string& value, std::string& out) {
  // Without a parameter file or a "%%" the value is copied whole. The cheap search for a single
  // percent sign comes first and spares most plain values the second one.
  if (meta.parameterFile.empty() || std::memchr(value.data(), '%', value.size()) == nullptr ||
      value.find("%%") == std::string::npos) {
    out += value;
    return;
  }
  for (std::size_t i = 0; i < value.size(); ++i) {
    // A digit must follow the two percent signs; otherwise they are ordinary text.
    if (value.compare(i, 2, "%%") == 0 && i + 2 < value.size() && std::isdigit(static_cast<unsigned char>(value[i + 2]))) {
      std::size_t end = i + 2;
      DWORD id = 0;
      // The bound on id keeps it at 999999999 or less, well inside a DWORD. Digits left over are
      // copied as text.
      while (end < value.size() && std::isdigit(static_cast<unsigned char>(value[end])) && id < 100000000) {
        id = id * 10 + static_cast<DWORD>(value[end++] - '0');
      }
      const auto text = publisherText(meta, kParameterTextKey | id,
                                      [&] { return plainTextOf(sim::modules::messageAt(meta.parameterFile, id)); });
      if (text != nullptr) {
        text->expandWith(kNoInserts, out);
        // The loop's own step then lands behind the digits: for "%%1833" at 0, end is 6, i becomes
        // 5 and then 6.
        i = end - 1;
        continue;
      }
    }
    // Also reached when a reference has no text, which leaves it in the message as written.
    out += value[i];
  }
}

// The event's message with its values inserted, into `formatted` (whose room is kept from call
// to call); false when the publisher has none.
bool eventMessageText(PublisherMetadata& meta, const sim::EventRecord& r, FormattedText& formatted) {
  // Only the template is cached, without values, so records of the same event share it and differ
  // in the expansion below.
  const auto message = publisherText(meta, eventTextKey(r), [&]() -> std::shared_ptr<const sim::MessageTemplate> {
    std::optional<std::string> text;
    if (meta.manifest) {
      const auto* definition = sim::messages::findEvent(*meta.manifest, r.eventId, r.version);
      if (definition != nullptr) text = sim::modules::messageAt(meta.manifest->resourceFile, definition->message);
    } else {
      // The full message id is the number the program reported, such as 0xC0000007 for qualifiers
      // 0xC000 and id 7.
      const DWORD id = static_cast<DWORD>(r.qualifiers.value_or(0)) << 16 | r.eventId;
      for (const std::string& file : meta.eventFiles) {
        // The assignment is the test: the first file that has the message ends the search.
        if ((text = sim::modules::messageAt(file, id))) break;
      }
    }
    if (!text) return nullptr;
    return std::make_shared<const sim::MessageTemplate>(*text, false, false);
  });
  if (message == nullptr) return false;
  formatted.text.clear();
  // An estimate of 64 bytes for each value, which saves regrowth; longer values still fit.
  formatted.text.reserve(message->plainSize() + 64 * r.values.size());
  const bool resolved = message->expandWith(
      [&](unsigned n, std::string_view, std::string& out) {
        // Inserts count from 1, so insert 1 takes values[0]. A number with no value gives false,
        // which leaves the insert unresolved.
        if (n == 0 || n > r.values.size()) return false;
        appendParameterStrings(meta, r.values[n - 1].value, out);
        return true;
      },
      formatted.text);
  formatted.error = resolved ? ERROR_SUCCESS : ERROR_EVT_UNRESOLVED_VALUE_INSERT;
  return true;
}

// A manifest maps the task to a message id in its resource file. An event source uses the task
// itself as the id in its category file, where 0 stands for no category and is not looked up.
std::optional<FormattedText> taskNameText(PublisherMetadata& meta, const sim::EventRecord& r) {
  const std::uint16_t task = r.task.value_or(0);
  const auto name = publisherText(meta, kTaskTextKey | task, [&]() -> std::shared_ptr<const sim::MessageTemplate> {
    std::optional<std::string> text;
    if (meta.manifest) {
      const auto it = meta.manifest->tasks.find(task);
      if (it != meta.manifest->tasks.end()) text = sim::modules::messageAt(meta.manifest->resourceFile, it->second);
    } else if (task != 0 && !meta.categoryFile.empty()) {
      text = sim::modules::messageAt(meta.categoryFile, task);
    }
    return plainTextOf(std::move(text));
  });
  if (name == nullptr) return std::nullopt;
  FormattedText formatted;
  name->expandWith(kNoInserts, formatted.text);
  return formatted;
}

// The names Windows gives the standard levels, opcodes and keywords.
std::optional<FormattedText> levelNameText(const sim::EventRecord& r) {
  // A record without a level counts as 0 and reads "Information", as do the audit records of
  // reportClassicEvent.
  switch (r.level.value_or(0)) {
    case 0:
    case 4: return FormattedText{"Information"};
    case 1: return FormattedText{"Critical"};
    case 2: return FormattedText{"Error"};
    case 3: return FormattedText{"Warning"};
    case 5: return FormattedText{"Verbose"};
    default: return std::nullopt;
  }
}

// A missing opcode counts as 0. Opcodes above 2 have no name here, and EvtFormatMessage then fails
// with ERROR_EVT_MESSAGE_NOT_FOUND.
std::optional<FormattedText> opcodeNameText(const sim::EventRecord& r) {
  switch (r.opcode.value_or(0)) {
    case 0: return FormattedText{"Info"};
    case 1: return FormattedText{"Start"};
    case 2: return FormattedText{"Stop"};
    default: return std::nullopt;
  }
}

// The keywords' names, each followed by a NUL, as the list Windows gives (the call adds the
// final NUL).
std::optional<FormattedText> keywordNamesText(const sim::EventRecord& r) {
  const std::uint64_t keywords = r.keywords.value_or(0);
  std::string names;
  // The NUL is added as a character, since one inside the literal would be lost in the conversion
  // to std::string. A classic success audit gives "Audit Success", NUL, "Classic", NUL.
  if ((keywords & 0x0020000000000000ull) != 0) names += std::string("Audit Success") + '\0';
  if ((keywords & 0x0010000000000000ull) != 0) names += std::string("Audit Failure") + '\0';
  if ((keywords & 0x0080000000000000ull) != 0) names += std::string("Classic") + '\0';
  if (names.empty()) return std::nullopt;
  return FormattedText{names};
}

// Sizes count UTF-16 units with the closing NUL, not bytes, and are reported before the buffer is
// judged. An unresolved insert fails only after the text has been copied, so the caller has both.
BOOL handFormatted(const FormattedText& text, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed) {
  const std::string& narrow = text.text;
  // ASCII, most of what publishers write, is widened straight into the caller's buffer.
  // No early exit, so that the compiler checks many bytes at a time.
  unsigned char high = 0;
  for (const char c : narrow) high |= static_cast<unsigned char>(c);
  // Each byte below 0x80 is one UTF-16 unit, so the size is known without a conversion.
  if (high < 0x80) {
    const DWORD needed = static_cast<DWORD>(narrow.size() + 1);
    *bufferUsed = needed;
    if (buffer == nullptr || bufferSize < needed) return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
    // Goes by the size and not to the first NUL, because a keyword list has NULs inside.
    for (std::size_t i = 0; i < narrow.size(); ++i) buffer[i] = static_cast<char16_t>(narrow[i]);
    buffer[narrow.size()] = u'\0';
    if (text.error != ERROR_SUCCESS) return sim::refusedWith(text.error);
    return TRUE;
  }
  const std::u16string wide = sim::utf8To16(narrow);
  const DWORD needed = static_cast<DWORD>(wide.size() + 1);
  *bufferUsed = needed;
  if (buffer == nullptr || bufferSize < needed) return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
  std::memcpy(buffer, wide.c_str(), needed * sizeof(char16_t));
  if (text.error != ERROR_SUCCESS) return sim::refusedWith(text.error);
  return TRUE;
}

}  // namespace

EVT_HANDLE EvtOpenPublisherMetadata(EVT_HANDLE session, LPCWSTR publisherId, LPCWSTR logFilePath, DWORD, DWORD) {
  const std::string name = publisherId == nullptr ? std::string() : sim::utf16To8(publisherId);
  if (const DWORD fault = sim::faultFor("EvtOpenPublisherMetadata", [&] { return name; })) {
    SetLastError(fault);
    return nullptr;
  }
  if (session != nullptr || logFilePath != nullptr || name.empty()) {
    SetLastError(session != nullptr || logFilePath != nullptr ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto meta = std::make_shared<PublisherMetadata>();
  meta->name = name;
  if ((meta->manifest = sim::messages::loadPublisher(name))) {
    // The manifest's name replaces the caller's and is what EvtFormatMessageProvider gives out.
    meta->name = meta->manifest->name;
    meta->parameterFile = meta->manifest->parameterFile;
  } else if (const auto files = sim::sourceFiles(name)) {
    meta->eventFiles = splitMessageFiles(files->eventMessageFile);
    const auto categories = splitMessageFiles(files->categoryMessageFile);
    // Only the first category file is kept, while all the event files are.
    if (!categories.empty()) meta->categoryFile = categories.front();
    meta->parameterFile = expandMessageFile(files->parameterMessageFile);
  } else {
    SetLastError(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
    return nullptr;
  }
  return sim::registerHandle(std::move(meta));
}

// EvtFormatMessageId works from messageId and the caller's values and does not look at the event
// handle. The other kinds need a record and ignore both. flags is compared whole, so kinds cannot
// be combined.
BOOL EvtFormatMessage(EVT_HANDLE publisherMetadata, EVT_HANDLE event, DWORD messageId, DWORD valueCount,
                      PEVT_VARIANT values, DWORD flags, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed) {
  if (bufferUsed == nullptr) return sim::refusedWith(ERROR_INVALID_PARAMETER);
  const auto meta = sim::handleAs<PublisherMetadata>(publisherMetadata);
  if (meta == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  if (const DWORD fault = sim::faultFor("EvtFormatMessage", [&] { return meta->name; })) return sim::refusedWith(fault);
  std::optional<FormattedText> text;
  if (flags == EvtFormatMessageId) {
    const std::string file = meta->manifest ? meta->manifest->resourceFile
                                            : (meta->eventFiles.empty() ? std::string() : meta->eventFiles.front());
    if (const auto raw = sim::modules::messageAt(file, messageId)) {
      const sim::Expanded expanded = sim::expandMessage(
          *raw,
          [&](unsigned n, std::string_view, std::string& out) {
            // Only string values are inserted. A number out of range, another type or a null
            // string leaves the insert unresolved, and the text is still given, with the error.
            if (n == 0 || n > valueCount || values == nullptr || values[n - 1].Type != EvtVarTypeString ||
                values[n - 1].StringVal == nullptr) {
              return false;
            }
            out += sim::utf16To8(values[n - 1].StringVal);
            return true;
          },
          false, false);
      text = FormattedText{expanded.text, expanded.unresolved ? ERROR_EVT_UNRESOLVED_VALUE_INSERT : ERROR_SUCCESS};
    }
    if (!text) return sim::refusedWith(ERROR_EVT_MESSAGE_ID_NOT_FOUND);
    return handFormatted(*text, bufferSize, buffer, bufferUsed);
  }
  const auto record = sim::handleAs<sim::RecordHandle>(event);
  if (record == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  // Refers into the stored event, which record keeps alive until the return.
  const sim::EventRecord& r = record->event->record;
  if (flags == EvtFormatMessageEvent) {
    // One text for every record a thread formats: its room is allocated once.
    thread_local FormattedText message;
    // eventMessageText clears the text and sets the error anew, so nothing of the thread's
    // previous record remains.
    if (!eventMessageText(*meta, r, message)) return sim::refusedWith(ERROR_EVT_MESSAGE_NOT_FOUND);
    return handFormatted(message, bufferSize, buffer, bufferUsed);
  }
  switch (flags) {
    case EvtFormatMessageTask: text = taskNameText(*meta, r); break;
    case EvtFormatMessageLevel: text = levelNameText(r); break;
    case EvtFormatMessageOpcode: text = opcodeNameText(r); break;
    case EvtFormatMessageKeyword: text = keywordNamesText(r); break;
    case EvtFormatMessageChannel: text = FormattedText{r.channel}; break;
    case EvtFormatMessageProvider: text = FormattedText{meta->name}; break;
    default: return sim::refusedWith(ERROR_INVALID_PARAMETER);
  }
  if (!text) return sim::refusedWith(ERROR_EVT_MESSAGE_NOT_FOUND);
  return handFormatted(*text, bufferSize, buffer, bufferUsed);
}

}  // namespace win
