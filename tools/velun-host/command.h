// The command groups of velun-host. Each group lives in a source file of its own and registers
// itself there with a static Registration; main dispatches on the group's name.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace Velun::HostTool {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;  // the host refused or lacks what was asked for
inline constexpr int kExitUsage = 2;   // the command line is wrong

struct CommandGroup {
  std::string_view name;     // "reg"
  std::string_view summary;  // one line for the overview
  std::string_view usage;    // the group's help text
  // Runs the group with the arguments after its name; returns the exit code. Throws UsageError
  // for a wrong command line.
  int (*run)(std::span<const std::string> args, std::ostream& out, std::ostream& err);
};

class Registration {
 public:
  explicit Registration(const CommandGroup& group);
};

// The registered groups in name order.
std::vector<const CommandGroup*> commandGroups();

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Shared parsing and wording for the groups.
std::uint64_t parseNumber(const std::string& text, std::uint64_t max, std::string_view what);
// A Windows error code by number or by name ("5", "ERROR_ACCESS_DENIED").
std::uint32_t parseErrorCode(const std::string& text);
// "error 5 (ERROR_ACCESS_DENIED)".
std::string describeError(std::uint32_t code);
// The same with the system's message text: "error 5 (ERROR_ACCESS_DENIED): Access was denied.".
std::string explainError(std::uint32_t code);

}  // namespace Velun::HostTool
