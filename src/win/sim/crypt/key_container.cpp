/*
 * Implements the provider and key calls over key containers kept in the database. A provider
 * handle records only a container name and the machine or user choice; the key is read from the
 * database each time it is asked for and then lives in a key handle of its own. An empty container
 * name marks a provider without stored keys, and both loading and generating depend on that. The
 * last two calls link a certificate to its container and turn a private key blob into DER.
 */
#include "win/sim/crypt/key_container.h"

#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstring>
#include <memory>
#include <mutex>

#include "win/error.h"
#include "win/memory.h"
#include "win/sim/crypt/cert_context.h"
#include "win/sim/crypt/cert_db.h"
#include "win/sim/host/faults.h"
#include "win/sim/crypt/key_blob.h"
#include "win/sim/host/text.h"

namespace win::sim {

namespace {

constexpr const char* kDefaultContainer = "VelunDefault";
constexpr DWORD NTE_BAD_ALGID = 0x80090008;

// Writes the key as PEM without encryption, since no cipher is passed. The result is empty on
// failure.
std::string privateKeyPem(EVP_PKEY* key) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1) return {};
  char* data = nullptr;
  const long length = BIO_get_mem_data(bio.get(), &data);
  std::string pem(data, static_cast<std::size_t>(length));
  // The BIO owns this memory, so its copy of the key is wiped here, before the BIO is freed on
  // return.
  OPENSSL_cleanse(data, static_cast<std::size_t>(length));
  return pem;
}

EvpPkeyPtr keyOfPem(const std::string& pem) {
  // The BIO reads the string in place without copying it, so the string must outlive the parse.
  BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  return EvpPkeyPtr(bio ? PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr) : nullptr);
}

// Zeroes the output, if there is one, and returns FALSE, so that a failure fits in one return
// statement. Calls without an output must name T, because the default null pointer gives nothing
// to deduce it from.
template <typename T>
BOOL failWith(DWORD error, T* out = nullptr) {
  if (out != nullptr) *out = 0;
  SetLastError(error);
  return FALSE;
}

// Common path of the A and W calls, so both look up faults under the W name. The output is zeroed
// early, and failures after that leave it 0.
BOOL acquireContext(HCRYPTPROV* provider, std::string container, DWORD providerType, DWORD flags) {
  if (provider == nullptr) return failWith<HCRYPTPROV>(ERROR_INVALID_PARAMETER);
  *provider = 0;
  if (providerType != PROV_RSA_FULL && providerType != PROV_RSA_AES) return failWith<HCRYPTPROV>(NTE_PROV_TYPE_NOT_DEF);
  if (const DWORD fault = faultFor("CryptAcquireContextW", [&container] { return container; })) {
    return failWith<HCRYPTPROV>(fault);
  }
  const bool machine = (flags & CRYPT_MACHINE_KEYSET) != 0;
  // CRYPT_VERIFYCONTEXT is made of several bits, so all of them are compared; a plain nonzero test
  // would also accept a flag sharing just one. Any container name passed along is dropped, and the
  // database is not consulted.
  if ((flags & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    *provider = openProvider(std::string(), machine);
    return TRUE;
  }
  if (container.empty()) container = kDefaultContainer;
  try {
    // Deletion opens no provider: it returns TRUE with the output still 0. It is tested first, so
    // it wins over CRYPT_NEWKEYSET when both are set.
    if ((flags & CRYPT_DELETEKEYSET) != 0) {
      return deleteKeyContainer(container, machine) ? TRUE : failWith<HCRYPTPROV>(NTE_BAD_KEYSET);
    }
    // A new container must not exist yet and an ordinary open needs one that does, hence the
    // opposite errors NTE_EXISTS and NTE_BAD_KEYSET.
    if ((flags & CRYPT_NEWKEYSET) != 0) {
      if (!createKeyContainer(container, machine)) return failWith<HCRYPTPROV>(NTE_EXISTS);
    } else if (!findKeyContainer(container, machine)) {
      return failWith<HCRYPTPROV>(NTE_BAD_KEYSET);
    }
  } catch (const std::exception&) {
    return failWith<HCRYPTPROV>(NTE_FAIL);
  }
  *provider = openProvider(container, machine);
  return TRUE;
}

// The handle's object takes ownership of the key and has no link to the provider, so the key does
// not depend on the provider's handle staying open.
HCRYPTKEY registerKey(EvpPkeyPtr key, DWORD keySpec, bool exportable) {
  auto object = std::make_unique<KeyObject>();
  object->key = std::move(key);
  object->keySpec = keySpec;
  object->exportable = exportable;
  return reinterpret_cast<HCRYPTKEY>(registerHandle(std::move(object)));
}

}  // namespace

std::shared_ptr<ProviderObject> providerOf(HCRYPTPROV provider) { return handleAs<ProviderObject>(reinterpret_cast<HANDLE>(provider)); }

// Does not check that the container exists; callers with a named container look it up first.
HCRYPTPROV openProvider(const std::string& container, bool machine) {
  auto object = std::make_unique<ProviderObject>();
  object->container = container;
  object->machine = machine;
  return reinterpret_cast<HCRYPTPROV>(registerHandle(std::move(object)));
}

// Returns ERROR_SUCCESS or the error to report, and leaves SetLastError to the caller. The key and
// the exportable flag may be used only after success.
DWORD loadContainerKey(const ProviderObject& provider, DWORD keySpec, EvpPkeyPtr& key, bool& exportable) {
  if (provider.container.empty()) return NTE_NO_KEY;
  std::optional<StoredKeyContainer> stored;
  try {
    stored = findKeyContainer(provider.container, provider.machine);
  } catch (const std::exception&) {
    return NTE_FAIL;
  }
  if (!stored) return NTE_BAD_KEYSET;
  // A container record holds one key with one spec, so asking for AT_SIGNATURE where an
  // AT_KEYEXCHANGE key is stored counts as having no key.
  if (stored->privateKeyPem.empty() || stored->keySpec != keySpec) return NTE_NO_KEY;
  key = keyOfPem(stored->privateKeyPem);
  // The PEM text is no longer needed once parsed, so it is wiped whether or not parsing worked.
  OPENSSL_cleanse(stored->privateKeyPem.data(), stored->privateKeyPem.size());
  exportable = stored->exportable;
  return key ? ERROR_SUCCESS : NTE_BAD_KEY;
}

// Saves the pair before reporting success, so for a named container CryptGenKey gives out a handle
// only after the store step went through.
DWORD generateContainerKey(const ProviderObject& provider, DWORD keySpec, unsigned bits, bool exportable,
                           EvpPkeyPtr& key) {
  key.reset(EVP_RSA_gen(bits));
  if (!key) return NTE_FAIL;
  if (provider.container.empty()) return ERROR_SUCCESS;  // a verify-only provider keeps nothing
  StoredKeyContainer stored{provider.container, provider.machine, privateKeyPem(key.get()), keySpec, exportable};
  try {
    storeKeyPair(stored);
  } catch (const std::exception&) {
    // The PEM copy is wiped on this path as well as after success, because the string's destructor
    // would not clear it.
    OPENSSL_cleanse(stored.privateKeyPem.data(), stored.privateKeyPem.size());
    return NTE_FAIL;
  }
  OPENSSL_cleanse(stored.privateKeyPem.data(), stored.privateKeyPem.size());
  return ERROR_SUCCESS;
}

}  // namespace win::sim

namespace win {

BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR /*providerName*/, DWORD providerType,
                          DWORD flags) {
  return sim::acquireContext(provider, container == nullptr ? std::string() : std::string(container), providerType,
                             flags);
}

BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR /*providerName*/, DWORD providerType,
                          DWORD flags) {
  // Converted to UTF-8 because container names are kept as narrow strings; a null name becomes
  // empty and is treated as no name.
  const std::string name =
      container == nullptr ? std::string() : sim::utf16To8({container, sim::wideLength(container)});
  return sim::acquireContext(provider, name, providerType, flags);
}

BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD /*flags*/) {
  // The type check keeps this call from releasing a key or store handle passed by mistake.
  if (sim::providerOf(provider) == nullptr || !sim::releaseHandle(reinterpret_cast<HANDLE>(provider))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key) {
  const auto object = sim::providerOf(provider);
  if (object == nullptr || key == nullptr)
    return sim::failWith(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER, key);
  // Key specs and algorithm ids are both accepted and reduced to a spec; zero afterwards means
  // that neither matched.
  DWORD keySpec = 0;
  if (algorithm == AT_KEYEXCHANGE || algorithm == CALG_RSA_KEYX) keySpec = AT_KEYEXCHANGE;
  if (algorithm == AT_SIGNATURE || algorithm == CALG_RSA_SIGN) keySpec = AT_SIGNATURE;
  if (keySpec == 0) return sim::failWith(sim::NTE_BAD_ALGID, key);
  // The upper 16 bits of the flags carry the key length: 0x10000001 asks for 4096 bits and an
  // exportable key, while zero there means 2048.
  const unsigned bits = (flags >> 16) == 0 ? 2048u : (flags >> 16);
  if (bits < 512 || bits > 16384) return sim::failWith(NTE_BAD_FLAGS, key);
  const bool exportable = (flags & CRYPT_EXPORTABLE) != 0;
  sim::EvpPkeyPtr generated;
  // The new key reaches the handle table only after this succeeds, so a failure leaves no handle
  // behind.
  if (const DWORD error = sim::generateContainerKey(*object, keySpec, bits, exportable, generated)) {
    return sim::failWith(error, key);
  }
  *key = sim::registerKey(std::move(generated), keySpec, exportable);
  return TRUE;
}

BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key) {
  const auto object = sim::providerOf(provider);
  if (object == nullptr || key == nullptr)
    return sim::failWith(object == nullptr ? ERROR_INVALID_HANDLE : ERROR_INVALID_PARAMETER, key);
  sim::EvpPkeyPtr loaded;
  bool exportable = false;
  // Each call parses the stored key anew, so two handles for the same container hold separate key
  // objects.
  if (const DWORD error = sim::loadContainerKey(*object, keySpec, loaded, exportable)) return sim::failWith(error, key);
  *key = sim::registerKey(std::move(loaded), keySpec, exportable);
  return TRUE;
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  // Only the handle goes away; a pair saved in a container stays there and can be loaded again
  // with CryptGetUserKey.
  if (sim::handleAs<sim::KeyObject>(reinterpret_cast<HANDLE>(key)) == nullptr ||
      !sim::releaseHandle(reinterpret_cast<HANDLE>(key))) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  return TRUE;
}

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD /*flags*/, BYTE* data, DWORD* dataSize) {
  const auto object = sim::handleAs<sim::KeyObject>(reinterpret_cast<HANDLE>(key));
  if (object == nullptr) return sim::failWith<DWORD>(ERROR_INVALID_HANDLE);
  // Wrapping the blob with another key is not supported, so any export key is refused.
  if (dataSize == nullptr || exportKey != 0) return sim::failWith<DWORD>(ERROR_INVALID_PARAMETER);
  if (blobType != PUBLICKEYBLOB && blobType != PRIVATEKEYBLOB) return sim::failWith<DWORD>(NTE_BAD_TYPE);
  // Checked before the blob is built, so private numbers of a key that is not exportable are never
  // laid out. Its public blob can still be exported.
  if (blobType == PRIVATEKEYBLOB && !object->exportable) return sim::failWith<DWORD>(NTE_BAD_KEY_STATE);
  const ALG_ID algorithm = object->keySpec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  std::vector<BYTE> blob = sim::rsaKeyBlob(object->key.get(), blobType, algorithm);
  if (blob.empty()) return sim::failWith<DWORD>(NTE_BAD_KEY);
  BOOL result = TRUE;
  // All three outcomes report the full size. For a 2048-bit private key, a null buffer yields
  // 1172, and a 1000-byte buffer yields 1172 with ERROR_MORE_DATA and no bytes copied.
  if (data == nullptr) {
    *dataSize = static_cast<DWORD>(blob.size());
  } else if (*dataSize < blob.size()) {
    *dataSize = static_cast<DWORD>(blob.size());
    result = sim::failWith<DWORD>(ERROR_MORE_DATA);
  } else {
    std::copy(blob.begin(), blob.end(), data);
    *dataSize = static_cast<DWORD>(blob.size());
  }
  // The whole blob is built even for a size query, so it is wiped on every path that gets this
  // far.
  sim::cleanse(blob);
  return result;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD flags, void* /*reserved*/,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider, DWORD* keySpec, BOOL* callerFree) {
  if (certificate == nullptr || provider == nullptr) return sim::failWith<DWORD>(ERROR_INVALID_PARAMETER);
  *provider = 0;
  sim::CertificateObject& object = *sim::certificateOf(certificate);
  std::optional<sim::KeyProvider> keyProvider;
  {
    // Only the property is copied under the lock; the database read and key comparison below run
    // without it.
    std::lock_guard lock(object.mutex);
    keyProvider = object.properties.keyProvider;
  }
  if (!keyProvider) return sim::failWith<DWORD>(CRYPT_E_NO_KEY_PROPERTY);
  // A local provider that is never registered, so the key can be loaded and checked before any
  // handle exists to clean up on failure.
  sim::ProviderObject probe;
  probe.container = keyProvider->container;
  probe.machine = (keyProvider->flags & CRYPT_MACHINE_KEYSET) != 0;
  sim::EvpPkeyPtr key;
  bool exportable = false;
  if (const DWORD error = sim::loadContainerKey(probe, keyProvider->keySpec, key, exportable)) {
    return sim::failWith<DWORD>(error);
  }
  // Without this flag the key is still loaded, so success shows that the container holds one, but
  // not that it matches the certificate. Any result other than 1, errors included, counts as a
  // mismatch.
  if ((flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) != 0 &&
      EVP_PKEY_eq(X509_get0_pubkey(object.x509.get()), key.get()) != 1) {
    return sim::failWith<DWORD>(NTE_BAD_PUBLIC_KEY);
  }
  *provider = sim::openProvider(probe.container, probe.machine);
  if (keySpec != nullptr) *keySpec = keyProvider->keySpec;
  // Each call opens a new provider handle, so the caller has to release it with
  // CryptReleaseContext.
  if (callerFree != nullptr) *callerFree = TRUE;
  return TRUE;
}

BOOL CryptEncodeObjectEx(DWORD /*encodingType*/, LPCSTR structType, const void* structInfo, DWORD flags,
                         void* /*encodePara*/, void* encoded, DWORD* encodedSize) {
  // The structure type is a predefined integer in pointer form, compared by value and never read
  // as a string.
  if (structType != PKCS_RSA_PRIVATE_KEY) return sim::failWith<DWORD>(ERROR_FILE_NOT_FOUND);
  if (structInfo == nullptr || encodedSize == nullptr) return sim::failWith<DWORD>(ERROR_INVALID_PARAMETER);
  // The blob's length is not passed: it follows from its header.
  BLOBHEADER header;
  RSAPUBKEY rsa;
  std::memcpy(&header, structInfo, sizeof(header));
  std::memcpy(&rsa, static_cast<const BYTE*>(structInfo) + sizeof(header), sizeof(rsa));
  // Lengths are worked out from this field, so it is bounded first. At the limit of 16384 bits the
  // modulus takes 2048 bytes.
  if (header.bType != PRIVATEKEYBLOB || rsa.bitlen == 0 || rsa.bitlen > 16384)
    return sim::failWith<DWORD>(NTE_BAD_DATA);
  const std::size_t modulusLength = (rsa.bitlen + 7) / 8;
  // Must stay the same sum as in rsaKeyFromPrivateBlob, which rejects anything shorter. The
  // caller's memory has to hold this many bytes: 1172 for a 2048-bit key.
  const std::size_t blobSize = sizeof(header) + sizeof(rsa) + modulusLength * 2 + (modulusLength + 1) / 2 * 5;
  sim::EvpPkeyPtr key = sim::rsaKeyFromPrivateBlob(static_cast<const BYTE*>(structInfo), blobSize);
  if (!key) return sim::failWith<DWORD>(NTE_BAD_DATA);
  // The first call only measures. The second writes and advances the pointer it is given, which is
  // why it gets a separate cursor.
  const int length = i2d_PrivateKey(key.get(), nullptr);
  if (length <= 0) return sim::failWith<DWORD>(NTE_BAD_DATA);
  std::vector<BYTE> der(static_cast<std::size_t>(length));
  BYTE* cursor = der.data();
  i2d_PrivateKey(key.get(), &cursor);
  BOOL result = TRUE;
  // In this mode the output argument is the address of a pointer that receives a LocalAlloc block,
  // which the caller frees with LocalFree; otherwise it is the caller's own buffer.
  if ((flags & CRYPT_ENCODE_ALLOC_FLAG) != 0) {
    auto* block = static_cast<BYTE*>(LocalAlloc(LMEM_FIXED, der.size()));
    if (block == nullptr || encoded == nullptr) {
      result = sim::failWith<DWORD>(ERROR_NOT_ENOUGH_MEMORY);
    } else {
      std::copy(der.begin(), der.end(), block);
      *static_cast<BYTE**>(encoded) = block;
    }
  } else if (encoded == nullptr) {
    // size query only
  } else if (*encodedSize < der.size()) {
    // The needed size is still stored below, so the caller can retry with a large enough buffer.
    result = sim::failWith<DWORD>(ERROR_MORE_DATA);
  } else {
    std::copy(der.begin(), der.end(), static_cast<BYTE*>(encoded));
  }
  *encodedSize = static_cast<DWORD>(der.size());
  // The DER form contains the private key, so the local copy is wiped after size queries and
  // failures too.
  sim::cleanse(der);
  return result;
}

}  // namespace win
