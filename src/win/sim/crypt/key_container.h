// Provider and key handles of the simulated host's key containers.
#pragma once

#include <string>

#include "win/crypt.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/crypt/openssl_ptr.h"

namespace win::sim {

struct ProviderObject : HandleObject {
  std::string container;  // empty for a verify-only provider
  bool machine = false;
};

struct KeyObject : HandleObject {
  EvpPkeyPtr key;
  DWORD keySpec = 0;
  bool exportable = false;
};

std::shared_ptr<ProviderObject> providerOf(HCRYPTPROV provider);
HCRYPTPROV openProvider(const std::string& container, bool machine);

// The container's key pair as a key object, or the error code why there is none.
DWORD loadContainerKey(const ProviderObject& provider, DWORD keySpec, EvpPkeyPtr& key, bool& exportable);

// Creates or replaces the container's key pair.
DWORD generateContainerKey(const ProviderObject& provider, DWORD keySpec, unsigned bits, bool exportable,
                           EvpPkeyPtr& key);

}  // namespace win::sim
