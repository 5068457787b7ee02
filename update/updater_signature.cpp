/*
 * Passes the updater's signature check straight to releaseSignature::verify, with all four
 * arguments unchanged and no state kept.
 */
#include "update/signature.h"
#include "update/updater.h"

namespace mscan {

bool Updater::signatureOk(std::string_view publicKey, std::string_view version, std::string_view sha,
                          std::string_view signature) {
    return releaseSignature::verify(publicKey, version, sha, signature);
}

} // namespace mscan
