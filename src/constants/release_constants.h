// The texts on which the verification of release metadata files rests, and the built-in key that
// checks their signatures.
//
// A metadata file is signed over its text (carriage returns removed) up to the first occurrence
// of TEXT_VERIFICATION_CODE; the value of that key is the Base64 RSA signature (PKCS #1 v1.5)
// of the SHA-1 digest of TEXT_VERIFICATION_PREFIX followed by the signed text. The prefix and the
// public key are built-in secrets of the release process and the program's own: no setting
// replaces them; never log them. Both are kept in one source file and made on first use.
#pragma once

#include <string>

#include "constants/lazy.h"

namespace Velun {

inline const std::string TEXT_VERIFICATION_CODE = "Verification-Code";

namespace detail {
std::string makeVerificationPrefix();
std::string makeReleasePublicKey();
}  // namespace detail

// 29 decimal digits, the same as where metadata files are signed.
inline constinit const Lazy<std::string> TEXT_VERIFICATION_PREFIX{&detail::makeVerificationPrefix};
// PEM text of a 2048-bit RSA public key in SubjectPublicKeyInfo form.
inline constinit const Lazy<std::string> TEXT_RELEASE_PUBLIC_KEY{&detail::makeReleasePublicKey};

}  // namespace Velun
