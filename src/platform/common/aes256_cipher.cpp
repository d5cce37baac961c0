/*
 * Turns secret texts into hexadecimal AES-256-GCM cipher texts and back. The text functions check
 * lengths, decode key and IV and call the two primitives, which share prepareContext for the
 * OpenSSL set-up. AES256DecryptCipher and AES256CanDecrypt both go through AES256DecryptString, so
 * its checks hold for them too. AES256CipherAuth sits on top and keeps the IV next to the cipher
 * text, since decrypting needs the same key, IV and associated data as encrypting. Decoded keys
 * and padded plain texts are held by Wiped guards, which clear them on each return.
 */
#include "platform/common/aes256_cipher.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <memory>
#include <optional>

#include "constants/security_constants.h"
#include "base/logging.h"
#include "platform/common/random_hex.h"

namespace Velun {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t IV_BYTES = 16;
constexpr std::size_t TAG_BYTES = 16;
// The unit plain texts are padded to, twice the AES block; GCM itself needs no padding. The
// minimum length in isValidSerializedString counts on this value.
constexpr std::size_t BLOCK_BYTES = 32;

#define CIPHER_LOG VELUN_LOG("---", debug)

using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// Bytes from hexadecimal of either case; the reason when the text is not hexadecimal.
std::optional<std::vector<unsigned char>> decodeHex(std::string_view text, std::string& error) {
  if (text.size() % 2 != 0) {
    error = "odd number of hexadecimal digits";
    return std::nullopt;
  }
  std::vector<unsigned char> bytes(text.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const int high = hexDigitValue(text[2 * i]);
    const int low = hexDigitValue(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      error = "character is not a hexadecimal digit";
      return std::nullopt;
    }
    // For "4f" high is 4 and low is 15, so the byte is 4 * 16 + 15 = 79.
    bytes[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return bytes;
}

std::optional<std::vector<unsigned char>> decodeHexLogged(std::string_view text) {
  std::string error;
  auto bytes = decodeHex(text, error);
  if (!bytes) CIPHER_LOG << "Error decoding hex: " << error;
  return bytes;
}

// The built-in material, read in one place: an empty text selects it.
const std::string& ivOrDefault(const std::string& iv) { return iv.empty() ? TEXT_AES_DEFAULT_IV : iv; }

const std::string& aadOrDefault(const std::string& aad) { return aad.empty() ? TEXT_AES_ASSOCIATED_DATA : aad; }

std::int32_t aadLength(const std::string& aad) { return static_cast<std::int32_t>(aadOrDefault(aad).size()); }

// The pointer leads into the argument or the built-in text without a copy, so that string must
// outlive its use. Pair it with aadLength of the same argument, as both choose the text by the
// same rule.
const unsigned char* aadBytes(const std::string& aad) {
  return reinterpret_cast<const unsigned char*>(aadOrDefault(aad).data());
}

// Wipes a buffer that held plain text or key bytes before it is released.
struct Wiped {
  // A reference, so the destructor clears what the vector holds at that moment, even if it was
  // filled after the guard was made. Declare the guard after its vector: locals are destroyed in
  // reverse order, so the wipe comes before the release.
  std::vector<unsigned char>& bytes;
  ~Wiped() {
    if (!bytes.empty()) OPENSSL_cleanse(bytes.data(), bytes.size());
  }
};

// The steps both directions share: a context for AES-256-GCM with the 16-byte IV length, the key
// and IV set and the associated data passed; empty after a logged failure.
CipherContext prepareContext(bool encrypt, const unsigned char* key, const unsigned char* iv, const unsigned char* aad,
                             std::int32_t aadLength) {
  CipherContext context(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!context) {
    CIPHER_LOG << "Error, failed to create EVP cipher contect.";
    return context;
  }
  const int direction = encrypt ? 1 : 0;
  // The first call sets only cipher and direction. Key and IV must wait until the IV length is
  // set, because GCM's default is 12 bytes, not IV_BYTES. In the last step the null output pointer
  // marks the input as associated data, which has to go in before any text.
  if (EVP_CipherInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, direction) != 1) {
    CIPHER_LOG << (encrypt ? "Error, failed to initialize encryption operation."
                           : "Error, failed to initialize decryption operation.");
  } else if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(IV_BYTES), nullptr) != 1) {
    CIPHER_LOG << "Error, failed to set IV length.";
  } else if (EVP_CipherInit_ex(context.get(), nullptr, nullptr, key, iv, direction) != 1) {
    CIPHER_LOG << "Error, failed to initialize key and IV.";
  } else if (int length = 0; EVP_CipherUpdate(context.get(), nullptr, &length, aad, aadLength) != 1) {
    CIPHER_LOG << "Error, failed to provide AAD data.";
  } else {
    return context;
  }
  context.reset();
  return context;
}

}  // namespace

std::int32_t AES256GCMEncrypt(const unsigned char* plaintext, std::int32_t plaintextLength, const unsigned char* aad,
                              std::int32_t aadLength, const unsigned char* key, const unsigned char* iv,
                              unsigned char* ciphertext, unsigned char* tag) {
  const CipherContext context = prepareContext(true, key, iv, aad, aadLength);
  if (!context) return 0;
  int length = 0;
  if (EVP_EncryptUpdate(context.get(), ciphertext, &length, plaintext, plaintextLength) != 1) {
    CIPHER_LOG << "Error, failed to obtain encrypted output.";
    return 0;
  }
  int total = length;
  if (EVP_EncryptFinal_ex(context.get(), ciphertext + total, &length) != 1) {
    CIPHER_LOG << "Error, failed to finalize encryption.";
    return 0;
  }
  total += length;
  // The tag exists only once the final step has run, so this order is fixed.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(TAG_BYTES), tag) != 1) {
    CIPHER_LOG << "Error, failed to get tag.";
    return 0;
  }
  return total;
}

// Writes to plaintext before the tag is checked, so on a result of 0 the caller must discard the
// buffer. AES256DecryptString therefore decrypts into a local one.
std::int32_t AES256GCMDecrypt(const unsigned char* ciphertext, std::int32_t ciphertextLength, const unsigned char* aad,
                              std::int32_t aadLength, const unsigned char* tag, const unsigned char* key,
                              const unsigned char* iv, unsigned char* plaintext) {
  const CipherContext context = prepareContext(false, key, iv, aad, aadLength);
  if (!context) return 0;
  int length = 0;
  if (EVP_DecryptUpdate(context.get(), plaintext, &length, ciphertext, ciphertextLength) != 1) {
    CIPHER_LOG << "Error, failed to obtain plaintext output.";
    return 0;
  }
  const int total = length;
  // The control call takes a non-const pointer, hence the copy. The tag must be set before
  // EVP_DecryptFinal_ex, which compares it with the computed one.
  std::array<unsigned char, TAG_BYTES> expected{};
  std::copy_n(tag, TAG_BYTES, expected.begin());
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(TAG_BYTES), expected.data()) != 1) {
    CIPHER_LOG << "Error, failed to set expected tag.";
    return 0;
  }
  // A tag that does not verify is reported by the caller.
  if (EVP_DecryptFinal_ex(context.get(), plaintext + total, &length) != 1) return 0;
  return total + length;
}

std::string AES256EncryptString(const std::string& plaintext, const std::string& key, const std::string& iv,
                                const std::string& associatedData) {
  if (plaintext.empty()) {
    CIPHER_LOG << "Empty plaintext is given.";
    return {};
  }
  if (key.size() != 2 * KEY_BYTES) {
    CIPHER_LOG << "Key length is different from " << 2 * KEY_BYTES << " bytes.";
    return {};
  }
  const std::string& ivText = ivOrDefault(iv);
  if (ivText.size() != 2 * IV_BYTES) {
    CIPHER_LOG << "IV length is different from " << 2 * IV_BYTES << " bytes.";
    return {};
  }
  auto keyBytes = decodeHexLogged(key);
  if (!keyBytes) return {};
  Wiped wipeKey{*keyBytes};
  const auto ivBytes = decodeHexLogged(ivText);
  if (!ivBytes) return {};

  // Rounds up to whole units: 5 bytes give (5 + 31) / 32 * 32 = 32, 32 stay 32 and 33 become 64.
  // AES256DecryptCipher later cuts the zero fill off.
  const std::size_t padded = (plaintext.size() + BLOCK_BYTES - 1) / BLOCK_BYTES * BLOCK_BYTES;
  std::vector<unsigned char> buffer(padded, 0);
  Wiped wipeBuffer{buffer};
  std::copy(plaintext.begin(), plaintext.end(), buffer.begin());
  std::vector<unsigned char> cipher(padded);
  std::array<unsigned char, TAG_BYTES> tag{};
  const std::int32_t written =
      AES256GCMEncrypt(buffer.data(), static_cast<std::int32_t>(padded), aadBytes(associatedData),
                       aadLength(associatedData), keyBytes->data(), ivBytes->data(), cipher.data(), tag.data());
  // An empty text was refused above, so padded is at least 32 and the primitive's 0 for failure
  // cannot match it.
  if (written < 0 || static_cast<std::size_t>(written) != padded) {
    CIPHER_LOG << "AES256 encryption operation failed.";
    return {};
  }
  return toUpperHex(cipher.data(), cipher.size()) + toUpperHex(tag.data(), tag.size());
}

bool AES256DecryptString(const std::string& ciphertext, const std::string& key, const std::string& iv,
                         std::vector<unsigned char>& plaintext, const std::string& associatedData) {
  if (ciphertext.empty()) {
    CIPHER_LOG << "Empty ciphertext length.";
    return false;
  }
  if (ciphertext.size() % (2 * TAG_BYTES) != 0) {
    CIPHER_LOG << "Invalid ciphertext length.";
    return false;
  }
  if (key.size() != 2 * KEY_BYTES) {
    CIPHER_LOG << "Key length is different from " << 2 * KEY_BYTES << " bytes.";
    return false;
  }
  const std::string& ivText = ivOrDefault(iv);
  if (ivText.size() != 2 * IV_BYTES) {
    CIPHER_LOG << "iv is different from " << 2 * IV_BYTES << " bytes.";
    return false;
  }
  auto keyBytes = decodeHexLogged(key);
  if (!keyBytes) return false;
  Wiped wipeKey{*keyBytes};
  const auto ivBytes = decodeHexLogged(ivText);
  if (!ivBytes) return false;
  // The last 32 digits are the tag: of 96 digits, 64 are cipher text. A text of just 32 digits
  // leaves no cipher text and fails the read < 1 test below.
  const std::size_t cipherDigits = ciphertext.size() - 2 * TAG_BYTES;
  const auto cipher = decodeHexLogged(std::string_view(ciphertext).substr(0, cipherDigits));
  if (!cipher) return false;
  const auto tag = decodeHexLogged(std::string_view(ciphertext).substr(cipherDigits));
  if (!tag) return false;

  std::vector<unsigned char> buffer(cipher->size(), 0);
  Wiped wipeBuffer{buffer};
  const std::int32_t read =
      AES256GCMDecrypt(cipher->data(), static_cast<std::int32_t>(cipher->size()), aadBytes(associatedData),
                       aadLength(associatedData), tag->data(), keyBytes->data(), ivBytes->data(), buffer.data());
  if (read < 1) {
    CIPHER_LOG << "AES256 decryption operation failed. ";
    return false;
  }
  plaintext = buffer;
  return true;
}

std::string AES256DecryptCipher(const std::string& ciphertext, const std::string& key, const std::string& iv,
                                const std::string& associatedData) {
  std::vector<unsigned char> bytes;
  Wiped wipeBytes{bytes};
  if (!AES256DecryptString(ciphertext, key, iv, bytes, associatedData)) {
    CIPHER_LOG << "AES256DecryptCipher: Cannot decrypt the cipher";
    return {};
  }
  // Ending at the first zero byte drops the padding; a text that fills its last unit has no
  // padding and is taken whole. A zero byte inside the encrypted text ends the result there as
  // well.
  const auto end = std::find(bytes.begin(), bytes.end(), static_cast<unsigned char>(0));
  return std::string(bytes.begin(), end);
}

// Runs the full decryption, since only the tag check at its end tells whether key, IV and
// associated data fit.
bool AES256CanDecrypt(const std::string& ciphertext, const std::string& key, const std::string& iv,
                      const std::string& associatedData) {
  std::vector<unsigned char> bytes;
  Wiped wipeBytes{bytes};
  return AES256DecryptString(ciphertext, key, iv, bytes, associatedData);
}

// Gives 64 digits, the key length the text functions demand. An empty agent key gives an empty
// result, which their length check refuses.
std::string AES256DeriveSettingsKey(const std::string& agentKey) {
  return AES256DeriveKey(agentKey, KEY_BYTES, TEXT_KEY_DERIVATION_CONSTANT);
}

std::string AES256DeriveKey(const std::string& key, std::size_t n, const std::string& constant) {
  if (key.empty() || n == 0 || n > KEY_BYTES || constant.size() < 2 * n) return {};
  std::vector<unsigned char> bytes(n, 0);
  Wiped wipeBytes{bytes};
  std::copy_n(key.begin(), std::min(key.size(), n), bytes.begin());
  const auto addend = decodeHexLogged(std::string_view(constant).substr(0, 2 * n));
  if (!addend) return {};
  // The sum wraps within a byte: "a" is 0x61, and with a constant byte of 0xF0 the sum 0x151 keeps
  // 0x51. Past the end of a short key the bytes are 0, so the constant's bytes come out unchanged.
  for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(bytes[i] + (*addend)[i]);
  return toUpperHex(bytes.data(), bytes.size());
}

AES256CipherAuth::AES256CipherAuth(const std::string& text, const std::string& key, bool serialized,
                                   const std::string& associatedData)
    : key(key) {
  if (!serialized) {
    plainText = text;
    iv = genRandHexString(IV_BYTES);
    // Without a random IV the encryption would fall back to the shared default IV and the stored
    // form would lack its IV: refuse instead.
    if (!iv.empty()) cipherText = AES256EncryptString(plainText, key, iv, associatedData);
    if (!cipherText.empty()) {
      valid = true;
    } else {
      // Empties the IV too, so serialize() gives an empty string rather than an IV without its
      // cipher text.
      clear();
      CIPHER_LOG << "AES256CipherAuth: Couldn't encrypt - invalid encryption key";
    }
    return;
  }
  if (!isValidSerializedString(text)) {
    CIPHER_LOG << "AES256CipherAuth: Invalid serialized string: ****";
    return;
  }
  // serialize() puts the 32 IV digits first, so fixed positions split the text.
  iv = text.substr(0, 2 * IV_BYTES);
  cipherText = text.substr(2 * IV_BYTES);
  plainText = AES256DecryptCipher(cipherText, key, iv, associatedData);
  if (!plainText.empty()) {
    valid = true;
  } else {
    clear();
    CIPHER_LOG << "AES256CipherAuth: Couldn't decrypt - Invalid encryption key.";
  }
}

void AES256CipherAuth::clear() {
  iv.clear();
  plainText.clear();
  cipherText.clear();
  key.clear();
  valid = false;
}

bool AES256CipherAuth::isValidSerializedString(const std::string& text) {
  // 128 is 32 digits of IV, 64 for one padded unit and 32 of tag. Other lengths are left to
  // AES256DecryptString: 129 digits pass here, but the 97 after the IV are not a multiple of 32
  // and fail there.
  if (text.size() >= 128 && text.find_first_not_of("0123456789abcdefABCDEF") == std::string::npos) return true;
  // A stored secret is never written to the log, not even in its encrypted form.
  CIPHER_LOG << "AES256CipherAuth::isValidSerializedString: Invalid IV or Cipher: ****";
  return false;
}

}  // namespace Velun
