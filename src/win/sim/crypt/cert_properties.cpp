// Certificate properties and names of the simulated host's crypto calls.
#include <openssl/objects.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "win/crypt.h"
#include "win/error.h"
#include "win/sim/crypt/cert_context.h"
#include "win/sim/crypt/cert_db.h"
#include "win/sim/host/text.h"

namespace win {

namespace {

using sim::CertificateObject;
using sim::certificateOf;

// The size convention of the property and export calls.
BOOL putBytes(const void* bytes, std::size_t size, void* data, DWORD* dataSize) {
  const auto needed = static_cast<DWORD>(size);
  // A null buffer only asks for the size and counts as success.
  if (data == nullptr) {
    *dataSize = needed;
    return TRUE;
  }
  // Nothing is copied into a short buffer. For a 20-byte hash and *dataSize 16, the caller gets
  // FALSE and *dataSize 20, and can retry with that size.
  if (*dataSize < needed) {
    *dataSize = needed;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(data, bytes, size);
  *dataSize = needed;
  return TRUE;
}

// The size of CRYPT_KEY_PROV_INFO followed by its two UTF-16 texts.
std::size_t keyProviderSize(const sim::KeyProvider& key) {
  // The container text is counted even when it is empty, as its terminator is always written.
  // "abc" takes (3 + 1) * 2 = 8 bytes; an empty provider name takes none. These rules must match
  // fillKeyProvider, which writes without a bounds check of its own.
  const std::size_t containerBytes = (sim::utf8To16(key.container).size() + 1) * sizeof(char16_t);
  const std::size_t providerBytes =
      key.providerName.empty() ? 0 : (sim::utf8To16(key.providerName).size() + 1) * sizeof(char16_t);
  return sizeof(CRYPT_KEY_PROV_INFO) + containerBytes + providerBytes;
}

// The buffer must hold keyProviderSize(key) bytes and be aligned for the structure. The result is
// one block: structure, container text, provider text. Its pointers refer into that block, so
// copying the bytes elsewhere does not carry them along.
void fillKeyProvider(const sim::KeyProvider& key, BYTE* buffer) {
  const std::u16string container = sim::utf8To16(key.container);
  const std::u16string provider = sim::utf8To16(key.providerName);
  auto* info = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buffer);
  *info = CRYPT_KEY_PROV_INFO{};
  auto* text = reinterpret_cast<char16_t*>(buffer + sizeof(CRYPT_KEY_PROV_INFO));
  std::copy(container.begin(), container.end(), text);
  text[container.size()] = 0;
  info->pwszContainerName = text;
  // Without a provider name the pointer stays null from the clearing above, and no text is written
  // for it.
  if (!key.providerName.empty()) {
    char16_t* providerText = text + container.size() + 1;
    std::copy(provider.begin(), provider.end(), providerText);
    providerText[provider.size()] = 0;
    info->pwszProvName = providerText;
  }
  info->dwProvType = key.providerType;
  info->dwFlags = key.flags;
  info->dwKeySpec = key.keySpec;
}

// A certificate outside a store has no row, so its properties live only in the object. Database
// errors leave this function as exceptions, which the caller turns into a Windows error.
void storeProperties(CertificateObject& certificate, const sim::CertificateProperties& properties) {
  if (certificate.store && certificate.rowId != 0) sim::updateStoredProperties(certificate.rowId, properties);
}

// Converts whatever string type the entry uses to UTF-8. A value that cannot be converted gives
// the same empty text as an empty value.
std::string entryText(const X509_NAME_ENTRY* entry) {
  unsigned char* utf8 = nullptr;
  const int length = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(entry));
  if (length < 0) return {};
  std::string text(reinterpret_cast<char*>(utf8), static_cast<std::size_t>(length));
  // ASN1_STRING_to_UTF8 allocates the text, and the caller has to free it.
  OPENSSL_free(utf8);
  return text;
}

std::optional<std::string> firstAttribute(const X509_NAME* name, int nid) {
  // The search begins after the given position, so -1 includes entry 0.
  const int index = X509_NAME_get_index_by_NID(name, nid, -1);
  if (index < 0) return std::nullopt;
  return entryText(X509_NAME_get_entry(name, index));
}

// The type must be GEN_DNS or GEN_EMAIL: any other value would read the rfc822Name member of the
// union for an entry of a different kind.
std::optional<std::string> firstAlternativeName(X509* x509, int type) {
  sim::GeneralNamesPtr names(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x509, NID_subject_alt_name, nullptr, nullptr)));
  // OpenSSL returns null both when the extension is absent and when it does not decode; either way
  // there is no alternative name.
  if (!names) return std::nullopt;
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names.get(), i);
    if (entry->type != type) continue;
    const ASN1_IA5STRING* text = type == GEN_DNS ? entry->d.dNSName : entry->d.rfc822Name;
    // Built from pointer and length, as ASN.1 strings need not end in a zero byte.
    return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(text)),
                       static_cast<std::size_t>(ASN1_STRING_length(text)));
  }
  return std::nullopt;
}

// The short name Windows writes for an attribute in X.500 name texts.
std::string attributeKey(const ASN1_OBJECT* object) {
  // nidOfKey maps these names back, so an attribute added here belongs there too. State is "S"
  // here, where OpenSSL itself writes "ST".
  switch (OBJ_obj2nid(object)) {
    case NID_commonName:
      return "CN";
    case NID_organizationName:
      return "O";
    case NID_organizationalUnitName:
      return "OU";
    case NID_localityName:
      return "L";
    case NID_stateOrProvinceName:
      return "S";
    case NID_countryName:
      return "C";
    case NID_pkcs9_emailAddress:
      return "E";
    case NID_domainComponent:
      return "DC";
    case NID_streetAddress:
      return "STREET";
    case NID_title:
      return "T";
    case NID_givenName:
      return "G";
    case NID_surname:
      return "SN";
    case NID_serialNumber:
      return "SERIALNUMBER";
    // Attributes without a short name are written by number, for example "OID.2.5.4.65", a form
    // whose prefix nidOfKey strips again.
    default: {
      char oid[128] = {};
      OBJ_obj2txt(oid, sizeof(oid), object, 1);
      return std::string("OID.") + oid;
    }
  }
}

// The low byte of strType picks the form and the higher bits are flags. Any form other than
// CERT_SIMPLE_NAME_STR is written as KEY=value.
std::string nameText(const X509_NAME* name, DWORD strType) {
  std::vector<std::string> parts;
  for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
    const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
    std::string value = entryText(entry);
    // The simple form has bare values, without keys and without quoting.
    if ((strType & 0xFF) == CERT_SIMPLE_NAME_STR) {
      parts.push_back(value);
      continue;
    }
    // Quotes values that would otherwise run into the separators or lose their outer spaces when
    // parsed. Inner quotes are doubled: A, "B" becomes "A, ""B""", which parseX500 reads back as
    // one value.
    if (value.find_first_of(",;+=\"<>#\n") != std::string::npos || (!value.empty() && value.front() == ' ') ||
        (!value.empty() && value.back() == ' ')) {
      std::string quoted = "\"";
      for (char c : value) quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
      value = quoted + "\"";
    }
    parts.push_back(attributeKey(X509_NAME_ENTRY_get_object(entry)) + "=" + value);
  }
  // Without the flag the parts keep their encoded order. With it, C=US, O=X becomes O=X, C=US; the
  // text inside each part is unchanged.
  if ((strType & CERT_NAME_STR_REVERSE_FLAG) != 0) std::reverse(parts.begin(), parts.end());
  std::string text;
  for (std::size_t i = 0; i < parts.size(); ++i) text += (i ? ", " : "") + parts[i];
  return text;
}

// Returns UTF-8, and an empty text when the certificate has nothing for the requested type. The
// issuer flag selects the other name and also rules out the alternative names and the friendly
// name, as these describe the subject.
std::string nameOf(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara) {
  CertificateObject& object = *certificateOf(certificate);
  const bool issuer = (flags & CERT_NAME_ISSUER_FLAG) != 0;
  const X509_NAME* name = issuer ? X509_get_issuer_name(object.x509.get()) : X509_get_subject_name(object.x509.get());
  auto simpleDisplay = [&]() -> std::string {
    // The first attribute present wins in this order, whatever the order in the certificate. A
    // name with O=X and CN=Y displays as Y.
    for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
      if (auto value = firstAttribute(name, nid)) return *value;
    }
    if (!issuer) {
      if (auto mail = firstAlternativeName(object.x509.get(), GEN_EMAIL)) return *mail;
    }
    // Last resort: the first entry of any kind, or an empty text for a name without entries.
    return X509_NAME_entry_count(name) > 0 ? entryText(X509_NAME_get_entry(name, 0)) : std::string();
  };
  switch (type) {
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      return simpleDisplay();
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE: {
      // Guards friendlyName, which a setter on another thread may replace. simpleDisplay does not
      // take the mutex, so calling it while holding the lock cannot deadlock.
      std::lock_guard lock(object.mutex);
      if (!issuer && object.properties.friendlyName) return sim::utf16To8(*object.properties.friendlyName);
      return simpleDisplay();
    }
    case CERT_NAME_ATTR_TYPE: {
      if (typePara == nullptr) return {};
      sim::Asn1ObjectPtr wanted(OBJ_txt2obj(static_cast<const char*>(typePara), 1));
      if (!wanted) return {};
      const int index = X509_NAME_get_index_by_OBJ(name, wanted.get(), -1);
      return index < 0 ? std::string() : entryText(X509_NAME_get_entry(name, index));
    }
    // The first DNS alternative name comes before the common name, which serves only as the
    // fallback.
    case CERT_NAME_DNS_TYPE:
      if (!issuer) {
        if (auto dns = firstAlternativeName(object.x509.get(), GEN_DNS)) return *dns;
      }
      return firstAttribute(name, NID_commonName).value_or(std::string());
    case CERT_NAME_EMAIL_TYPE:
      if (!issuer) {
        if (auto mail = firstAlternativeName(object.x509.get(), GEN_EMAIL)) return *mail;
      }
      return firstAttribute(name, NID_pkcs9_emailAddress).value_or(std::string());
    case CERT_NAME_RDN_TYPE:
      // Here typePara points to a DWORD with the string form and flags for nameText; null selects
      // the X.500 form.
      return nameText(name, typePara != nullptr ? *static_cast<const DWORD*>(typePara) : CERT_X500_NAME_STR);
    default:
      return {};
  }
}

// Returns a count of characters including the terminator, so even an empty text gives 1. A short
// buffer is no error: "example" with size 5 stores "exam" and returns 5.
template <typename Char>
DWORD putName(const std::basic_string<Char>& text, Char* buffer, DWORD size) {
  const auto needed = static_cast<DWORD>(text.size() + 1);
  // Returning here for size 0 also keeps size - 1 below from wrapping around.
  if (buffer == nullptr || size == 0) return needed;
  const std::size_t length = std::min<std::size_t>(text.size(), size - 1);
  std::copy_n(text.begin(), length, buffer);
  buffer[length] = 0;
  return static_cast<DWORD>(length + 1);
}

// Takes its own copy of the key to fold it to upper case, so "cn" and "CN" are the same. NID_undef
// means an unknown key, and parseX500 then rejects the entry.
int nidOfKey(std::string key) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values,
  // which UTF-8 bytes can be where char is signed.
  for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  if (key == "CN") return NID_commonName;
  if (key == "O") return NID_organizationName;
  if (key == "OU") return NID_organizationalUnitName;
  if (key == "L") return NID_localityName;
  if (key == "S" || key == "ST") return NID_stateOrProvinceName;
  if (key == "C") return NID_countryName;
  if (key == "E") return NID_pkcs9_emailAddress;
  if (key == "DC") return NID_domainComponent;
  if (key == "STREET") return NID_streetAddress;
  if (key == "T") return NID_title;
  if (key == "G") return NID_givenName;
  if (key == "SN") return NID_surname;
  if (key == "SERIALNUMBER") return NID_serialNumber;
  if (key.rfind("OID.", 0) == 0) key = key.substr(4);
  sim::Asn1ObjectPtr object(OBJ_txt2obj(key.c_str(), 1));
  // Gives NID_undef both for text that is no dotted number and for a valid number that OpenSSL has
  // no entry for.
  return object ? OBJ_obj2nid(object.get()) : NID_undef;
}

std::string trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  // Text of nothing but white space has no first character to keep.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return std::string(text.substr(first, last - first + 1));
}

// Parses "KEY=value, KEY="quoted, value"; ..." into the name; on failure the offset of the
// entry that does not parse.
std::optional<std::size_t> parseX500(const std::string& text, X509_NAME* name) {
  // Entries parsed before a failure stay in the name, so the caller must discard it then. An empty
  // text succeeds with a name without entries.
  std::size_t i = 0;
  while (i < text.size()) {
    // Remembered because i moves on through the value. In "CN=a, X=b" the unknown key X reports
    // offset 5, the space after the comma.
    const std::size_t entryStart = i;
    const std::size_t equals = text.find('=', i);
    // The search does not stop at separators. In "foo, CN=a" the key becomes "foo, CN", which is
    // unknown, so the entry fails at offset 0.
    if (equals == std::string::npos) return entryStart;
    const int nid = nidOfKey(trimmed(std::string_view(text).substr(i, equals - i)));
    if (nid == NID_undef) return entryStart;
    i = equals + 1;
    while (i < text.size() && text[i] == ' ') ++i;
    std::string value;
    // In a quoted value separators are plain characters and spaces are kept.
    if (i < text.size() && text[i] == '"') {
      ++i;
      while (true) {
        // The text ended before the closing quote.
        if (i >= text.size()) return entryStart;
        if (text[i] == '"') {
          // Two quotes in a row stand for one quote in the value; a single one ends it.
          if (i + 1 < text.size() && text[i + 1] == '"') {
            value += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        value += text[i++];
      }
      while (i < text.size() && text[i] == ' ') ++i;
      // After the closing quote only a separator or the end may follow, so CN="a"b is refused.
      if (i < text.size() && text[i] != ',' && text[i] != ';') return entryStart;
    } else {
      // An unquoted value runs to the next separator and loses its outer white space. An equals
      // sign inside it is kept as part of the value.
      const std::size_t end = text.find_first_of(",;", i);
      value = trimmed(std::string_view(text).substr(i, end == std::string::npos ? std::string::npos : end - i));
      i = end == std::string::npos ? text.size() : end;
    }
    // Position -1 with set 0 appends the entry as a relative name of its own, so the encoded order
    // is the order of the text.
    if (X509_NAME_add_entry_by_NID(name, nid, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                   static_cast<int>(value.size()), -1, 0) != 1) {
      return entryStart;
    }
    if (i < text.size()) ++i;  // the separator
  }
  return std::nullopt;
}

// The low 16 bits of flags choose the format, the higher ones the line ends. CRYPT_STRING_NOCRLF
// wins over CRYPT_STRING_NOCR, since no line end is written at all then.
std::string hexText(const BYTE* bytes, DWORD size, DWORD flags) {
  static constexpr char digits[] = "0123456789abcdef";
  const DWORD format = flags & 0xFFFF;
  const bool oneLine = (flags & CRYPT_STRING_NOCRLF) != 0;
  const char* lineEnd = (flags & CRYPT_STRING_NOCR) != 0 ? "\n" : "\r\n";
  std::string out;
  for (DWORD i = 0; i < size; ++i) {
    if (format == CRYPT_STRING_HEX) {
      if (oneLine) {
        if (i > 0) out += ' ';
      } else if (i % 16 == 0) {
        out += '\t';
      } else {
        out += i % 16 == 8 ? "  " : " ";
      }
    }
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 0xF];
    // Ends a full line or the last, shorter one. The two conditions share one test so that exactly
    // 16 bytes get one line end and not two.
    if (format == CRYPT_STRING_HEX && !oneLine && (i % 16 == 15 || i + 1 == size)) out += lineEnd;
  }
  if (format == CRYPT_STRING_HEXRAW && !oneLine) out += lineEnd;
  return out;
}

std::string base64Text(const BYTE* bytes, DWORD size, DWORD flags) {
  // Each started group of three bytes becomes four characters: 10 bytes give 4 * (12 / 3) = 16.
  // EVP_EncodeBlock also writes a zero after them, which lands on the string's own terminator.
  std::string encoded(4 * ((size + 2) / 3), '\0');
  const int length = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()), bytes, static_cast<int>(size));
  encoded.resize(static_cast<std::size_t>(std::max(length, 0)));
  const bool oneLine = (flags & CRYPT_STRING_NOCRLF) != 0;
  const std::string lineEnd = (flags & CRYPT_STRING_NOCR) != 0 ? "\n" : "\r\n";
  std::string out;
  if ((flags & 0xFFFF) == CRYPT_STRING_BASE64HEADER) out += "-----BEGIN CERTIFICATE-----" + lineEnd;
  if (oneLine) {
    out += encoded;
  } else {
    // Lines have 64 characters, the last one what remains: 100 characters give lines of 64 and 36.
    for (std::size_t i = 0; i < encoded.size(); i += 64) out += encoded.substr(i, 64) + lineEnd;
  }
  if ((flags & 0xFFFF) == CRYPT_STRING_BASE64HEADER) out += "-----END CERTIFICATE-----" + lineEnd;
  return out;
}

}  // namespace

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD propId, void* data, DWORD* dataSize) {
  if (certificate == nullptr || dataSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CertificateObject& object = *certificateOf(certificate);
  // Read without the mutex, because newCertificate sets the hash before the object is handed out
  // and it is no part of the guarded properties.
  if (propId == CERT_SHA1_HASH_PROP_ID) return putBytes(object.sha1.data(), object.sha1.size(), data, dataSize);
  // Held until the data is copied, so size and content belong to the same value. Between a
  // caller's size query and its second call the property may still change, and the second call can
  // then report ERROR_MORE_DATA.
  std::lock_guard lock(object.mutex);
  const sim::CertificateProperties& properties = object.properties;
  if (propId == CERT_FRIENDLY_NAME_PROP_ID && properties.friendlyName) {
    const std::u16string& name = *properties.friendlyName;
    // The size is in bytes and includes the terminator: "abc" needs (3 + 1) * 2 = 8.
    return putBytes(name.c_str(), (name.size() + 1) * sizeof(char16_t), data, dataSize);
  }
  if (propId == CERT_ENHKEY_USAGE_PROP_ID && properties.enhancedKeyUsage) {
    return putBytes(properties.enhancedKeyUsage->data(), properties.enhancedKeyUsage->size(), data, dataSize);
  }
  if (propId == CERT_KEY_PROV_INFO_PROP_ID && properties.keyProvider) {
    const auto needed = static_cast<DWORD>(keyProviderSize(*properties.keyProvider));
    if (data == nullptr) {
      *dataSize = needed;
      return TRUE;
    }
    if (*dataSize < needed) {
      *dataSize = needed;
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    // The texts' pointers must point into the caller's buffer.
    fillKeyProvider(*properties.keyProvider, static_cast<BYTE*>(data));
    *dataSize = needed;
    return TRUE;
  }
  // Reached for an unknown property id as well as for a known property that is not set.
  SetLastError(CRYPT_E_NOT_FOUND);
  return FALSE;
}

BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT certificate, DWORD propId, DWORD /*flags*/, const void* data) {
  if (certificate == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  CertificateObject& object = *certificateOf(certificate);
  // The change is made on a copy, so an unknown id or a failed database write leaves the object's
  // properties as they were.
  sim::CertificateProperties updated;
  {
    std::lock_guard lock(object.mutex);
    updated = object.properties;
  }
  const auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
  switch (propId) {
    case CERT_FRIENDLY_NAME_PROP_ID:
      // Null data removes the property; the database column then becomes NULL.
      if (blob == nullptr) {
        updated.friendlyName.reset();
      } else {
        // cbData counts bytes, so "abc" with its terminator arrives as 8 bytes or 4 units.
        std::u16string name(reinterpret_cast<const char16_t*>(blob->pbData), blob->cbData / sizeof(char16_t));
        // The stored name ends before the first zero, here at 3 units.
        // CertGetCertificateContextProperty adds the terminator again.
        if (const auto nul = name.find(u'\0'); nul != std::u16string::npos) name.resize(nul);
        updated.friendlyName = name;
      }
      break;
    case CERT_ENHKEY_USAGE_PROP_ID:
      if (blob == nullptr) {
        updated.enhancedKeyUsage.reset();
      } else {
        // Copies the bytes, so the caller may free its blob after the call.
        updated.enhancedKeyUsage = std::vector<BYTE>(blob->pbData, blob->pbData + blob->cbData);
      }
      break;
    case CERT_KEY_PROV_INFO_PROP_ID:
      if (data == nullptr) {
        updated.keyProvider.reset();
      } else {
        const auto* info = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
        // A null text becomes an empty one. For the provider name fillKeyProvider turns empty back
        // into null on the way out.
        auto narrow = [](const char16_t* text) {
          return text == nullptr ? std::string() : sim::utf16To8({text, sim::wideLength(text)});
        };
        updated.keyProvider = sim::KeyProvider{narrow(info->pwszContainerName), narrow(info->pwszProvName),
                                               info->dwProvType, info->dwFlags, info->dwKeySpec};
      }
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // The database comes first and the object second, so when the write throws, the object does not
  // show a value that was never stored. The catch also keeps exceptions from crossing the
  // Windows-style call.
  try {
    storeProperties(object, updated);
  } catch (const std::exception&) {
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  std::lock_guard lock(object.mutex);
  object.properties = std::move(updated);
  return TRUE;
}

BOOL CertSetEnhancedKeyUsage(PCCERT_CONTEXT certificate, PCERT_ENHKEY_USAGE usage) {
  // A null usage removes the property. A usage with zero identifiers is different: it is stored as
  // an empty sequence and can be read back.
  if (usage == nullptr) return CertSetCertificateContextProperty(certificate, CERT_ENHKEY_USAGE_PROP_ID, 0, nullptr);
  std::vector<std::string> oids;
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) oids.emplace_back(usage->rgpszUsageIdentifier[i]);
  std::vector<BYTE> der = sim::encodeEnhancedKeyUsage(oids);
  // Even an empty usage encodes to two bytes, so an empty result means that the encoding failed,
  // for example on an identifier that is not a dotted number.
  if (der.empty()) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  // The blob borrows der, which outlives the call below; the setter makes its own copy.
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(der.size()), der.data()};
  return CertSetCertificateContextProperty(certificate, CERT_ENHKEY_USAGE_PROP_ID, 0, &blob);
}

DWORD CertGetNameStringA(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, LPSTR name,
                         DWORD nameSize) {
  // Sizes and truncation count UTF-8 bytes here: a name of the single letter é needs 3 with its
  // terminator. A null certificate gives an empty text and the result 1.
  const std::string text = certificate == nullptr ? std::string() : nameOf(certificate, type, flags, typePara);
  return putName(text, name, nameSize);
}

DWORD CertGetNameStringW(PCCERT_CONTEXT certificate, DWORD type, DWORD flags, void* typePara, LPWSTR name,
                         DWORD nameSize) {
  const std::string text = certificate == nullptr ? std::string() : nameOf(certificate, type, flags, typePara);
  // Converted before putName, so nameSize and the result count UTF-16 units: the single letter é
  // needs 2 here.
  return putName(sim::utf8To16(text), name, nameSize);
}

BOOL CertStrToNameA(DWORD /*encodingType*/, LPCSTR x500, DWORD /*strType*/, void* /*reserved*/, BYTE* encoded,
                    DWORD* encodedSize, LPCSTR* errorString) {
  // Cleared first, so after success or a parameter error the caller does not find an old pointer.
  if (errorString != nullptr) *errorString = nullptr;
  if (x500 == nullptr || encodedSize == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  sim::X509NamePtr name(X509_NAME_new());
  const std::string text(x500);
  if (const auto bad = parseX500(text, name.get())) {
    // parseX500 works on a copy with the same offsets, but the pointer goes into the caller's own
    // text and is valid only as long as that text.
    if (errorString != nullptr) *errorString = x500 + *bad;
    SetLastError(CRYPT_E_INVALID_X500_STRING);
    return FALSE;
  }
  // The first call only measures and the second writes. putBytes then applies the usual size
  // rules, so a null output buffer still has the text parsed and reports the exact size.
  const int length = i2d_X509_NAME(name.get(), nullptr);
  std::vector<BYTE> der(static_cast<std::size_t>(std::max(length, 0)));
  BYTE* cursor = der.data();
  i2d_X509_NAME(name.get(), &cursor);
  return putBytes(der.data(), der.size(), encoded, encodedSize);
}

BOOL CryptBinaryToStringA(const BYTE* binary, DWORD binarySize, DWORD flags, LPSTR text, DWORD* size) {
  if (binary == nullptr || size == nullptr) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::string out;
  // Only the low 16 bits name the format, so the line end flags do not disturb the choice.
  switch (flags & 0xFFFF) {
    case CRYPT_STRING_HEX:
    case CRYPT_STRING_HEXRAW:
      out = hexText(binary, binarySize, flags);
      break;
    case CRYPT_STRING_BASE64:
    case CRYPT_STRING_BASE64HEADER:
      out = base64Text(binary, binarySize, flags);
      break;
    default:
      SetLastError(ERROR_INVALID_PARAMETER);
      return FALSE;
  }
  // The size query includes the terminator, while a successful copy reports the length without it.
  // Two bytes as CRYPT_STRING_HEXRAW with CRYPT_STRING_NOCRLF give 4 characters: the query returns
  // 5 and the copy sets *size to 4.
  if (text == nullptr) {
    *size = static_cast<DWORD>(out.size() + 1);
    return TRUE;
  }
  // Equality also fails, since the terminator needs one place more: 4 characters do not fit a
  // buffer of 4. Nothing is written to the text then, unlike in putName, which truncates.
  if (*size <= out.size()) {
    *size = static_cast<DWORD>(out.size() + 1);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(text, out.c_str(), out.size() + 1);
  *size = static_cast<DWORD>(out.size());
  return TRUE;
}

}  // namespace win
