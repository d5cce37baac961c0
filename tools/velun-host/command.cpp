/*
 * Holds the list of command groups that static Registration objects fill during static
 * initialization, together with the number parsing and error wording the groups share. Each group
 * adds its own address to one process-wide list, and commandGroups hands out a sorted copy of it.
 * Bad input ends in a UsageError thrown by parseNumber, which parseErrorCode falls back on when
 * its text is no known name. The two wording functions build on each other: explainError starts
 * from the result of describeError and adds the system's message.
 */
#include "command.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>

#include "win/error.h"
#include "win/message.h"

namespace Velun::HostTool {

namespace {

// The list is a local static, so it is constructed on the first call. A Registration in another
// source file may run before this file's own globals are initialized, and a namespace-scope vector
// might not exist yet at that point.
std::vector<const CommandGroup*>& registry() {
  static std::vector<const CommandGroup*> groups;
  return groups;
}

// The codes the simulated host's calls answer with, by their Windows names.
constexpr std::array<std::pair<std::uint32_t, std::string_view>, 28> kErrorNames{{
    {win::ERROR_SUCCESS, "ERROR_SUCCESS"},
    {win::ERROR_INVALID_FUNCTION, "ERROR_INVALID_FUNCTION"},
    {win::ERROR_FILE_NOT_FOUND, "ERROR_FILE_NOT_FOUND"},
    {win::ERROR_PATH_NOT_FOUND, "ERROR_PATH_NOT_FOUND"},
    {win::ERROR_ACCESS_DENIED, "ERROR_ACCESS_DENIED"},
    {win::ERROR_INVALID_HANDLE, "ERROR_INVALID_HANDLE"},
    {win::ERROR_NOT_ENOUGH_MEMORY, "ERROR_NOT_ENOUGH_MEMORY"},
    {win::ERROR_OUTOFMEMORY, "ERROR_OUTOFMEMORY"},
    {win::ERROR_SHARING_VIOLATION, "ERROR_SHARING_VIOLATION"},
    {win::ERROR_INVALID_PARAMETER, "ERROR_INVALID_PARAMETER"},
    {win::ERROR_BAD_PATHNAME, "ERROR_BAD_PATHNAME"},
    {win::ERROR_MORE_DATA, "ERROR_MORE_DATA"},
    {win::ERROR_NO_MORE_ITEMS, "ERROR_NO_MORE_ITEMS"},
    {win::ERROR_BADKEY, "ERROR_BADKEY"},
    {win::ERROR_REGISTRY_IO_FAILED, "ERROR_REGISTRY_IO_FAILED"},
    {win::ERROR_KEY_DELETED, "ERROR_KEY_DELETED"},
    {win::ERROR_TIMEOUT, "ERROR_TIMEOUT"},
    {win::ERROR_INVALID_DATA, "ERROR_INVALID_DATA"},
    {win::ERROR_INSUFFICIENT_BUFFER, "ERROR_INSUFFICIENT_BUFFER"},
    {win::ERROR_SERVICE_DOES_NOT_EXIST, "ERROR_SERVICE_DOES_NOT_EXIST"},
    {win::ERROR_SERVICE_NOT_ACTIVE, "ERROR_SERVICE_NOT_ACTIVE"},
    {win::ERROR_FAILED_SERVICE_CONTROLLER_CONNECT, "ERROR_FAILED_SERVICE_CONTROLLER_CONNECT"},
    {win::ERROR_NOT_ALL_ASSIGNED, "ERROR_NOT_ALL_ASSIGNED"},
    {win::ERROR_NO_SUCH_PRIVILEGE, "ERROR_NO_SUCH_PRIVILEGE"},
    {win::ERROR_PRIVILEGE_NOT_HELD, "ERROR_PRIVILEGE_NOT_HELD"},
    {win::ERROR_NONE_MAPPED, "ERROR_NONE_MAPPED"},
    {win::ERROR_INVALID_ACL, "ERROR_INVALID_ACL"},
    {win::ERROR_ALLOTTED_SPACE_EXCEEDED, "ERROR_ALLOTTED_SPACE_EXCEEDED"},
}};

}  // namespace

// Only the address is stored, so the group has to live as long as the list is used, as a
// namespace-scope constant does.
Registration::Registration(const CommandGroup& group) { registry().push_back(&group); }

std::vector<const CommandGroup*> commandGroups() {
  std::vector<const CommandGroup*> groups = registry();
  // Registration order follows static initialization across source files, which the language
  // leaves open, so sorting by name gives a stable order. The sort works on the copy.
  std::sort(groups.begin(), groups.end(),
            [](const CommandGroup* a, const CommandGroup* b) { return a->name < b->name; });
  return groups;
}

// Reads decimal, or hexadecimal after 0x or 0X: "0x1F" skips two characters and gives 31. A bare
// "0x" is too short to count as hexadecimal, is read as decimal, stops at the x and is rejected.
std::uint64_t parseNumber(const std::string& text, std::uint64_t max, std::string_view what) {
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const char* begin = text.data() + (hex ? 2 : 0);
  const char* end = text.data() + text.size();
  std::uint64_t value = 0;
  const auto [ptr, ec] = std::from_chars(begin, end, value, hex ? 16 : 10);
  // The whole text must be consumed, so "12a" fails on ptr != end. A value too large for 64 bits
  // is reported through ec, and max itself is still accepted.
  if (text.empty() || ec != std::errc() || ptr != end || value > max) {
    throw UsageError("not a valid " + std::string(what) + ": '" + text + "'");
  }
  return value;
}

std::uint32_t parseErrorCode(const std::string& text) {
  // Names match exactly, including case; any other text must be a number. The limit passed below
  // makes the narrowing cast lossless.
  for (const auto& [code, name] : kErrorNames) {
    if (text == name) return code;
  }
  return static_cast<std::uint32_t>(parseNumber(text, 0xFFFFFFFF, "error code"));
}

std::string describeError(std::uint32_t code) {
  std::string text = "error " + std::to_string(code);
  for (const auto& [known, name] : kErrorNames) {
    if (known == code) text += " (" + std::string(name) + ")";
  }
  return text;
}

std::string explainError(std::uint32_t code) {
  std::string text = describeError(code);
  char message[512];
  const win::DWORD length =
      win::FormatMessageA(win::FORMAT_MESSAGE_FROM_SYSTEM | win::FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
                          win::MAKELANGID(win::LANG_NEUTRAL, win::SUBLANG_DEFAULT), message, sizeof(message), nullptr);
  // FormatMessageA returns the length without the terminating null, or 0 on failure. In that case
  // the view is empty and the result stays the plain describeError text.
  std::string_view system(message, length);
  while (!system.empty() && (system.back() == '\n' || system.back() == '\r')) system.remove_suffix(1);
  if (!system.empty()) text += ": " + std::string(system);
  return text;
}

}  // namespace Velun::HostTool
