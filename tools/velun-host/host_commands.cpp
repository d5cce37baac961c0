// velun-host host: the simulated host's facts (names, Windows version, edition, identifiers,
// the account programs run as) and the product name of its registry.
#include <ostream>

#include "command.h"
#include "win/error.h"
#include "win/registry.h"
#include "win/sim/host/host_facts.h"
#include "win/sim/host/text.h"

namespace Velun::HostTool::HostCommands {

namespace {

// Shows and changes what the simulated host says about itself. Two stores lie behind one list of
// names: the facts are reached through hostFacts and setHostFact, while ProductName is a registry
// value that productName and setProductName read and write with the ordinary registry calls. run
// hides the difference, adding ProductName as the last row of show and picking it out in set
// before the facts are asked.
constexpr std::string_view kUsage =
    "Usage: velun-host host <command> [arguments]\n"
    "  show             every fact, name and value separated by a tab, and ProductName\n"
    "  set NAME VALUE   change a fact; an empty VALUE gives it back its default\n"
    "  set ProductName TEXT\n"
    "                   the product name in HKLM\\SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\n"
    "Facts (numbers are decimal):\n"
    "  ComputerName DnsHostName DnsDomain     names (default: from the Linux host name)\n"
    "  MajorVersion MinorVersion BuildNumber  version (default 10.0.20348)\n"
    "  PlatformId ProductType CSDVersion ServicePackMajor ServicePackMinor SuiteMask\n"
    "                   ProductType 1 workstation, 2 domain controller, 3 server\n"
    "  Edition          product type of GetProductInfo (7 standard server, 48 professional)\n"
    "  ProcessorArchitecture  0 x86, 6 IA-64, 9 AMD64\n"
    "  ServerR2         the SM_SERVERR2 metric\n"
    "  VolumeSerial MachineSid  identifiers made once for the host\n"
    "  ProcessAccount   SID of the account programs run as (default S-1-5-18, SYSTEM)\n"
    "  MaxPasswordAge   maximum password age in seconds (default 3628800; 4294967295: none)\n";

constexpr const char16_t* kVersionKey = u"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";

// A missing key, a missing value, a value of another type and one too long for the buffer all come
// back as empty text, so show still prints its ProductName row.
std::string productName() {
  win::UniqueHkey key;
  if (win::RegOpenKeyExW(win::HKEY_LOCAL_MACHINE, kVersionKey, 0, win::KEY_READ, key.put()) != win::ERROR_SUCCESS) {
    return {};
  }
  char16_t text[512] = {};
  // Registry text need not end in a zero, so the call is told of one character less than the
  // buffer has: 1024 - 2 = 1022 bytes, or 511 characters. The last character keeps the zero it was
  // initialised with and ends the text in any case.
  win::DWORD size = sizeof(text) - sizeof(char16_t);
  win::DWORD type = 0;
  if (win::RegQueryValueExW(key.get(), u"ProductName", nullptr, &type, reinterpret_cast<win::BYTE*>(text), &size) !=
          win::ERROR_SUCCESS ||
      type != win::REG_SZ) {
    return {};
  }
  return win::sim::utf16To8(text);
}

int setProductName(const std::string& value, std::ostream& err) {
  win::UniqueHkey key;
  const std::u16string text = win::sim::utf8To16(value);
  // Creating opens the key if it is there already, so a host without it needs no separate step.
  // The access asked for is just what the write below needs.
  win::LSTATUS status = win::RegCreateKeyExW(win::HKEY_LOCAL_MACHINE, kVersionKey, 0, nullptr, 0, win::KEY_SET_VALUE,
                                             nullptr, key.put(), nullptr);
  if (status == win::ERROR_SUCCESS) {
    // The size counts bytes and includes the closing zero: a text of 3 characters is written as (3
    // + 1) * 2 = 8 bytes.
    status =
        win::RegSetValueExW(key.get(), u"ProductName", 0, win::REG_SZ, reinterpret_cast<const win::BYTE*>(text.c_str()),
                            static_cast<win::DWORD>((text.size() + 1) * sizeof(char16_t)));
  }
  // status holds the result of the create, or of the write if the create succeeded, so one message
  // covers both.
  if (status != win::ERROR_SUCCESS) {
    err << "velun-host host: cannot write ProductName: " << describeError(static_cast<std::uint32_t>(status)) << "\n";
    return kExitFailed;
  }
  return kExitOk;
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  if (args[0] == "show") {
    if (args.size() != 1) throw UsageError("show takes no arguments");
    for (const auto& [name, value] : win::sim::hostFacts()) out << name << "\t" << value << "\n";
    out << "ProductName\t" << productName() << "\n";
    return kExitOk;
  }
  if (args[0] == "set") {
    if (args.size() != 3) throw UsageError("set needs a name and a value");
    // This test must come before setHostFact, because ProductName lives in the registry and not
    // among the facts.
    if (args[1] == "ProductName") return setProductName(args[2], err);
    // An invalid_argument from the facts means the user's input was refused. Rethrown as
    // UsageError it makes main print the usage and exit with 2; left alone it would end as exit
    // code 1 without the usage.
    try {
      win::sim::setHostFact(args[1], args[2]);
    } catch (const std::invalid_argument& e) {
      throw UsageError(e.what());
    }
    return kExitOk;
  }
  throw UsageError("unknown command '" + args[0] + "'");
}

const CommandGroup kGroup{"host", "show and set the host's names, version and identifiers", kUsage, &run};
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::HostCommands
