// A build that names the origins it serves (configured here as "https://app.merivantis.example,
// http://localhost:3000").
#include "tests/server/server_fixture.h"

namespace mscan::testing {
namespace {

using Origins = ServerFixture;

TEST_F(Origins, ListedOriginIsEchoedWithVary) {
    auto r = exchange("GET /status HTTP/1.1\r\nOrigin: https://app.merivantis.example");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "20261219");
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "https://app.merivantis.example");
    EXPECT_EQ(r.headers["Vary"], "Origin");
}

// Nobody is asked about the pages the build names, nor about any other: those are refused.
TEST_F(Origins, ListedOriginUsesTheScannersWithoutAQuestion) {
    for (const char* line : {"GET /devicelist", "GET /scan?source=0", "GET /next"}) {
        auto r = exchange(std::string(line) + " HTTP/1.1\r\nOrigin: http://localhost:3000");
        EXPECT_EQ(r.status, 200) << line;
    }
    EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"deviceList", "scan", "next"}));
}

TEST_F(Origins, OtherOriginIsRefusedBeforeTheBackEnd) {
    auto r = exchange("GET /scan?source=0 HTTP/1.1\r\norigin:  https://evil.example ");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Unauthorized https://evil.example");
    EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    EXPECT_EQ(logMessages(), std::vector<std::string>{"Отказана заявка от https://evil.example"});
    EXPECT_TRUE(backend_->calls().empty());

    auto preflight = exchange("OPTIONS /scan HTTP/1.1\r\nOrigin: https://evil.example");
    EXPECT_EQ(preflight.status, 403);
}

// The user's own program (curl) sends no Origin: it lists and scans as always.
TEST_F(Origins, RequestWithoutOriginIsServedAsAlways) {
    auto r = exchange("GET /status HTTP/1.1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "*");
    for (const char* line : {"GET /devicelist", "GET /scan?source=0", "GET /next"})
        EXPECT_EQ(exchange(std::string(line) + " HTTP/1.1").status, 200) << line;
    EXPECT_EQ(backend_->calls(), (std::vector<std::string>{"deviceList", "scan", "next"}));
}

// A page of another site that asks without CORS sends no Origin, but its browser names the site.
TEST_F(Origins, ARequestOfAnotherSiteWithoutOriginIsRefused) {
    for (const char* site : {"cross-site", "same-site", " Cross-Site "}) {
        auto r = exchange(std::string("GET /scan?source=0 HTTP/1.1\r\nSec-Fetch-Site: ") + site);
        EXPECT_EQ(r.status, 403) << site;
        EXPECT_EQ(r.headers.count("Access-Control-Allow-Origin"), 0u);
    }
    EXPECT_EQ(logMessages().front(), "Отказана заявка от Sec-Fetch-Site: cross-site");
    EXPECT_TRUE(backend_->calls().empty());
    // The browser's own address bar, and a page of the same origin, are served.
    for (const char* site : {"none", "same-origin"}) {
        auto r = exchange(std::string("GET /status HTTP/1.1\r\nSec-Fetch-Site: ") + site);
        EXPECT_EQ(r.status, 200) << site;
    }
}

TEST_F(Origins, TestBuildAlsoAcceptsThePreference) {
    auto before = exchange("GET /devicelist HTTP/1.1\r\nOrigin: https://staging.example");
    EXPECT_EQ(before.status, 403);
    ASSERT_TRUE(preferences_->set("allowedOrigins", "https://staging.example"));
    auto after = exchange("GET /devicelist HTTP/1.1\r\nOrigin: https://staging.example");
    EXPECT_EQ(after.status, 200);
    EXPECT_EQ(after.headers["Access-Control-Allow-Origin"], "https://staging.example");
}

} // namespace
} // namespace mscan::testing
