// FormatMessage: a message from a string, a module's message table or the system's, with its
// inserts filled from an argument array.
#include <cstdio>
#include <cstring>
#include <string>

#include "win/error.h"
#include "win/memory.h"
#include "win/message.h"
#include "win/sim/eventlog/message_format.h"
#include "win/sim/system/module_table.h"
#include "win/sim/eventlog/system_messages.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

constexpr DWORD kMessageSources = FORMAT_MESSAGE_FROM_STRING | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_FROM_SYSTEM;
constexpr DWORD kMessageFlags = kMessageSources | FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_IGNORE_INSERTS |
                              FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_MAX_WIDTH_MASK;

// The message text the flags and source name, or the error why there is none.
std::optional<std::string> messageTextOf(DWORD flags, const std::string& fromString, LPCVOID source, DWORD messageId,
                                    DWORD& error) {
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) return fromString;
  error = ERROR_MR_MID_NOT_FOUND;
  if ((flags & FORMAT_MESSAGE_FROM_HMODULE) != 0) {
    const auto text =
        sim::modules::message(static_cast<HMODULE>(const_cast<void*>(source)), messageId, error);
    if (text) return text;
  }
  if ((flags & FORMAT_MESSAGE_FROM_SYSTEM) != 0) {
    if (const auto text = sim::systemMessage(messageId)) return std::string(*text);
    error = ERROR_MR_MID_NOT_FOUND;
  }
  return std::nullopt;
}

// An insert's value from the argument array: a string pointer for a format ending in "s" (of the
// call's width; "S" the other, "hs" narrow, "ls" or "ws" wide), else a number. Flags, width and
// precision apply to both.
template <typename Char>
std::optional<std::string> messageArgument(const DWORD_PTR* arguments, unsigned n, std::string_view format) {
  if (arguments == nullptr || n == 0) return std::nullopt;
  const DWORD_PTR value = arguments[n - 1];
  if (format.empty() || (format.back() != 's' && format.back() != 'S')) return sim::formatNumber(format, value);
  bool wide = std::is_same_v<Char, char16_t>;
  std::string_view layout = format.substr(0, format.size() - 1);
  if (format.back() == 'S') wide = !wide;
  if (layout.ends_with('h')) {
    wide = false;
    layout.remove_suffix(1);
  } else if (layout.ends_with('l') || layout.ends_with('w')) {
    wide = true;
    layout.remove_suffix(1);
  }
  if (layout.find_first_not_of("-+ #0123456789.") != std::string_view::npos || layout.size() > 8) return std::nullopt;
  std::string text = value == 0 ? std::string("(null)")
                     : wide     ? sim::utf16To8(reinterpret_cast<const char16_t*>(value))
                                : std::string(reinterpret_cast<const char*>(value));
  if (layout.empty()) return text;
  const std::string spec = "%" + std::string(layout) + "s";
  const int needed = std::snprintf(nullptr, 0, spec.c_str(), text.c_str());
  if (needed < 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(needed) + 1, '\0');
  std::snprintf(out.data(), out.size(), spec.c_str(), text.c_str());
  out.pop_back();
  return out;
}

template <typename Char>
DWORD formatMessage(DWORD flags, LPCVOID source, DWORD messageId, Char* buffer, DWORD size, void* arguments) {
  const DWORD sources = flags & kMessageSources;
  if ((flags & ~kMessageFlags) != 0 || sources == 0 ||
      ((sources & FORMAT_MESSAGE_FROM_STRING) != 0 && sources != FORMAT_MESSAGE_FROM_STRING) || buffer == nullptr ||
      ((flags & FORMAT_MESSAGE_FROM_STRING) != 0 && source == nullptr)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string fromString;
  if ((flags & FORMAT_MESSAGE_FROM_STRING) != 0) {
    if constexpr (std::is_same_v<Char, char16_t>) {
      fromString = sim::utf16To8(static_cast<const char16_t*>(source));
    } else {
      fromString = static_cast<const char*>(source);
    }
  }
  DWORD error = ERROR_SUCCESS;
  const std::optional<std::string> text = messageTextOf(flags, fromString, source, messageId, error);
  if (!text) {
    SetLastError(error);
    return 0;
  }
  // Only the argument-array form is offered: a va_list cannot be read portably.
  const auto* args = (flags & FORMAT_MESSAGE_ARGUMENT_ARRAY) != 0 ? static_cast<const DWORD_PTR*>(arguments) : nullptr;
  const sim::Expanded expanded = sim::expandMessage(
      *text,
      [&](unsigned n, std::string_view fmt, std::string& out) {
        const auto value = messageArgument<Char>(args, n, fmt);
        if (value) out += *value;
        return value.has_value();
      },
      (flags & FORMAT_MESSAGE_IGNORE_INSERTS) != 0, (flags & FORMAT_MESSAGE_MAX_WIDTH_MASK) != 0);
  if (expanded.unresolved) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::basic_string<Char> out;
  if constexpr (std::is_same_v<Char, char16_t>) {
    out = sim::utf8To16(expanded.text);
  } else {
    out = expanded.text;
  }
  const std::size_t needed = out.size() + 1;
  Char* target = buffer;
  if ((flags & FORMAT_MESSAGE_ALLOCATE_BUFFER) != 0) {
    // The buffer argument is where the address of the allocated block goes; size is the least
    // number of characters to allocate.
    target = static_cast<Char*>(LocalAlloc(LMEM_FIXED, std::max<std::size_t>(needed, size) * sizeof(Char)));
    if (target == nullptr) {
      SetLastError(ERROR_NOT_ENOUGH_MEMORY);
      return 0;
    }
    *reinterpret_cast<Char**>(buffer) = target;
  } else if (needed > size) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return 0;
  }
  std::memcpy(target, out.c_str(), needed * sizeof(Char));
  return static_cast<DWORD>(out.size());
}

}  // namespace

DWORD FormatMessageA(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPSTR buffer, DWORD size, void* arguments) {
  return formatMessage(flags, source, messageId, buffer, size, arguments);
}

DWORD FormatMessageW(DWORD flags, LPCVOID source, DWORD messageId, DWORD, LPWSTR buffer, DWORD size,
                     void* arguments) {
  return formatMessage(flags, source, messageId, buffer, size, arguments);
}

}  // namespace win
