// Downloads from the release folder over libcurl: HTTPS only, the server's certificate and host
// name checked, no redirect followed, the size limit kept while the body arrives.

#include "core/build_info.h"
#include "update/updater.h"

#include <curl/curl.h>
#include <memory>
#include <mutex>

namespace mscan {

namespace {

// The pointer's type picks the release function, so one deleter serves four kinds of libcurl
// object. Strings from curl_url_get belong to the caller and must go back through curl_free.
struct CurlFree {
    void operator()(CURL* p) const { curl_easy_cleanup(p); }
    void operator()(CURLU* p) const { curl_url_cleanup(p); }
    void operator()(curl_slist* p) const { curl_slist_free_all(p); }
    void operator()(char* p) const { curl_free(p); }
};
template <typename T>
using CurlPtr = std::unique_ptr<T, CurlFree>;

struct Body {
    std::string bytes;
    std::size_t max = 0;
    bool tooLarge = false;
};

// Returning less than it was given makes curl end the transfer: a body past the limit is never
// held whole.
std::size_t receive(char* data, std::size_t size, std::size_t count, void* user) {
    auto& body = *static_cast<Body*>(user);
    const std::size_t n = size * count;
    // A body of exactly max bytes is accepted: with max 10 and 8 bytes held, a piece of 2 fits and
    // a piece of 3 ends the transfer.
    if (body.bytes.size() + n > body.max) {
        body.tooLarge = true;
        return 0;
    }
    body.bytes.append(data, n);
    return n;
}

// The URL when it parses and is HTTPS; nothing otherwise.
std::optional<std::string> httpsUrl(const std::string& text) {
    CurlPtr<CURLU> url(curl_url());
    // With no flags, a text without a scheme is refused instead of being given a guessed one.
    if (!url || curl_url_set(url.get(), CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    char* scheme = nullptr;
    if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK) return std::nullopt;
    CurlPtr<char> owned(scheme);
    if (std::string_view(scheme) != "https") return std::nullopt;
    char* full = nullptr;
    // The URL is written out again from the parsed parts, so the transfer uses what was tested
    // above.
    if (curl_url_get(url.get(), CURLUPART_URL, &full, 0) != CURLUE_OK) return std::nullopt;
    CurlPtr<char> ownedFull(full);
    return std::string(full);
}

// Rounds up and gives at least 1, because zero would switch off curl's low-speed check: 0 and 1000
// ms give 1, 1001 ms gives 2.
long wholeSeconds(std::chrono::milliseconds ms) {
    return std::max<long>(1, static_cast<long>((ms.count() + 999) / 1000));
}

} // namespace

std::optional<std::string> Updater::get(std::string_view file, std::size_t max) {
    // libcurl's global set-up must come before its other calls; simultaneous first downloads wait
    // here until it is done.
    static std::once_flag initialised;
    std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });

    const auto now =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    // The time in seconds changes the address from one second to the next, so a cache that goes by
    // the full URL has no older answer to give.
    auto url = httpsUrl(releaseDirectory() + std::string(file) + "?v=" + std::string(BuildInfo::version) +
                        "&t=" + std::to_string(now.count()));
    if (!url) return std::nullopt;

    CurlPtr<CURL> curl(curl_easy_init());
    if (!curl) return std::nullopt;
    CURL* c = curl.get();
    Body body;
    body.max = max;
    const std::string agent = "MerivantisScan/" + std::string(BuildInfo::version) + " (Mac)";
    CurlPtr<curl_slist> headers(curl_slist_append(nullptr, "Cache-Control: no-cache"));
    headers.reset(curl_slist_append(headers.release(), "Pragma: no-cache"));

    // The chain stops at the first option that curl refuses, and then no request is sent. A
    // libcurl that lacks one of these options therefore downloads nothing instead of working under
    // looser rules.
    bool set =
        curl_easy_setopt(c, CURLOPT_URL, url->c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "https") == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_SSLVERSION, CURL_SSLVERSION_TLSv1_2) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_USERAGENT, agent.c_str()) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get()) == CURLE_OK &&
        // The request's own time-out: to connect, and between two pieces of the answer.
        curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timings_.request.count())) ==
            CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, wholeSeconds(timings_.request)) == CURLE_OK &&
        // The whole wait: nothing that arrives later is taken.
        curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timings_.wait.count())) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(max)) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, receive) == CURLE_OK &&
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body) == CURLE_OK;
    // A configured file takes the place of curl's default CA bundle; an empty path keeps the
    // default.
    if (set && !places_.caFile.empty())
        set = curl_easy_setopt(c, CURLOPT_CAINFO, places_.caFile.c_str()) == CURLE_OK;
    if (!set || !headers) return std::nullopt;

    // A body cut short by a time-out or by the limit is dropped whole. CURLOPT_MAXFILESIZE_LARGE
    // stops a length announced too large, and receive() counts what really arrives.
    if (curl_easy_perform(c) != CURLE_OK || body.tooLarge) return std::nullopt;
    long status = 0;
    // To curl an error page or an unfollowed redirect is a completed transfer, so without this
    // test its text would pass for the file.
    if (curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status) != CURLE_OK || status != 200)
        return std::nullopt;
    return std::move(body.bytes);
}

} // namespace mscan
