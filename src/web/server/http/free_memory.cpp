#include "web/server/http/free_memory.h"

#include <malloc.h>

namespace http::server {

void give_back_free_memory() {
  // Free chunks inside an arena stay resident after a flood of connections: an arena shrinks only
  // from its top by itself. Trimming hands back every whole free page, wherever it lies.
  ::malloc_trim(0);
}

}  // namespace http::server
