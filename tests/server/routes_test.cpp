// Requests as the routes see them: the request line, the peer, the query and the log line.
#include "tests/server/server_fixture.h"

namespace mscan::testing {
namespace {

// Sends raw request heads to a Server over memory connections and checks the status, body,
// headers, log lines and back-end calls that come of them. Tests that use exchange() post the read
// to the server's queue, deliver the head and block until an answer is sent, then look at the log
// and the recorded calls. Three tables of cases drive the routing, the query decoding and the
// loopback check; the last two call static functions of Server and need no connection. The single
// tests cover decoded parameters, refused peers, preflights, origins and the head's deadline.
struct RouteCase {
    std::string name;
    std::string requestLine;
    int status;
    std::string body;                  // "LIST", "PAGE", "DATE" stand for the back-end's and build's answers
    std::vector<std::string> logLines; // what the log receives
    std::vector<std::string> calls;    // back-end operations called
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// RouteCase; without it a failure would print the raw bytes of the case.
inline void PrintTo(const RouteCase& c, std::ostream* os) {
    *os << c.name;
}

// The name becomes part of the test's name, so it must be unique in its table and hold only ASCII
// letters, digits and underscores.
std::string caseName(const ::testing::TestParamInfo<RouteCase>& info) {
    return info.param.name;
}

class Routes : public ServerFixture, public ::testing::WithParamInterface<RouteCase> {};

// The fixture gives each case a new log and a new back-end, so both are compared whole: an extra
// log line or a second call to the back-end fails the case.
TEST_P(Routes, AnswerLogAndBackEnd) {
    const auto& c = GetParam();
    auto r = exchange(c.requestLine + "\r\nHost: localhost:10111");
    EXPECT_EQ(r.status, c.status);
    // The table is built before SetUp creates backend_, so it cannot hold the back-end's texts;
    // the placeholders are replaced here, while the test runs.
    std::string body = c.body == "LIST"   ? backend_->list
                       : c.body == "PAGE" ? backend_->page
                       : c.body == "DATE" ? std::string("20261219")
                                          : c.body;
    EXPECT_EQ(r.body, body);
    // An empty list is a claim too: the request must leave no line at all, as with "GET" alone,
    // which is answered 400.
    EXPECT_EQ(logMessages(), c.logLines);
    EXPECT_EQ(backend_->calls(), c.calls);
}

// The split is at single spaces: "GET  /status" has an empty second token, so the target is empty,
// the log line is "GET " with its space kept, and the answer is 404, not 400. The log shows the
// query sorted and without key and host: "b=2&a=1" becomes "a=1&b=2". HEAD still calls the
// back-end; only its body is left out.
INSTANTIATE_TEST_SUITE_P(
    Table, Routes,
    ::testing::Values(
        RouteCase{"StatusAnyCase", "GET /STATUS HTTP/1.1", 200, "DATE", {"GET /status"}, {}},
        RouteCase{"TrailingSlashIsUnknown", "GET /status/ HTTP/1.1", 404, "", {"GET /status/"}, {}},
        RouteCase{"SuffixIsUnknown", "GET /status.json HTTP/1.1", 404, "", {"GET /status.json"}, {}},
        RouteCase{"AbsoluteFormIsUnknown",
                  "GET https://localhost:10111/status HTTP/1.1",
                  404,
                  "",
                  {"GET https://localhost:10111/status"},
                  {}},
        RouteCase{"TwoSpacesGiveAnEmptyTarget", "GET  /status HTTP/1.1", 404, "", {"GET "}, {}},
        RouteCase{"OneTokenIsBadAndUnlogged", "GET", 400, "", {}, {}},
        RouteCase{"EmptyLineIsBad", "", 400, "", {}, {}},
        // A line that begins with its space has no method: bad, not a GET of what follows.
        RouteCase{"LeadingSpaceLeavesNoMethod", " /scan?source=0 HTTP/1.1", 400, "", {}, {}},
        RouteCase{"LeadingSpaceBeforeNext", " /next HTTP/1.1", 400, "", {}, {}},
        RouteCase{"AnyMethodRoutesLikeGet", "post /next HTTP/1.1", 200, "PAGE", {"POST /next"}, {"next"}},
        RouteCase{"MethodIsUpperCasedAsUnicode", "gét /status HTTP/1.1", 200, "DATE", {"GÉT /status"}, {}},
        RouteCase{
            "HeadRunsTheRoute", "head /devicelist HTTP/1.1", 200, "", {"HEAD /devicelist"}, {"deviceList"}},
        RouteCase{"DeviceList", "GET /devicelist HTTP/1.1", 200, "LIST", {"GET /devicelist"}, {"deviceList"}},
        RouteCase{
            "EmptyQueryLogsNoTrailingSpace", "GET /next? HTTP/1.1", 200, "PAGE", {"GET /next"}, {"next"}},
        RouteCase{
            "ScanAnswersOk", "GET /scan?source=0 HTTP/1.1", 200, "ok", {"GET /scan source=0"}, {"scan"}},
        RouteCase{"KeyAndHostAreNotLogged",
                  "GET /scan?key=k1&host=h1&x=1 HTTP/1.1",
                  200,
                  "ok",
                  {"GET /scan x=1"},
                  {"scan"}},
        RouteCase{"ShownParametersAreSorted",
                  "GET /scan?format=jpeg&source=0&key=abc HTTP/1.1",
                  200,
                  "ok",
                  {"GET /scan format=jpeg&source=0"},
                  {"scan"}},
        RouteCase{
            "UnknownPathIsLoggedToo", "GET /other?b=2&a=1 HTTP/1.1", 404, "", {"GET /other a=1&b=2"}, {}}),
    caseName);

// Unlike the log line, the back-end's parameters keep key and host.
TEST_F(ServerFixture, ScanReceivesEveryParameterDecoded) {
    exchange(
        "GET /scan?Source=Feeder&FORMAT=PNG&a=1&a=2&key=k1&host=h1&name=%zz+1&plus=%2B+&up=%41 HTTP/1.1");
    // The text is lower-cased before the escapes are decoded, so "Feeder" becomes "feeder" while
    // "%41" still gives a capital "A". The repeated a keeps its later value, 2.
    QueryParams expected{{"source", "feeder"}, {"format", "png"}, {"a", "2"},     {"key", "k1"},
                         {"host", "h1"},       {"name", "%zz 1"}, {"plus", "+ "}, {"up", "A"}};
    EXPECT_EQ(backend_->lastParams(), expected);
}

struct QueryCase {
    std::string name;
    std::string text;
    QueryParams params;
};

inline void PrintTo(const QueryCase& c, std::ostream* os) {
    *os << c.name;
}

class Query : public ::testing::TestWithParam<QueryCase> {};

// Calls the decoder directly, so keys that the log would hide or sort can be compared as they come
// out.
TEST_P(Query, Decodes) {
    EXPECT_EQ(Server::query(GetParam().text), GetParam().params);
}

// Traced: "K=V%41" is lowered to "k=v%41" and then decoded to "vA". In "a=%ff+x" the byte is not
// UTF-8, so the escape stays as text, yet the plus still turns into a space: "%ff x". Plus is
// handled before the escapes take effect, so "a+b%2Bc" gives "a b+c" and the escaped plus
// survives.
INSTANTIATE_TEST_SUITE_P(
    Table, Query,
    ::testing::Values(QueryCase{"Empty", "", {}}, QueryCase{"EmptyPiecesDropped", "&&a=1&&", {{"a", "1"}}},
                      QueryCase{"SplitAtFirstEquals", "a=b=c", {{"a", "b=c"}}},
                      QueryCase{"EmptyKey", "=x", {{"", "x"}}},
                      QueryCase{"FlagWithoutValue", "flag", {{"flag", ""}}},
                      QueryCase{"LaterWins", "a=1&a=2", {{"a", "2"}}},
                      QueryCase{"LowerCasedBeforeDecoding", "K=V%41", {{"k", "vA"}}},
                      QueryCase{"UnicodeLowerCase", "ИМЕ=ПЕТЪР", {{"име", "петър"}}},
                      QueryCase{"PlusIsSpaceEscapedPlusStays", "q=a+b%2Bc", {{"q", "a b+c"}}},
                      QueryCase{"MalformedEscapeKeepsText", "name=%zz+1", {{"name", "%zz 1"}}},
                      QueryCase{"TruncatedEscapeKeepsText", "a=%4", {{"a", "%4"}}},
                      QueryCase{"EscapeNotUtf8KeepsText", "a=%ff+x", {{"a", "%ff x"}}},
                      QueryCase{"Utf8Escapes", "a=%d0%b0", {{"a", "а"}}}),
    [](const ::testing::TestParamInfo<QueryCase>& info) { return info.param.name; });

struct PeerCase {
    std::string name;
    Endpoint endpoint;
    bool loopback;
};

inline void PrintTo(const PeerCase& c, std::ostream* os) {
    *os << c.name;
}

class Peer : public ::testing::TestWithParam<PeerCase> {};

// Looks at the endpoint alone; the owner of the peer's process is a separate check, tested below.
TEST_P(Peer, IsLoopback) {
    EXPECT_EQ(Server::isLoopback(GetParam().endpoint), GetParam().loopback);
}

using K = Endpoint::Kind;
INSTANTIATE_TEST_SUITE_P(
    Table, Peer,
    ::testing::Values(PeerCase{"V4", {K::hostPort, "127.0.0.1", 1, {}}, true},
                      PeerCase{"V6", {K::hostPort, "::1", 1, {}}, true},
                      PeerCase{"Mapped", {K::hostPort, "::ffff:127.0.0.1", 1, {}}, true},
                      PeerCase{"Name", {K::hostPort, "localhost", 1, {}}, true},
                      PeerCase{"NameUpperCase", {K::hostPort, "LOCALHOST", 1, {}}, false},
                      PeerCase{"OtherLoopbackV4", {K::hostPort, "127.0.0.2", 1, {}}, false},
                      PeerCase{"MappedOther", {K::hostPort, "::ffff:127.0.0.2", 1, {}}, false},
                      PeerCase{"Lan", {K::hostPort, "192.168.1.5", 1, {}}, false},
                      PeerCase{"NotHostPort", {K::other, "127.0.0.1", 0, "/tmp/socket"}, false}),
    [](const ::testing::TestParamInfo<PeerCase>& info) { return info.param.name; });

TEST_F(ServerFixture, PeerOffLoopbackIsRefusedAndLogged) {
    auto r = exchange("GET /scan?source=0 HTTP/1.1", {Endpoint::Kind::hostPort, "127.0.0.2", 41000, {}});
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "Unauthorized 127.0.0.2:41000");
    // The refusal is the whole log: no "GET /scan" line goes with it.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"Отказана заявка от 127.0.0.2:41000"});
    EXPECT_TRUE(backend_->calls().empty());

    // Sent after the log is compared, so that it cannot add to it. An IPv6 host is put in brackets
    // to keep its colons apart from the port's.
    auto v6 = exchange("GET /status HTTP/1.1", {Endpoint::Kind::hostPort, "fe80::1", 41001, {}});
    EXPECT_EQ(v6.body, "Unauthorized [fe80::1]:41001");
}

// A process of another user, or one whose owner the system could not tell, is refused like a peer
// of another computer, the preflight included.
TEST_F(ServerFixture, PeerOfAnotherOrUnknownUserIsRefusedAndLogged) {
    // The address below is ::1, which passes the loopback check, so the owner alone causes the
    // refusal. The empty optional stands for an owner that could not be found.
    for (auto owner : {std::optional<uid_t>(::getuid() + 1), std::optional<uid_t>()}) {
        for (const char* head :
             {"GET /next HTTP/1.1", "OPTIONS /scan HTTP/1.1\r\nOrigin: https://a.example"}) {
            auto r = exchange(head, {Endpoint::Kind::hostPort, "::1", 41002, {}}, owner);
            EXPECT_EQ(r.status, 403) << head;
            EXPECT_EQ(r.body, "Unauthorized [::1]:41002") << head;
        }
    }
    // Two owners times two heads make four refusals, with the same line for each.
    EXPECT_EQ(logMessages(), std::vector<std::string>(4, "Отказана заявка от [::1]:41002"));
    EXPECT_TRUE(backend_->calls().empty());
}

TEST_F(ServerFixture, PreflightIsAnsweredWithoutRouting) {
    auto r = exchange("OPTIONS /scan?source=0&key=k HTTP/1.1\r\nOrigin: https://app.example\r\n"
                      "Access-Control-Request-Private-Network: true");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "");
    // The headers are a std::map read with [], so a missing one reads as an empty string and fails
    // the comparison instead of throwing.
    EXPECT_EQ(r.headers["Content-Length"], "0");
    EXPECT_EQ(r.headers["Access-Control-Allow-Private-Network"], "true");
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "https://app.example");
    // A preflight is logged like a routed request, with the key left out.
    EXPECT_EQ(logMessages(), std::vector<std::string>{"OPTIONS /scan source=0"});
    EXPECT_TRUE(backend_->calls().empty());
}

// Any page may tell whether the agent runs; the scanners wait for the user's answer, and with
// nobody to ask a page is refused them.
TEST_F(ServerFixture, AnyOriginReadsTheStatusOnly) {
    auto r = exchange("GET /status HTTP/1.1\r\nOrigin: https://elsewhere.example");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["Access-Control-Allow-Origin"], "https://elsewhere.example");
    // The allowed origin repeats the one in the request, so a cache must not give this answer to a
    // page of another origin.
    EXPECT_EQ(r.headers["Vary"], "Origin");
    EXPECT_EQ(exchange("GET /scan?source=0 HTTP/1.1\r\nOrigin: https://elsewhere.example").status, 403);
    EXPECT_TRUE(backend_->calls().empty());
}

// A page of another site that asks without CORS (an <img> of "/scan") sends no Origin, but its
// browser names the site; it could not read the answer, but the scan would start.
TEST_F(ServerFixture, ARequestOfAnotherSiteWithoutOriginIsRefused) {
    for (const char* site : {"cross-site", "same-site"}) {
        auto r = exchange(std::string("GET /scan?source=0 HTTP/1.1\r\nSec-Fetch-Site: ") + site);
        EXPECT_EQ(r.status, 403) << site;
    }
    // Only the first line is compared; it belongs to the loop's first site.
    EXPECT_EQ(logMessages().front(), "Отказана заявка от Sec-Fetch-Site: cross-site");
    EXPECT_TRUE(backend_->calls().empty());
    // Browsers send "none" when the user opens the address directly, so this one is let through.
    // It comes after the check for no calls because it does start a scan.
    EXPECT_EQ(exchange("GET /scan?source=0 HTTP/1.1\r\nSec-Fetch-Site: none").status, 200);
}

// SetUp reads headLimit() once the object is fully built, so this override reaches the server's
// timings; a call from the fixture's constructor would still get the 30 seconds.
class ShortHeadLimit : public ServerFixture {
protected:
    // Long enough that a head delivered at once is read in time on a loaded machine under the
    // sanitizers (100 ms was not, on two cores), short beside the answer below.
    std::chrono::milliseconds headLimit() const override { return std::chrono::milliseconds(1000); }
};

// The head's deadline ends a head that does not come, never a request being answered.
TEST_F(ShortHeadLimit, CutsAnUnfinishedHeadButNotASlowAnswer) {
    // Uses connect() because exchange() would add the empty line that completes the head.
    auto unfinished = connect();
    unfinished->deliver("GET /status HTTP/1.1\r\n");
    EXPECT_TRUE(unfinished->waitForCancel(std::chrono::seconds(5)));
    // The connection is cut with no answer, not even an error status.
    EXPECT_EQ(unfinished->sends(), 0);

    // The wait is inside next(), so 1500 ms passes the 1000 ms limit while the request is being
    // answered, and still fits in the 5 seconds that exchange() allows.
    backend_->nextTakes = std::chrono::milliseconds(1500); // longer than the head's limit
    auto r = exchange("GET /next HTTP/1.1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, backend_->page);
}

} // namespace
} // namespace mscan::testing
