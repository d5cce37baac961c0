// The log channels of remote management: the request cycle, the console handler's apply and
// upgrade, and the update store.
#pragma once

namespace Velun {

inline constexpr const char* REMOTE_CHANNEL = "Remote";
inline constexpr const char* VDQ_CHANNEL = "VDQ";
inline constexpr const char* MANIFEST_CHANNEL = "Manifest";
inline constexpr const char* HASH_STORE_CHANNEL = "HashStore";

}  // namespace Velun
