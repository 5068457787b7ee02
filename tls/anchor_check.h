#pragma once
// What the administrator's helper accepts before it touches the system store: one PEM file holding
// our CA and nothing else. A CA that can only vouch for localhost and the loopback addresses is
// harmless to trust machine-wide; anything else is refused, whoever asks.

#include "tls/openssl_handles.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace mscan::anchorCheck {

// The largest file read; a CA certificate is about 1.5 KiB.
inline constexpr std::size_t maxFileBytes = 65536;
inline constexpr std::string_view commonNamePrefix = "MERIVANTIS Scan - ";

// The accepted certificate, or none with the reason (Bulgarian, one line).
struct Checked {
    ossl::Unique<X509> certificate;
    std::string refusal;
};

// Reads `file` without following a symbolic link: a regular file of at most maxFileBytes.
Checked file(const std::filesystem::path& file);
// Exactly one PEM certificate, and our CA.
Checked pem(std::string_view text);
// A CA (basicConstraints CA:TRUE), with critical name constraints that permit exactly
// DNS:localhost, 127.0.0.1/32 and ::1/128 and exclude nothing, named "MERIVANTIS Scan - …".
std::string refusalFor(X509* certificate);

} // namespace mscan::anchorCheck
