/*
 * Implements the certificate store calls over a database whose rows are found by store name. An
 * open store is just a name and a read-only mark behind a handle, so enumerating, adding and
 * deleting go to the database on every call. Contexts built from rows carry the row id and a share
 * of the store; enumeration uses the id as its position and deletion uses it to find the row.
 * Failures come back as null or FALSE with the reason in SetLastError, and exceptions from the
 * database are turned into such codes.
 */
#include "win/sim/crypt/cert_store.h"

#include <memory>

#include "win/error.h"
#include "win/sim/crypt/cert_db.h"
#include "win/sim/host/faults.h"
#include "win/sim/host/handle_object.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

// A store handle is a handle of the host's table; the contexts taken from the store share the
// store object, so it outlives its handle while they live.
struct StoreHandle : HandleObject {
  std::shared_ptr<StoreObject> store;
};

// The handle holds one share of the store, so closing it drops that share and leaves those held by
// contexts.
HCERTSTORE registerStore(std::shared_ptr<StoreObject> store) {
  auto handle = std::make_unique<StoreHandle>();
  handle->store = std::move(store);
  return registerHandle(std::move(handle));
}

// Properties of the new certificate take the place of the existing one's where it has them.
CertificateProperties overlay(CertificateProperties base, const CertificateProperties& added) {
  // Argument order decides who wins: a base named "A" with a key provider, overlaid by one named
  // "B" without, gives "B" and keeps the provider. An unset field never erases a set one.
  if (added.friendlyName) base.friendlyName = added.friendlyName;
  if (added.enhancedKeyUsage) base.enhancedKeyUsage = added.enhancedKeyUsage;
  if (added.keyProvider) base.keyProvider = added.keyProvider;
  return base;
}

CertificateProperties propertiesOf(const CertificateObject& certificate) {
  // The copy is made under the certificate's mutex, so callers work on a consistent snapshot
  // without holding the lock.
  std::lock_guard lock(certificate.mutex);
  return certificate.properties;
}

}  // namespace

std::shared_ptr<StoreObject> storeOf(HCERTSTORE store) {
  const auto handle = handleAs<StoreHandle>(static_cast<HANDLE>(store));
  return handle != nullptr ? handle->store : nullptr;
}

// Returns null when the bytes do not decode. The fields are filled before the pointer is handed
// out, so no lock is taken here.
CertificateObject* contextOfRow(const std::shared_ptr<StoreObject>& store, std::int64_t id,
                                const std::vector<BYTE>& der, const CertificateProperties& properties) {
  CertificateObject* certificate = newCertificate(der.data(), der.size());
  if (certificate == nullptr) return nullptr;
  certificate->store = store;
  // This is the address of the store object, which the share taken just above keeps valid for the
  // context's life.
  certificate->hCertStore = store.get();
  certificate->rowId = id;
  certificate->properties = properties;
  return certificate;
}

}  // namespace win::sim

namespace win {

using sim::CertificateObject;
using sim::certificateOf;

HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD /*encodingType*/, HCRYPTPROV /*cryptProv*/, DWORD flags,
                         const void* para) {
  std::string name;
  // Predefined providers are small integers cast to a string pointer, so they are compared by
  // value and must not be read as text.
  if (para != nullptr && storeProvider == CERT_STORE_PROV_SYSTEM_A) {
    name = static_cast<const char*>(para);
  } else if (para != nullptr && storeProvider == CERT_STORE_PROV_SYSTEM_W) {
    const auto* wide = static_cast<const char16_t*>(para);
    name = sim::utf16To8({wide, sim::wideLength(wide)});
  }
  // An unsupported provider, a null parameter and an empty name all end here, because each leaves
  // the name empty.
  if (name.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  if (const DWORD fault = sim::faultFor("CertOpenStore", [&name] { return name; })) {
    SetLastError(fault);
    return nullptr;
  }
  try {
    sim::certificatesDb();  // the stores live there: fail now rather than at the first read
  } catch (const std::exception&) {
    SetLastError(ERROR_ACCESS_DENIED);
    return nullptr;
  }
  auto store = std::make_shared<sim::StoreObject>();
  store->name = name;
  // The mark is only recorded here; adding and deleting check it themselves before they write.
  store->readOnly = (flags & CERT_STORE_READONLY_FLAG) != 0;
  return sim::registerStore(std::move(store));
}

BOOL CertCloseStore(HCERTSTORE store, DWORD /*flags*/) {
  // The type is checked first, so a handle of another kind is refused rather than released.
  if (sim::handleAs<sim::StoreHandle>(static_cast<HANDLE>(store)) == nullptr ||
      !sim::releaseHandle(static_cast<HANDLE>(store))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous) {
  // The id has to be read before the release below, which may destroy the context. That release
  // happens even when the store handle turns out invalid, so the caller must not use or free the
  // previous context afterwards.
  const std::int64_t after = previous != nullptr ? certificateOf(previous)->rowId : 0;
  if (previous != nullptr) sim::releaseReference(certificateOf(previous));
  auto object = sim::storeOf(store);
  if (!object) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  try {
    // No position is kept in the store. With rows 3, 5 and 9, a previous context of row 3 and a
    // row 5 that does not decode, the cursor moves from 3 to 5 and row 9 is returned.
    std::int64_t cursor = after;
    while (auto row = sim::nextStoredCertificate(object->name, cursor)) {
      if (CertificateObject* certificate = sim::contextOfRow(object, row->id, row->der, row->properties)) {
        return certificate;
      }
      cursor = row->id;  // a row that does not decode is passed over
    }
    // A finished walk gets its own code, so callers can tell it from the database failure below.
    SetLastError(CRYPT_E_NOT_FOUND);
  } catch (const std::exception&) {
    SetLastError(ERROR_NOT_READY);
  }
  return nullptr;
}

// Uses up the caller's reference whether or not the deletion succeeds; a null argument is the one
// case with nothing to release.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT certificate) {
  if (certificate == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CertificateObject* object = certificateOf(certificate);
  BOOL result = TRUE;
  // A context made straight from encoded bytes belongs to no store, so it has no row to delete.
  if (!object->store || object->rowId == 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    result = FALSE;
  } else if (object->store->readOnly) {
    SetLastError(ERROR_ACCESS_DENIED);
    result = FALSE;
  } else {
    // Exceptions are caught inside this branch so that control still reaches the release at the
    // end.
    try {
      if (!sim::deleteStoredCertificate(object->rowId)) {
        SetLastError(CRYPT_E_NOT_FOUND);
        result = FALSE;
      }
    } catch (const std::exception&) {
      SetLastError(ERROR_ACCESS_DENIED);
      result = FALSE;
    }
  }
  sim::releaseReference(object);
  return result;
}

BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT certificate, DWORD addDisposition,
                                      PCCERT_CONTEXT* storeContext) {
  // Cleared before the checks, so the failures below leave the caller with null instead of a stale
  // pointer.
  if (storeContext != nullptr) *storeContext = nullptr;
  auto object = sim::storeOf(store);
  if (!object || certificate == nullptr) {
    SetLastError(object ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  if (object->readOnly) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  if (const DWORD fault = sim::faultFor("CertAddCertificateContextToStore", [&object] { return object->name; })) {
    SetLastError(fault);
    return FALSE;
  }
  const CertificateObject& added = *certificateOf(certificate);
  // Taken before the transaction starts, so the certificate's lock is not held during database
  // work.
  const sim::CertificateProperties properties = sim::propertiesOf(added);
  try {
    // Lookup and write share one transaction, so the decision about an existing row and the change
    // made from it belong together. The early returns inside come before any write and skip the
    // commit.
    sim::HostDb::WriteTransaction transaction(sim::certificatesDb(), sim::kCertificatesFacility);
    // CERT_STORE_ADD_ALWAYS skips the lookup, so the same certificate can occupy several rows;
    // otherwise a match is by SHA-1 within this store.
    const auto existing =
        addDisposition == CERT_STORE_ADD_ALWAYS ? std::nullopt : sim::findStoredCertificate(object->name, added.sha1);
    std::int64_t id = 0;
    // Follows what the row ends up holding, so that the returned context shows the merged
    // properties and not just the incoming ones.
    sim::CertificateProperties stored = properties;
    if (!existing) {
      // With no existing row, every disposition in the range simply inserts; values outside it,
      // such as 0, are refused before anything is written.
      if (addDisposition < CERT_STORE_ADD_NEW || addDisposition > CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
      }
      id = sim::insertStoredCertificate(object->name, added, properties);
    } else {
      id = *existing;
      const sim::CertificateProperties old = sim::storedProperties(id).value_or(sim::CertificateProperties{});
      switch (addDisposition) {
        case CERT_STORE_ADD_NEW:
          SetLastError(CRYPT_E_EXISTS);
          return FALSE;
        case CERT_STORE_ADD_USE_EXISTING:
          stored = sim::overlay(properties, old);  // the existing certificate's properties win
          sim::updateStoredProperties(id, stored);
          break;
        case CERT_STORE_ADD_REPLACE_EXISTING:
          // The old row's properties are dropped here, unlike in the inheriting case below.
          sim::replaceStoredCertificate(id, added, properties);
          break;
        case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES:
          // Old properties are the base: an old friendly name survives if the new certificate has
          // none, and gives way if it has one.
          stored = sim::overlay(old, properties);
          sim::replaceStoredCertificate(id, added, stored);
          break;
        default:
          SetLastError(ERROR_INVALID_PARAMETER);
          return FALSE;
      }
    }
    transaction.commit();
    if (storeContext != nullptr) *storeContext = sim::contextOfRow(object, id, added.der, stored);
  } catch (const std::exception&) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded, DWORD encodedSize,
                                      DWORD addDisposition, PCCERT_CONTEXT* storeContext) {
  // The temporary context exists only for the call below. The one returned through storeContext is
  // a separate object with its own reference, so freeing the temporary does not affect it.
  PCCERT_CONTEXT certificate = CertCreateCertificateContext(encodingType, encoded, encodedSize);
  if (certificate == nullptr) return FALSE;
  const BOOL added = CertAddCertificateContextToStore(store, certificate, addDisposition, storeContext);
  CertFreeCertificateContext(certificate);
  return added;
}

PCCERT_CONTEXT CertCreateCertificateContext(DWORD /*encodingType*/, const BYTE* encoded, DWORD encodedSize) {
  CertificateObject* certificate = sim::newCertificate(encoded, encodedSize);
  if (certificate == nullptr) SetLastError(CRYPT_E_ASN1_BADTAG);
  return certificate;
}

PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT certificate) {
  // The same pointer is returned with one more reference, so duplicates share their properties and
  // each needs its own free.
  if (certificate != nullptr) sim::addReference(certificateOf(certificate));
  return certificate;
}

BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate) {
  if (certificate != nullptr) sim::releaseReference(certificateOf(certificate));
  return TRUE;
}

}  // namespace win
