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
    "<RSAKeyValue><Modulus>qelGPUNJxLWSj68zswUKlkdwbwmE0rGrubKL1jZGjVq4jFHIkVsCqj5Aj5I2zM2904CuX9yGbNm3jwgWGGtvkTSJsNKiQ1Folmnva42S8y8OJqPh3+zNmVugkptYv2RxNL4Rn/eYBLIX5aDoSHtNoZ48Q2chMC2FkxyuCcvTX1QtCj2hPEtJ6F5yYecbrbnsnC695o1eVqOcNDEhVLraWdE6mb4W5JFrQUpyYuutsj+PSsvS3z0fnNBVyOQaCqBX0drn8w6+Rueoz15RSOHLZUOhyMR90P46aqDQ1rOIHKNXogVZ1dt2aGetooBDSqpZ0vSpIpOaTyWhqB8RO2X+A6auF+vq8sBGTB+Lc3g+qA8YdPvguX6vDaRkB7WBssCYP7Jit4TkZwFREUZUT4NZzwUKwTYjY7A83WGbNvX4koAPceZD3M3A3a8ar18UNqN8codIqcjmKA62sui8355OSHslfye/H9+CPOVQzCwYSZUNHG2M5+vEYbpOhPerXT/1</Modulus><Exponent>AQAB</Exponent></RSAKeyValue>";
// clang-format on
// Shared with the release tool: separates release signatures from any other use of the key.
inline constexpr std::string_view releaseSigningTag = "MerivantisScanSig";

// True in the test build.
extern const bool isTest;

// Origins a web page may call the service from: "*" (any page) or a comma-separated list of
// scheme://host[:port], set when the project is configured (MSCAN_ALLOWED_ORIGINS).
extern const std::string_view allowedOrigins;

} // namespace mscan::BuildInfo
