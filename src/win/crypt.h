// Certificates, certificate stores, key containers and certificate chains: wincrypt.
//
// The simulated host keeps its system stores ("MY", "ROOT", "CA", ...) and its key containers in
// host.db: each certificate in DER with its properties (friendly name, enhanced key usage, the
// key container it belongs to), in the order it was added. The chain engine verifies with
// OpenSSL against the "ROOT" store and the system's CA bundle, with the "CA" store as
// intermediates, and reports OpenSSL's findings as CERT_TRUST_* bits. The host keeps no
// revocation data: revocation is not checked.
#pragma once

#include "win/types.h"
#include "win/unique_resource.h"

namespace win {

// --- Handles, blobs and certificate structures ----------------------------------------------

using HCERTSTORE = void*;
using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCERTCHAINENGINE = void*;
using ALG_ID = UINT;

struct CRYPT_INTEGER_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_DATA_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_HASH_BLOB = CRYPT_INTEGER_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_INTEGER_BLOB;
using CERT_NAME_BLOB = CRYPT_INTEGER_BLOB;
using PCERT_NAME_BLOB = CERT_NAME_BLOB*;

struct CRYPT_BIT_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
};
using PCRYPT_ALGORITHM_IDENTIFIER = CRYPT_ALGORITHM_IDENTIFIER*;

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_BLOB PublicKey;
};

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
};

struct CERT_EXTENSIONS {
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};
using PCERT_EXTENSIONS = CERT_EXTENSIONS*;

// The decoded certificate. As on Windows, the serial number is little-endian and the names are
// DER-encoded X.500 names.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_BLOB IssuerUniqueId;
  CRYPT_BIT_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};
using PCERT_INFO = CERT_INFO*;

// A certificate: its encoding and decoded form, and the store it came from (null when none).
// Every context a call returns is released with CertFreeCertificateContext, except those that
// CertEnumCertificatesInStore or CertDeleteCertificateFromStore release themselves.
struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  PCERT_INFO pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

inline constexpr DWORD X509_ASN_ENCODING = 0x00000001;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x00010000;

// --- HRESULT codes of the crypto calls (as DWORD last-error values) -------------------------

inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_REVOKED = 0x80092010;
inline constexpr DWORD CRYPT_E_NO_REVOCATION_CHECK = 0x80092012;
inline constexpr DWORD CRYPT_E_REVOCATION_OFFLINE = 0x80092013;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD CRYPT_E_INVALID_X500_STRING = 0x80092023;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr DWORD TRUST_E_BASIC_CONSTRAINTS = 0x80096019;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_ROLE = 0x800B0103;
inline constexpr DWORD CERT_E_CRITICAL = 0x800B0105;
inline constexpr DWORD CERT_E_PURPOSE = 0x800B0106;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD CERT_E_CN_NO_MATCH = 0x800B010F;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
inline constexpr DWORD CERT_E_INVALID_POLICY = 0x800B0113;
inline constexpr DWORD CERT_E_INVALID_NAME = 0x800B0114;

// --- Stores ---------------------------------------------------------------------------------

// Store providers are small numbers passed in the place of a name.
inline const LPCSTR CERT_STORE_PROV_SYSTEM_A = reinterpret_cast<LPCSTR>(std::uintptr_t{9});
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(std::uintptr_t{10});

inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x00010000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x00020000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x00008000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x00004000;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x00000001;

inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

// Opens a system store ("MY", "ROOT", "CA", "Disallowed", ...; para is its name, narrow for the
// _A provider and UTF-16 for the _W one). Every system store exists, a store that holds nothing
// opens empty; the simulated host has one set of stores for the machine and user locations.
// Certificates in "Disallowed" are explicitly distrusted by the chain engine. Null on failure
// (ERROR_INVALID_PARAMETER for another provider or an empty name).
HCERTSTORE CertOpenStore(LPCSTR storeProvider, DWORD encodingType, HCRYPTPROV cryptProv, DWORD flags, const void* para);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);

// The certificate after previous (null: the first) in the store's order; previous is released.
// Null with CRYPT_E_NOT_FOUND after the last.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT previous);

// Removes the certificate from its store; the context is released whether or not this succeeds.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT certificate);

// Adds the certificate (with its properties) to the store as the disposition says. With
// CERT_STORE_ADD_NEW an equal certificate already there fails with CRYPT_E_EXISTS. The stored
// context comes back in storeContext when that is not null. A read-only store gives
// ERROR_ACCESS_DENIED.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT certificate, DWORD addDisposition,
                                      PCCERT_CONTEXT* storeContext);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encodingType, const BYTE* encoded, DWORD encodedSize,
                                      DWORD addDisposition, PCCERT_CONTEXT* storeContext);

// A context of the DER encoding, in no store. Null with CRYPT_E_ASN1_BADTAG when it does not
// decode.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encodingType, const BYTE* encoded, DWORD encodedSize);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT certificate);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT certificate);

// --- Names ----------------------------------------------------------------------------------

inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_DNS_TYPE = 6;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x02000000;

// One name of the subject (or, with CERT_NAME_ISSUER_FLAG, the issuer). The simple display name
// is the first common name, else organisational unit, organisation or e-mail attribute, else the
// first attribute of the name. Returns the characters including the NUL; with no buffer the size
// needed; a buffer that is too small receives the name cut to fit. An absent name gives "" (1).
// For CERT_NAME_ATTR_TYPE, typePara is the attribute's object identifier text; for
// CERT_NAME_RDN_TYPE it points to the DWORD string type.
DWORD CertGetNameStringA(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, LPSTR name,
                         DWORD nameSize);
DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                         DWORD nameSize);

// Encodes an X.500 name text ("CN=Velun Agent, O=Example"; entries separated by "," or ";",
// values in double quotes may hold separators) as a DER name. Size convention: with no output
// the size needed; ERROR_MORE_DATA when the output is too small. CRYPT_E_INVALID_X500_STRING
// with errorString at the offending entry for a text that does not parse.
BOOL CertStrToNameA(DWORD encodingType, LPCSTR x500, DWORD strType, void* reserved, BYTE* encoded, DWORD* encodedSize,
                    LPCSTR* errorString);

// --- Properties -----------------------------------------------------------------------------

inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_HASH_PROP_ID = CERT_SHA1_HASH_PROP_ID;
inline constexpr DWORD CERT_ENHKEY_USAGE_PROP_ID = 9;
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};

// Where the certificate's private key lives: a key container of a provider.
struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};
using PCRYPT_KEY_PROV_INFO = CRYPT_KEY_PROV_INFO*;

struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
using PCERT_ENHKEY_USAGE = CERT_ENHKEY_USAGE*;
using CTL_USAGE = CERT_ENHKEY_USAGE;

// One property: the SHA-1 hash (20 bytes), the friendly name (UTF-16 with NUL), the key
// provider information (a CRYPT_KEY_PROV_INFO whose texts follow it in the same buffer) or the
// enhanced key usage (DER). With no buffer *dataSize becomes the size needed; a buffer that is
// too small gives ERROR_MORE_DATA; an absent property CRYPT_E_NOT_FOUND.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD propId, void* data, DWORD* dataSize);

// Sets (or, with null data, removes) a property. The friendly name and the enhanced key usage
// take a CRYPT_DATA_BLOB (UTF-16 text; DER), the key provider information a CRYPT_KEY_PROV_INFO.
// A certificate in a store keeps the change in the store.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD propId, DWORD flags, const void* data);

// The enhanced key usage property from a list of usage identifiers.
BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT certificate, PCERT_ENHKEY_USAGE usage);

// --- Binary to text -------------------------------------------------------------------------

inline constexpr DWORD CRYPT_STRING_BASE64HEADER = 0x00000000;
inline constexpr DWORD CRYPT_STRING_BASE64 = 0x00000001;
inline constexpr DWORD CRYPT_STRING_HEX = 0x00000004;
inline constexpr DWORD CRYPT_STRING_HEXRAW = 0x0000000C;
inline constexpr DWORD CRYPT_STRING_NOCRLF = 0x40000000;
inline constexpr DWORD CRYPT_STRING_NOCR = 0x80000000;

// Formats bytes as text. CRYPT_STRING_HEX: lower-case byte pairs; with CRYPT_STRING_NOCRLF on one
// line separated by single blanks, otherwise 16 bytes a line, each line led by a tab, a second
// blank after the eighth byte, lines ended by CR LF. CRYPT_STRING_HEXRAW: the pairs without
// separators. CRYPT_STRING_BASE64(HEADER): base64 in lines of 64 characters (with the PEM
// certificate lines for HEADER). With no output *size becomes the size needed including the
// NUL; on success the length written without it; too small gives ERROR_MORE_DATA.
BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binarySize, DWORD flags, LPSTR text, DWORD* size);

// --- Key containers and keys ----------------------------------------------------------------

inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;
inline constexpr DWORD CRYPT_NEWKEYSET = 0x00000008;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x00000010;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x00000020;
inline constexpr DWORD CRYPT_SILENT = 0x00000040;

inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x00002400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0x0000A400;

inline constexpr DWORD CRYPT_EXPORTABLE = 0x00000001;

inline constexpr DWORD PUBLICKEYBLOB = 0x6;
inline constexpr DWORD PRIVATEKEYBLOB = 0x7;

// The header of a key blob, followed for RSA by RSAPUBKEY and the key's numbers in little-endian
// order: modulus, then for a private key prime1, prime2, exponent1, exponent2, coefficient (each
// half the modulus length) and the private exponent.
struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};

struct RSAPUBKEY {
  DWORD magic;  // "RSA1" public, "RSA2" private
  DWORD bitlen;
  DWORD pubexp;
};

// A provider handle on a key container (container null: the default one of the calling account,
// "VelunDefault"). Flags: CRYPT_NEWKEYSET creates the container (NTE_EXISTS when it exists),
// CRYPT_DELETEKEYSET deletes it (no handle comes back), CRYPT_VERIFYCONTEXT gives a handle
// without container, CRYPT_MACHINE_KEYSET names a machine container. A missing container gives
// NTE_BAD_KEYSET. Only the RSA provider types are offered (NTE_PROV_TYPE_NOT_DEF otherwise).
BOOL CryptAcquireContextA(HCRYPTPROV* provider, LPCSTR container, LPCSTR providerName, DWORD providerType, DWORD flags);
BOOL CryptAcquireContextW(HCRYPTPROV* provider, LPCWSTR container, LPCWSTR providerName, DWORD providerType,
                          DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV provider, DWORD flags);

// Generates the container's RSA key pair for the key kind (AT_KEYEXCHANGE or
// AT_SIGNATURE); the key length in bits is the high word of flags (0: 2048), CRYPT_EXPORTABLE
// lets the private key be exported. The pair replaces what the container held.
BOOL CryptGenKey(HCRYPTPROV provider, ALG_ID algorithm, DWORD flags, HCRYPTKEY* key);
// The container's key pair; NTE_NO_KEY when it has none of that kind.
BOOL CryptGetUserKey(HCRYPTPROV provider, DWORD keySpec, HCRYPTKEY* key);
BOOL CryptDestroyKey(HCRYPTKEY key);

// Writes the key as a PUBLICKEYBLOB or PRIVATEKEYBLOB (exportKey must be 0). A private key that
// was not made exportable gives NTE_BAD_KEY_STATE. Size convention as CertGetCertificateContextProperty.
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exportKey, DWORD blobType, DWORD flags, BYTE* data, DWORD* dataSize);

inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x00000001;
inline constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x00000004;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x00000040;

// The provider of the certificate's private key (from its key provider information). Without
// the property CRYPT_E_NO_KEY_PROPERTY; a missing container NTE_BAD_KEYSET; with
// CRYPT_ACQUIRE_COMPARE_KEY_FLAG a key that does not belong to the certificate NTE_BAD_PUBLIC_KEY.
// *callerFree is TRUE: the caller releases the provider with CryptReleaseContext.
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT certificate, DWORD flags, void* reserved,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* provider, DWORD* keySpec, BOOL* callerFree);

// Structure types of the encoder are small numbers passed in the place of a name.
inline const LPCSTR PKCS_RSA_PRIVATE_KEY = reinterpret_cast<LPCSTR>(std::uintptr_t{43});
inline constexpr DWORD CRYPT_ENCODE_ALLOC_FLAG = 0x8000;

// Encodes a structure. The one encoder offered is PKCS_RSA_PRIVATE_KEY: a PRIVATEKEYBLOB to a
// PKCS #1 RSAPrivateKey in DER. Other types give ERROR_FILE_NOT_FOUND (no encoder). With
// CRYPT_ENCODE_ALLOC_FLAG, encoded receives a block to release with LocalFree.
BOOL CryptEncodeObjectEx(DWORD encodingType, LPCSTR structType, const void* structInfo, DWORD flags, void* encodePara,
                         void* encoded, DWORD* encodedSize);

// --- Self-signed certificates ---------------------------------------------------------------

inline constexpr DWORD CERT_CREATE_SELFSIGN_NO_SIGN = 1;
inline constexpr DWORD CERT_CREATE_SELFSIGN_NO_KEY_INFO = 2;

inline constexpr const char* szOID_RSA_SHA1RSA = "1.2.840.113549.1.1.5";
inline constexpr const char* szOID_RSA_SHA256RSA = "1.2.840.113549.1.1.11";
inline constexpr const char* szOID_RSA_SHA384RSA = "1.2.840.113549.1.1.12";
inline constexpr const char* szOID_RSA_SHA512RSA = "1.2.840.113549.1.1.13";
inline constexpr const char* szOID_PKIX_KP_SERVER_AUTH = "1.3.6.1.5.5.7.3.1";
inline constexpr const char* szOID_PKIX_KP_CLIENT_AUTH = "1.3.6.1.5.5.7.3.2";
inline constexpr const char* szOID_SERVER_GATED_CRYPTO = "1.3.6.1.4.1.311.10.3.3";
inline constexpr const char* szOID_SGC_NETSCAPE = "2.16.840.1.113730.4.1";
inline constexpr const char* szOID_COMMON_NAME = "2.5.4.3";

// A certificate whose issuer is its subject, signed with the key of the provider (or of the
// container that keyProvInfo names, created with a new 2048-bit pair when missing). The
// signature algorithm defaults to SHA-1 with RSA as on Windows; the validity to one year from
// now. The key provider information becomes the certificate's property unless
// CERT_CREATE_SELFSIGN_NO_KEY_INFO. The context is in no store.
PCCERT_CONTEXT CertCreateSelfSignCertificate(HCRYPTPROV_OR_NCRYPT_KEY_HANDLE provider, PCERT_NAME_BLOB subjectIssuer,
                                             DWORD flags, PCRYPT_KEY_PROV_INFO keyProvInfo,
                                             PCRYPT_ALGORITHM_IDENTIFIER signatureAlgorithm, SYSTEMTIME* startTime,
                                             SYSTEMTIME* endTime, PCERT_EXTENSIONS extensions);

// --- Chains ---------------------------------------------------------------------------------

inline const HCERTCHAINENGINE HCCE_CURRENT_USER = nullptr;
inline const HCERTCHAINENGINE HCCE_LOCAL_MACHINE = reinterpret_cast<HCERTCHAINENGINE>(std::uintptr_t{1});

inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};
using PCERT_CHAIN_PARA = CERT_CHAIN_PARA*;

inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CACHE_ONLY = 0x80000000;

// Error status bits.
inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x00000000;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x00000001;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x00000008;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x00000010;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x00000020;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x00000040;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x00000080;
inline constexpr DWORD CERT_TRUST_INVALID_EXTENSION = 0x00000100;
inline constexpr DWORD CERT_TRUST_INVALID_POLICY_CONSTRAINTS = 0x00000200;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x00000400;
inline constexpr DWORD CERT_TRUST_INVALID_NAME_CONSTRAINTS = 0x00000800;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_NAME_CONSTRAINT = 0x00001000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_DEFINED_NAME_CONSTRAINT = 0x00002000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_PERMITTED_NAME_CONSTRAINT = 0x00004000;
inline constexpr DWORD CERT_TRUST_HAS_EXCLUDED_NAME_CONSTRAINT = 0x00008000;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x00010000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_TIME_VALID = 0x00020000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_SIGNATURE_VALID = 0x00040000;
inline constexpr DWORD CERT_TRUST_CTL_IS_NOT_VALID_FOR_USAGE = 0x00080000;
inline constexpr DWORD CERT_TRUST_IS_OFFLINE_REVOCATION = 0x01000000;
inline constexpr DWORD CERT_TRUST_NO_ISSUANCE_CHAIN_POLICY = 0x02000000;
inline constexpr DWORD CERT_TRUST_IS_EXPLICIT_DISTRUST = 0x04000000;
inline constexpr DWORD CERT_TRUST_HAS_NOT_SUPPORTED_CRITICAL_EXT = 0x08000000;

// Information status bits.
inline constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x00000001;
inline constexpr DWORD CERT_TRUST_HAS_KEY_MATCH_ISSUER = 0x00000002;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x00000004;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x00000008;
inline constexpr DWORD CERT_TRUST_HAS_PREFERRED_ISSUER = 0x00000100;
inline constexpr DWORD CERT_TRUST_IS_COMPLEX_CHAIN = 0x00010000;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

// One chain from the end certificate (element 0) up to the root (or as far as it was built).
struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

// The chain context; its trust status combines that of its elements. The simulated engine
// builds one simple chain.
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
};
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;

// Builds the certificate's chain at the given time (null: now) for the requested usage, the
// certificates of additionalStore serving as further intermediates. Succeeds whenever a chain
// context could be made: problems of the chain are in its trust status. Release the chain with
// CertFreeCertificateChain.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT certificate, LPFILETIME time,
                             HCERTSTORE additionalStore, PCERT_CHAIN_PARA chainPara, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chainContext);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chainContext);

// --- Chain policies -------------------------------------------------------------------------

inline const LPCSTR CERT_CHAIN_POLICY_BASE = reinterpret_cast<LPCSTR>(std::uintptr_t{1});
inline const LPCSTR CERT_CHAIN_POLICY_SSL = reinterpret_cast<LPCSTR>(std::uintptr_t{4});

inline constexpr DWORD AUTHTYPE_CLIENT = 1;
inline constexpr DWORD AUTHTYPE_SERVER = 2;

inline constexpr DWORD SECURITY_FLAG_IGNORE_REVOCATION = 0x00000080;
inline constexpr DWORD SECURITY_FLAG_IGNORE_UNKNOWN_CA = 0x00000100;
inline constexpr DWORD SECURITY_FLAG_IGNORE_WRONG_USAGE = 0x00000200;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_CN_INVALID = 0x00001000;
inline constexpr DWORD SECURITY_FLAG_IGNORE_CERT_DATE_INVALID = 0x00002000;

struct SSL_EXTRA_CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwAuthType;
  DWORD fdwChecks;
  WCHAR* pwszServerName;
};

struct CERT_CHAIN_POLICY_PARA {
  DWORD cbSize;
  DWORD dwFlags;
  void* pvExtraPolicyPara;
};
using PCERT_CHAIN_POLICY_PARA = CERT_CHAIN_POLICY_PARA*;

struct CERT_CHAIN_POLICY_STATUS {
  DWORD cbSize;
  DWORD dwError;
  LONG lChainIndex;
  LONG lElementIndex;
  void* pvExtraPolicyStatus;
};
using PCERT_CHAIN_POLICY_STATUS = CERT_CHAIN_POLICY_STATUS*;

// Checks a built chain against a policy and puts the verdict in status->dwError (0 when the
// chain passes), with the chain and element index of the certificate at fault (-1 when none).
// The base policy turns the chain's error bits into one code (CERT_E_UNTRUSTEDROOT,
// CERT_E_CHAINING, CERT_E_EXPIRED, CERT_E_PURPOSE, CERT_E_ROLE, TRUST_E_CERT_SIGNATURE, ...); the
// SSL policy adds the check of the server name against the end certificate's DNS or IP
// alternative names, or its common name when it has no DNS name, wildcards allowed in the first
// label. FALSE only when the call itself cannot run (bad arguments).
BOOL CertVerifyCertificateChainPolicy(LPCSTR policyOid, PCCERT_CHAIN_CONTEXT chainContext,
                                      PCERT_CHAIN_POLICY_PARA policyPara, PCERT_CHAIN_POLICY_STATUS policyStatus);

// --- Owners ---------------------------------------------------------------------------------

struct CertContextRelease {
  void operator()(PCCERT_CONTEXT context) const { CertFreeCertificateContext(context); }
};
struct CertStoreRelease {
  void operator()(HCERTSTORE store) const { CertCloseStore(store, 0); }
};
struct CertChainRelease {
  void operator()(PCCERT_CHAIN_CONTEXT chain) const { CertFreeCertificateChain(chain); }
};
struct CryptProvRelease {
  void operator()(HCRYPTPROV provider) const { CryptReleaseContext(provider, 0); }
};
struct CryptKeyRelease {
  void operator()(HCRYPTKEY key) const { CryptDestroyKey(key); }
};

using UniqueCertContext = UniqueResource<PCCERT_CONTEXT, CertContextRelease>;
using UniqueCertStore = UniqueResource<HCERTSTORE, CertStoreRelease>;
using UniqueCertChain = UniqueResource<PCCERT_CHAIN_CONTEXT, CertChainRelease>;
using UniqueCryptProv = UniqueResource<HCRYPTPROV, CryptProvRelease>;
using UniqueCryptKey = UniqueResource<HCRYPTKEY, CryptKeyRelease>;

}  // namespace win
