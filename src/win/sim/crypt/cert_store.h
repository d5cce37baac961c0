// Internal helpers shared by the certificate calls of the simulated host.
#pragma once

#include <memory>
#include <string>

#include "win/crypt.h"
#include "win/sim/crypt/cert_context.h"

namespace win::sim {

// The open store behind a handle; null when the handle is not open.
std::shared_ptr<StoreObject> storeOf(HCERTSTORE store);

// A new context for a stored row of the store.
CertificateObject* contextOfRow(const std::shared_ptr<StoreObject>& store, std::int64_t id,
                                const std::vector<BYTE>& der, const CertificateProperties& properties);

}  // namespace win::sim
