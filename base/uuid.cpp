/*
 * Makes a UUID from 16 random bytes: fill them, overwrite the version and variant bits, then print
 * them as hexadecimal.
 */
#include "base/uuid.h"

#include <array>
#include <cstdint>
#include <random>
#include <sys/random.h>

namespace mscan {

std::string randomUuid() {
    std::array<std::uint8_t, 16> bytes{};
    std::size_t got = 0;
    // getrandom may deliver fewer bytes than asked for, so the loop continues where it stopped; on
    // failure, random_device refills all 16.
    while (got < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got < bytes.size()) {
        std::random_device device;
        for (auto& b : bytes)
            b = static_cast<std::uint8_t>(device());
    }
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40); // version 4
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80); // RFC 4122 variant
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before these bytes form groups of 8-4-4-4-12 digits, 36 characters in all.
        if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
        out += hex[bytes[i] >> 4];
        out += hex[bytes[i] & 0x0F];
    }
    return out;
}

} // namespace mscan
