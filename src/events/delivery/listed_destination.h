// A destination as the console lists it: its family and the number its entry has there, so that
// pages number and order the destinations as the registry and the destination page do, whatever
// order the destination manager made them in.
#pragma once

#include <cstdint>
#include <memory>

namespace Velun {

class Destination;

struct ListedDestination {
  // A network destination (DestinationN) or a file output (FileOutputN).
  bool network = true;
  // N; 0 for an output the agent adds itself (the heartbeat file).
  std::uint32_t number = 0;
  std::shared_ptr<Destination> destination;
};

}  // namespace Velun
