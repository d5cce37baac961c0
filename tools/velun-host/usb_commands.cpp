// velun-host usb: plug USB devices into the host and out again; running services that asked for
// device notices get them.
#include <cstdio>
#include <ostream>

#include "command.h"
#include "win/error.h"
#include "win/sim/system/device_store.h"

namespace Velun::HostTool::UsbCommands {

namespace {

constexpr std::string_view kUsage =
    "Usage: velun-host usb <command> [arguments]\n"
    "  plug VID:PID NAME     plug in a USB device (hexadecimal vendor and product ids; NAME, the\n"
    "                        last part of its instance id: letters, digits and _.&-, any case)\n"
    "  unplug VID:PID NAME   remove it again\n"
    "  list                  every device the host knows: instance id, present or not\n";

// Splits at the first colon and refuses an empty half. "12AB:00CD" has its colon at index 4 and
// gives 0x12AB and 0x00CD.
std::pair<std::uint16_t, std::uint16_t> ids(const std::string& text) {
  const std::size_t colon = text.find(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == text.size())
    throw UsageError("not VID:PID: '" + text + "'");
  // The "0x" prefix makes the digits read as hexadecimal, and the 0xFFFF limit means the casts to
  // 16 bits cut nothing off.
  return {static_cast<std::uint16_t>(parseNumber("0x" + text.substr(0, colon), 0xFFFF, "vendor id")),
          static_cast<std::uint16_t>(parseNumber("0x" + text.substr(colon + 1), 0xFFFF, "product id"))};
}

int run(std::span<const std::string> args, std::ostream& out, std::ostream& err) {
  if (args.empty()) throw UsageError("a command is missing");
  // The argument count is part of each match, so "list" with extra words, or "plug" without a
  // name, falls through to the usage error at the end.
  if (args[0] == "list" && args.size() == 1) {
    for (const win::sim::DeviceInfo& d : win::sim::devices())
      out << d.instanceId << "\t" << (d.present ? "present" : "removed") << "\n";
    return kExitOk;
  }
  if ((args[0] == "plug" || args[0] == "unplug") && args.size() == 3) {
    // Throws on a malformed id pair before the device store is touched, so bad input changes
    // nothing.
    const auto [vendor, product] = ids(args[1]);
    const win::DWORD error = args[0] == "plug" ? win::sim::plugUsbDevice(vendor, product, args[2])
                                               : win::sim::unplugUsbDevice(vendor, product, args[2]);
    // Tested ahead of the general failure branch, which would otherwise report a badly formed name
    // as "not plugged in".
    if (error == win::ERROR_INVALID_PARAMETER) throw UsageError("not a device name: '" + args[2] + "'");
    if (error != win::ERROR_SUCCESS) {
      err << "velun-host usb: " << args[1] << " " << args[2] << ": "
          << (error == win::ERROR_ALREADY_EXISTS ? "already plugged in" : "not plugged in") << "\n";
      return kExitFailed;
    }
    return kExitOk;
  }
  throw UsageError("unknown command or wrong arguments: '" + args[0] + "'");
}

const CommandGroup kGroup{"usb", "plug USB devices in and out", kUsage, &run};
// Registers the group while static objects are being initialised, which is why nothing here calls
// run directly. It takes kGroup, so it has to be defined after it.
const Registration kRegistration(kGroup);

}  // namespace

}  // namespace Velun::HostTool::UsbCommands
