// RSA keys in the key blob form of the crypto calls, and back.
#pragma once

#include <vector>

#include "win/crypt.h"
#include "win/sim/crypt/openssl_ptr.h"

namespace win::sim {

// A PUBLICKEYBLOB or PRIVATEKEYBLOB of an RSA key; empty when the key is no RSA key.
std::vector<BYTE> rsaKeyBlob(EVP_PKEY* key, DWORD blobType, ALG_ID algorithm);

// The RSA private key of a PRIVATEKEYBLOB; null when the blob is malformed.
EvpPkeyPtr rsaKeyFromPrivateBlob(const BYTE* blob, std::size_t size);

// Overwrites the bytes before they are released.
void cleanse(std::vector<BYTE>& bytes);

}  // namespace win::sim
