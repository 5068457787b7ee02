/*
 * Turns a failure status into Bulgarian text for the user, once for adding the CA and once for
 * taking it out. Where the administrator's helper did not run, both functions take the reason from
 * one shared function and append their own sentence on the system store. Nothing here keeps state,
 * so the order of calls does not matter.
 */
#include "tls/trust_failure.h"

namespace mscan::trustFailure {

namespace {

// Starts with a space because it is joined straight onto the sentence from whyNotAsked().
std::string systemStoreNotChanged(bool browsersDone) {
    return browsersDone
               ? " Сертификатът е добавен в базите данни на браузърите, но не и в системното хранилище."
               : " Сертификатът не е добавен в системното хранилище.";
}

// Adds no second full stop: empty detail gives ".", "disk full" gives ": disk full." and "disk
// full." keeps its own.
std::string withDetail(const std::string& detail) {
    return detail.empty() ? "." : ": " + detail + (detail.back() == '.' ? "" : ".");
}

// Why the administrator's helper did not run: the first sentence of each of those failures.
std::string whyNotAsked(TrustFailure failure) {
    switch (failure) {
    case TrustFailure::promptDismissed:
        return "Заявката за парола на администратор беше затворена.";
    case TrustFailure::notAuthorised:
        return "Нямате права на администратор или паролата е грешна.";
    case TrustFailure::noAgent:
        return "Няма агент на polkit, който да поиска парола на администратор (например в сесия без графична "
               "среда).";
    case TrustFailure::pkexecMissing:
        return "Програмата pkexec липсва (пакетът pkexec).";
    default:
        return {};
    }
}

} // namespace

std::string text(TrustFailure failure, const std::string& detail, bool browsersDone) {
    switch (failure) {
    case TrustFailure::certutilMissing:
        return "Програмата certutil липсва, затова Chrome, Chromium и Firefox не се доверяват на "
               "сертификата: "
               "инсталирайте пакета libnss3-tools.";
    case TrustFailure::certutilFailed:
        // The empty test must come first, since back() on an empty string is undefined.
        return "certutil не успя да добави сертификата в базата данни " + detail +
               (!detail.empty() && detail.back() == '.' ? "" : ".");
    case TrustFailure::promptDismissed:
    case TrustFailure::notAuthorised:
    case TrustFailure::noAgent:
    case TrustFailure::pkexecMissing:
        return whyNotAsked(failure) + systemStoreNotChanged(browsersDone);
    case TrustFailure::helperFailed:
        return "Системното хранилище не прие сертификата" + withDetail(detail);
    case TrustFailure::temporaryFile:
        return "Сертификатът не можа да бъде записан във временен файл" + withDetail(detail);
    }
    // Reached only by a number outside the enum, since each enumerator returns above.
    return {};
}

std::string removalText(TrustFailure failure, const std::string& detail) {
    switch (failure) {
    case TrustFailure::certutilFailed:
        return "certutil не успя да премахне сертификата от базата данни " + detail +
               (!detail.empty() && detail.back() == '.' ? "" : ".");
    case TrustFailure::helperFailed:
        return "Системното хранилище не премахна сертификата" + withDetail(detail);
    case TrustFailure::certutilMissing:
        return "Програмата certutil липсва, затова сертификатът остава в базите данни на браузърите.";
    case TrustFailure::temporaryFile:
        // The sentence names neither adding nor removing, so it serves both.
        return text(failure, detail);
    // Covers the four failures whyNotAsked() knows; a new enumerator without a case here would
    // lose its first sentence.
    default:
        return whyNotAsked(failure) + " Сертификатът остава в системното хранилище.";
    }
}

} // namespace mscan::trustFailure
