/*
 * Factories for the digest prefix and the PEM key, each run by the first reader of its Lazy.
 */
#include "constants/release_constants.h"

namespace Velun::detail {

// Kept as text because its characters are hashed: a changed digit changes the digest, and existing
// signatures no longer match.
std::string makeVerificationPrefix() { return "12195026657509860339017377758"; }

std::string makeReleasePublicKey() {
  return
    "-----BEGIN PUBLIC KEY-----\n"
    "MIIBIjANBgkqhkiG9w0BAQEFAAOCAQ8AMIIBCgKCAQEAr3GJiyNOWZ1t/PnN2Xq8\n"
    "j4mClzyML5zufWSF1MUiUFumEdm+y4KZrDqsp4wbwzaZylAhifMyp1Z4jziJqfQG\n"
    "PmhZveiBoRcSU2G/5zfedFAn3eatqkwkS6zgNnGnr+rRihoaasnKLdSYLwkzk1Wz\n"
    "4Sejda3rGqXPR8tON5z5sXpPuAe3cdz1aYf5YU3JA18yZO03bWsQIMWKK6A4hRKk\n"
    "WVZRYKk/aJ7xc4b3XHLSGHHyDCb16zTdaA5Sykq+9uLmY31yRg0qGma1IctWQlcm\n"
    "cUmPaW+8ZzICYwiF5Xeg3ChFGQQADa0aZ1MS04orpjlONRBlaYvo8bk2fMcCBVbj\n"
    "WQIDAQAB\n"
    "-----END PUBLIC KEY-----\n";
}

}  // namespace Velun::detail
