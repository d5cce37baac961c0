// win/sim/crypt/: certificate stores, contexts and chains, key containers and key blobs of the
// simulated host. It may use host/.
//
// The system certificate stores and key containers of the simulated host, as rows of host.db.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "win/sim/crypt/cert_context.h"
#include "win/sim/host/host_db.h"

namespace win::sim {

// The host database with the certificate tables; writes that must act as one take a
// HostDb::WriteTransaction for this facility.
inline constexpr const char* kCertificatesFacility = "certificates";
HostDb& certificatesDb();

struct StoredCertificate {
  std::int64_t id = 0;
  std::vector<BYTE> der;
  CertificateProperties properties;
};

// The store's certificate that follows the row afterId (0: the first), in the order they were
// added.
std::optional<StoredCertificate> nextStoredCertificate(const std::string& store, std::int64_t afterId);
std::vector<StoredCertificate> storedCertificates(const std::string& store);
// The row of the first certificate with this SHA-1 hash in the store.
std::optional<std::int64_t> findStoredCertificate(const std::string& store, const std::array<BYTE, 20>& sha1);
std::int64_t insertStoredCertificate(const std::string& store, const CertificateObject& certificate,
                                     const CertificateProperties& properties);
void replaceStoredCertificate(std::int64_t id, const CertificateObject& certificate,
                              const CertificateProperties& properties);
void updateStoredProperties(std::int64_t id, const CertificateProperties& properties);
bool deleteStoredCertificate(std::int64_t id);
std::optional<CertificateProperties> storedProperties(std::int64_t id);

struct StoredKeyContainer {
  std::string name;
  bool machine = false;
  std::string privateKeyPem;  // empty while the container has no key pair
  DWORD keySpec = 0;
  bool exportable = false;
};

std::optional<StoredKeyContainer> findKeyContainer(const std::string& name, bool machine);
// False when a container of that name exists already.
bool createKeyContainer(const std::string& name, bool machine);
void storeKeyPair(const StoredKeyContainer& container);
bool deleteKeyContainer(const std::string& name, bool machine);

}  // namespace win::sim
