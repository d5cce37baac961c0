// Memory the console's connections used and freed again: the C library keeps it for the process
// unless it is asked to give it back.
#pragma once

namespace http::server {

// Hands back to the system every page the C library's allocator holds free, in all its arenas.
// Takes a moment on a large heap: called once the console has gone quiet, not per connection.
void give_back_free_memory();

}  // namespace http::server
