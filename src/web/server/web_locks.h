// The two process-wide locks of the web server. Each guards one collection that request threads
// change concurrently, for every object that holds such a collection.
//
// Both are constant-initialised, so they exist before any code runs.
#pragma once

#include <mutex>

namespace Velun {

// Guards the web site's session list: dropping expired sessions, finding one by its identifier
// and creating one each take it for the whole operation.
inline constinit std::mutex SESSION_LIST_MUTEX;

// Guards the HTTP server's set of live connections: a connection is inserted and started, or
// removed and stopped, while it is held, so start and stop must not take it again.
inline constinit std::mutex CONNECTION_SET_MUTEX;

}  // namespace Velun
