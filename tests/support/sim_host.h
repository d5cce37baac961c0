// The simulated host as tests use it: each test executable runs on a temporary host root of its
// own (set up before main, see test_host_root.cpp); tests bring it back to its defaults between
// cases.
#pragma once

#include <filesystem>

namespace Velun::test {

// The temporary host root of this test process.
std::filesystem::path simHostRoot();

// Every facility of the host back at its defaults: registry, faults, event records, and whatever
// else this process has used.
void resetSimHost();

}  // namespace Velun::test
