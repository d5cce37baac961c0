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

std::string expandMessageFile(const std::string& path) {
  char buffer[1024];
  const DWORD n = ExpandEnvironmentStringsA(path.c_str(), buffer, sizeof(buffer));
  return n > 0 && n <= sizeof(buffer) ? std::string(buffer) : path;
}

std::vector<std::string> splitMessageFiles(const std::string& list) {
  std::vector<std::string> files;
  std::size_t start = 0;
  while (start <= list.size()) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    if (end > start) files.push_back(expandMessageFile(list.substr(start, end - start)));
    start = end + 1;
  }
  return files;
}

// A value that refers to a parameter string ("%%1833") stands for that string of the publisher's
// parameter module, as Windows shows it in messages; other values stand for themselves.
std::string resolveParameterStrings(const std::string& value, const std::string& parameterFile) {
  if (parameterFile.empty() || value.find("%%") == std::string::npos) return value;
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value.compare(i, 2, "%%") == 0 && i + 2 < value.size() && std::isdigit(static_cast<unsigned char>(value[i + 2]))) {
      std::size_t end = i + 2;
      DWORD id = 0;
      while (end < value.size() && std::isdigit(static_cast<unsigned char>(value[end])) && id < 100000000) {
        id = id * 10 + static_cast<DWORD>(value[end++] - '0');
      }
      if (const auto text = sim::modules::messageAt(parameterFile, id)) {
        std::string t = *text;
        while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
        out += t;
        i = end - 1;
        continue;
      }
    }
    out += value[i];
  }
  return out;
}

struct FormattedText {
  std::string text;
  DWORD error = ERROR_SUCCESS;  // ERROR_EVT_UNRESOLVED_VALUE_INSERT is given with its text
};

// The event's message with its values inserted.
std::optional<FormattedText> eventMessageText(const PublisherMetadata& meta, const sim::EventRecord& r) {
  std::optional<std::string> text;
  std::string parameterFile = meta.parameterFile;
  if (meta.manifest) {
    const auto* definition = sim::messages::findEvent(*meta.manifest, r.eventId, r.version);
    if (definition != nullptr) text = sim::modules::messageAt(meta.manifest->resourceFile, definition->message);
  } else {
    const DWORD id = static_cast<DWORD>(r.qualifiers.value_or(0)) << 16 | r.eventId;
    for (const std::string& file : meta.eventFiles) {
      if ((text = sim::modules::messageAt(file, id))) break;
    }
  }
  if (!text) return std::nullopt;
  const sim::Expanded expanded = sim::expandMessage(
      *text,
      [&](unsigned n, std::string_view) -> std::optional<std::string> {
        if (n == 0 || n > r.values.size()) return std::nullopt;
        return resolveParameterStrings(r.values[n - 1].value, parameterFile);
      },
      false, false);
  return FormattedText{expanded.text, expanded.unresolved ? ERROR_EVT_UNRESOLVED_VALUE_INSERT : ERROR_SUCCESS};
}

std::optional<FormattedText> taskNameText(const PublisherMetadata& meta, const sim::EventRecord& r) {
  std::optional<std::string> text;
  const std::uint16_t task = r.task.value_or(0);
  if (meta.manifest) {
    const auto it = meta.manifest->tasks.find(task);
    if (it != meta.manifest->tasks.end()) text = sim::modules::messageAt(meta.manifest->resourceFile, it->second);
  } else if (task != 0 && !meta.categoryFile.empty()) {
    text = sim::modules::messageAt(meta.categoryFile, task);
  }
  if (!text) return std::nullopt;
  while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
  return FormattedText{*text};
}

// The names Windows gives the standard levels, opcodes and keywords.
std::optional<FormattedText> levelNameText(const sim::EventRecord& r) {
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
  if ((keywords & 0x0020000000000000ull) != 0) names += std::string("Audit Success") + '\0';
  if ((keywords & 0x0010000000000000ull) != 0) names += std::string("Audit Failure") + '\0';
  if ((keywords & 0x0080000000000000ull) != 0) names += std::string("Classic") + '\0';
  if (names.empty()) return std::nullopt;
  return FormattedText{names};
}

BOOL handFormatted(const FormattedText& text, DWORD bufferSize, LPWSTR buffer, PDWORD bufferUsed) {
  const std::string& narrow = text.text;
  // ASCII, most of what publishers write, is widened straight into the caller's buffer.
  if (std::all_of(narrow.begin(), narrow.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    const DWORD needed = static_cast<DWORD>(narrow.size() + 1);
    *bufferUsed = needed;
    if (buffer == nullptr || bufferSize < needed) return sim::refusedWith(ERROR_INSUFFICIENT_BUFFER);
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
    meta->name = meta->manifest->name;
    meta->parameterFile = meta->manifest->parameterFile;
  } else if (const auto files = sim::sourceFiles(name)) {
    meta->eventFiles = splitMessageFiles(files->eventMessageFile);
    const auto categories = splitMessageFiles(files->categoryMessageFile);
    if (!categories.empty()) meta->categoryFile = categories.front();
    meta->parameterFile = expandMessageFile(files->parameterMessageFile);
  } else {
    SetLastError(ERROR_EVT_PUBLISHER_METADATA_NOT_FOUND);
    return nullptr;
  }
  return sim::registerHandle(std::move(meta));
}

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
          [&](unsigned n, std::string_view) -> std::optional<std::string> {
            if (n == 0 || n > valueCount || values == nullptr || values[n - 1].Type != EvtVarTypeString ||
                values[n - 1].StringVal == nullptr) {
              return std::nullopt;
            }
            return sim::utf16To8(values[n - 1].StringVal);
          },
          false, false);
      text = FormattedText{expanded.text, expanded.unresolved ? ERROR_EVT_UNRESOLVED_VALUE_INSERT : ERROR_SUCCESS};
    }
    if (!text) return sim::refusedWith(ERROR_EVT_MESSAGE_ID_NOT_FOUND);
    return handFormatted(*text, bufferSize, buffer, bufferUsed);
  }
  const auto record = sim::handleAs<sim::RecordHandle>(event);
  if (record == nullptr) return sim::refusedWith(ERROR_INVALID_HANDLE);
  const sim::EventRecord& r = record->event->record;
  switch (flags) {
    case EvtFormatMessageEvent: text = eventMessageText(*meta, r); break;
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
