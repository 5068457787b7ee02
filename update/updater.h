#pragma once
// The self-updater: looks for a new release on the maker's server once a day and when the user
// asks, downloads it, proves it with the release signature and its digest, and installs it.

#include <string_view>

namespace mscan {

class Updater {
public:
    // Whether `signature` (Base64, from the third line of "version.txt") verifies over `version`
    // and the lower-case digest `sha` with the release key `publicKey` (XML key-value form).
    // No side effects; the caller logs a refusal.
    static bool signatureOk(std::string_view publicKey, std::string_view version, std::string_view sha,
                            std::string_view signature);

    // At least two "."-separated pieces (empty ones dropped), each a decimal integer of 64 signed
    // bits with an optional sign.
    static bool isVersion(std::string_view text);
    // Whether `a` is a later version than `b`, piece by piece as integers (a piece that does not
    // read, or is missing, counts as 0).
    static bool newer(std::string_view a, std::string_view b);
};

} // namespace mscan
