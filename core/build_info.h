#pragma once
// The constants of the build. The production and the test build come from one tree and differ
// only in isTest (defined by the variant object each executable links).

#include <string_view>

namespace mscan::BuildInfo {

inline constexpr std::string_view version = "1.0.0";
// Eight digits, year, month, day; the whole body of "/status".
inline constexpr std::string_view buildDate = "20261219";
// Base address of the release files; always ends with "/".
inline constexpr std::string_view updateURL =
    "https://releases.merivantis.example/clib/merivantis-scan/release/mac/";
// The public release key: RSA, 3072-bit modulus, in the XML key-value form, on one line.
// clang-format off
inline constexpr std::string_view publicKey =
    "<RSAKeyValue><Modulus>nufogl/VCfdoYuOjuAOvbvQGAwguH1vZa+Cs1RzDj6gb9RyQm0EiDpXOaa7rszqXbjWABMk0Hn5rco3uCHjV4VlrDO0QPA27TX+Muzm1t+gMFfS/TnOp/MonaFEW8I360RavV6+x7+idWkqkBPQ7vlr+wcmjWTJYumo8jzzoF9ilSEjHvPrvzDkpdPHCBFYs0V/xAjat+VibhjylyHulSN5/LJGsWy3/0LaI8WxwiguUfI88fKOOpqw9ui0siBCtHzQaUIIEVfrlypYsXS2C0284Z4Cz3SsYsK36YDfxNfb4JIJ3eQcw2CIl05FP3QaN0Jm+qBUOEvGQ5wrZ1E5Ht1hZc/O0krm5hmoymrg6HNUPouY0rCKjNpz6yiQ36FIblUQBz2tglQTsXNHGDlV5VlgDE1m1jPJj8QPARHuEdXbMnFdvlnmzntOcHP7Ej7T8u2HJjtkm9rkTDFqyy8Uwj0rtrA9nVJtfxsH+HmBiZTmOlE76BTp1q56wJ9t8ByKb</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
// clang-format on
// Shared with the release tool: separates release signatures from any other use of the key.
inline constexpr std::string_view releaseSigningTag = "MerivantisScanSig";

// True in the test build.
extern const bool isTest;

// Origins a web page may call the service from: "*" (any page) or a comma-separated list of
// scheme://host[:port], set when the project is configured (MSCAN_ALLOWED_ORIGINS).
extern const std::string_view allowedOrigins;

} // namespace mscan::BuildInfo
