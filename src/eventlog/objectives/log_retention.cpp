// Applied at every open before the objectives load: the size of every followed event log, and the
// markers at which forwarded messages are cut.
#include <cstdint>
#include <string>
#include <vector>

#include "constants/eventlog_names.h"
#include "constants/settings_names.h"
#include "eventlog/objectives/core.h"
#include "platform/common/text_conversion.h"
#include "platform/win_registry.h"
#include "base/logging.h"
#include "settings/agent/windows_agent_configuration.h"
#include "win/error.h"
#include "win/registry.h"

// Compares each log's MaxSize with the configured size and writes only where they differ. A log
// whose key cannot be opened or written is logged and passed over, so the remaining logs are still
// handled.
void Core::SetLogRetention(const std::vector<std::u16string>& logNames) {
  using namespace Velun;
  if (settings_ == nullptr) return;
  if (settings_->getDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_SET) == 0) return;
  const std::uint32_t mebibytes = settings_->getDWORD(SECTION_NETWORK, KEY_CACHE_SIZE_EVENT_LOG);
  // Zero leaves every log as it is. At the upper bound of 1024 the product below is 1073741824,
  // and with the header 1073741888, which fits 32 bits; 4096 would wrap round to 64.
  if (mebibytes == 0) return;
  // The size and the log's 64-byte header (the settings hold at most 1024 MB).
  const std::uint32_t wanted = mebibytes * 1048576u + 64u;
  const WinRegistry registry(win::HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\EventLog");
  const WinRegistry::KeyHandle parent = registry.openReadOnly();
  for (const std::u16string& wideName : logNames) {
    const std::string name = toNarrow(wideName);
    WinRegistry::KeyHandle key;
    // With no parent handle, or a combined path of 1023 characters or more, the open is not tried;
    // key stays empty and the log is skipped below.
    if (parent && name.size() + registry.getPath().size() < 1023)
      win::RegOpenKeyExW(parent.get(), wideName.c_str(), 0, win::KEY_QUERY_VALUE | win::KEY_SET_VALUE, key.put());
    if (!key) {
      VELUN_LOG("Main", debug) << "Cannot determine if log " << name << " exists - openkey failed";
      continue;
    }
    win::DWORD current = 0;
    if (!registry.getDword(key.get(), "MaxSize", current)) {
      VELUN_LOG("Main", debug) << "Cannot check log size settings - queryvalueex failed for log " << name;
      // An unreadable size counts as 0, which differs from the wanted size, so the write below is
      // still attempted.
      current = 0;
    }
    VELUN_LOG("Main", debug) << "Log size settings are set to " << current << "for log " << name;
    if (current == wanted) continue;
    if (!registry.setDword(key.get(), "MaxSize", static_cast<win::DWORD>(wanted))) {
      VELUN_LOG("Main", debug) << "Cannot set log retention settings - regsetvalueex failed for log" << name;
      continue;
    }
    VELUN_LOG("Policy", info) << "Event log " << name << ": MaxSize changed from " << current << " to " << wanted;
  }
}

// A tab ends a marker rather than separating two: "A\t\tB\t" gives A and B, the empty piece
// between them being dropped.
void Core::ReadTruncateList(std::vector<std::string>& list) {
  using namespace Velun;
  // Emptied before the settings check, so a caller without settings gets no markers instead of its
  // old ones.
  list.clear();
  if (settings_ == nullptr) return;
  const std::string text = settings_->getString(SECTION_NETWORK, KEY_TRUNCATE_LIST);
  std::size_t begin = 0;
  for (std::size_t tab = text.find('\t'); tab != std::string::npos; tab = text.find('\t', begin)) {
    const std::string marker = text.substr(begin, tab - begin);
    // Moved on before the empty check; otherwise its continue would find the same tab again and
    // loop forever.
    begin = tab + 1;
    if (marker.empty()) {
      VELUN_LOG("Main", trace) << "Skipping empty line\n";
      continue;
    }
    VELUN_LOG("Main", trace) << "Line: \"" << marker << "\"";
    list.push_back(marker);
  }
}
