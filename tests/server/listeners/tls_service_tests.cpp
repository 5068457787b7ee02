// The service over real TLS on loopback, as curl and openssl s_client meet it.
#include "base/concurrent_pool.h"
#include "core/build_info.h"
#include "server/server.h"
#include "tests/server/listeners/support.h"

#include <fstream>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <sys/resource.h>

namespace mscan::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class TlsService : public ::testing::Test {
protected:
    void SetUp() override { serve({}); }
    void serve(ServerTimings timings) {
        server_.reset();
        server_ = std::make_shared<Server>(testIdentity().identity, log_, std::make_shared<NoScanner>(),
                                           pool_, nullptr, timings);
        port_ = freePort();
        ASSERT_TRUE(server_->start({port_}));
    }

    process::Result curl(const std::string& address, const std::string& path,
                         std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"--silent",   "--show-error",
                                         "--max-time", "10",
                                         "--cacert",   testIdentity().caFile.string(),
                                         "--resolve",  "localhost:" + std::to_string(port_) + ":" + address};
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back("https://localhost:" + std::to_string(port_) + path);
        return process::run("/usr/bin/curl", args);
    }

    process::Result sClient(std::vector<std::string> extra) {
        std::vector<std::string> args = {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_),
                                         "-servername", "localhost"};
        args.insert(args.end(), extra.begin(), extra.end());
        return process::run("/usr/bin/openssl", args);
    }

    TempDir dir_{"tls-service"};
    Log log_{dir_.path() / "log"};
    ConcurrentPool pool_;
    std::shared_ptr<Server> server_;
    std::uint16_t port_ = 0;
};

TEST_F(TlsService, AnswersCurlOverBothLoopbackAddresses) {
    EXPECT_EQ(server_->port(), port_);
    for (const std::string address : {"127.0.0.1", "[::1]"}) {
        auto result = curl(address, "/status");
        EXPECT_EQ(result.exitStatus, 0) << address << ": " << result.output;
        EXPECT_EQ(result.output, BuildInfo::buildDate) << address;
    }
    // The certificate names the addresses too.
    auto direct =
        process::run("/usr/bin/curl", {"--silent", "--show-error", "--cacert", testIdentity().caFile.string(),
                                       "https://127.0.0.1:" + std::to_string(port_) + "/devicelist"});
    EXPECT_EQ(direct.output, "[]");
    auto messages = logMessages(log_);
    ASSERT_FALSE(messages.empty());
    EXPECT_EQ(messages.front(),
              "HTTPS сървърът слуша на порт " + std::to_string(port_) + " (127.0.0.1 и ::1).");
}

TEST_F(TlsService, OffersTls12AndUpOnlyWithTheChainLocalhostThenCa) {
    auto tls12 = sClient({"-tls1_2", "-showcerts", "-CAfile", testIdentity().caFile.string(),
                          "-verify_hostname", "localhost", "-verify_return_error"});
    EXPECT_EQ(tls12.exitStatus, 0) << tls12.output;
    EXPECT_THAT(tls12.output, HasSubstr("Verify return code: 0 (ok)"));
    std::vector<std::string> subjects;
    std::regex subject(R"(\n\s*(\d+) s:(.*))");
    for (std::sregex_iterator it(tls12.output.begin(), tls12.output.end(), subject), end; it != end; ++it) {
        subjects.push_back((*it)[1].str() + " " + (*it)[2].str());
    }
    EXPECT_THAT(subjects,
                ElementsAre(HasSubstr("0 O = Oskerun, CN = localhost"), HasSubstr("1 O = Oskerun, CN = ")));

    // The client is willing to speak TLS 1.1 (security level 0); the service is not.
    auto tls11 = sClient({"-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0"});
    EXPECT_NE(tls11.exitStatus, 0) << tls11.output;
    EXPECT_THAT(tls11.output, HasSubstr("alert protocol version"));
}

// TLS 1.2 with forward-secret authenticated encryption only: a client that offers nothing else
// than a CBC suite, or static RSA key exchange, finds no suite in common.
TEST_F(TlsService, Tls12SpeaksOnlyForwardSecretAeadSuites) {
    for (const char* suite :
         {"AES128-SHA", "ECDHE-RSA-AES128-SHA", "AES128-GCM-SHA256", "ECDHE-RSA-AES256-SHA384"}) {
        auto refused = sClient({"-tls1_2", "-cipher", suite});
        EXPECT_NE(refused.exitStatus, 0) << suite << ": " << refused.output;
    }
    for (const char* suite : {"ECDHE-RSA-AES128-GCM-SHA256", "ECDHE-RSA-CHACHA20-POLY1305"}) {
        auto spoken = sClient({"-tls1_2", "-cipher", suite, "-CAfile", testIdentity().caFile.string()});
        EXPECT_EQ(spoken.exitStatus, 0) << suite << ": " << spoken.output;
        EXPECT_THAT(spoken.output, HasSubstr(std::string("Cipher is ") + suite));
    }
    auto tls13 = sClient({"-tls1_3", "-CAfile", testIdentity().caFile.string()});
    EXPECT_EQ(tls13.exitStatus, 0) << tls13.output;
    EXPECT_THAT(tls13.output, HasSubstr("TLSv1.3"));
}

// Only the user running the service may use it: a process of another user of this computer is
// refused as a peer of another computer would be, over both loopback addresses.
TEST_F(TlsService, AnotherUsersProcessIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
    // The CA's own folder is private to the agent's user.
    auto ca = dir_.path() / "ca.pem";
    fs::copy_file(testIdentity().caFile, ca);
    fs::permissions(ca, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
    for (const std::string address : {"127.0.0.1", "[::1]"}) {
        auto mine = curl(address, "/status");
        EXPECT_EQ(mine.output, BuildInfo::buildDate) << address;

        auto before = logMessages(log_).size();
        std::vector<std::string> args = {"--reuid",
                                         "65534",
                                         "--regid",
                                         "65534",
                                         "--clear-groups",
                                         "/usr/bin/curl",
                                         "--silent",
                                         "--show-error",
                                         "--max-time",
                                         "10",
                                         "--cacert",
                                         ca.string(),
                                         "--write-out",
                                         "\n%{http_code}",
                                         "--resolve",
                                         "localhost:" + std::to_string(port_) + ":" + address,
                                         "https://localhost:" + std::to_string(port_) + "/scan?source=0"};
        auto theirs = process::run("/usr/bin/setpriv", args);
        std::smatch who;
        ASSERT_TRUE(std::regex_search(theirs.output, who, std::regex(R"(^Unauthorized (\S+:\d+)\n403$)")))
            << address << ": " << theirs.output;
        auto messages = logMessages(log_);
        EXPECT_THAT(std::vector(messages.begin() + static_cast<long>(before), messages.end()),
                    ElementsAre("Отказана заявка от " + who[1].str()))
            << address;
        EXPECT_THAT(who[1].str(), HasSubstr(address == "[::1]" ? "[::1]:" : "127.0.0.1:"));
    }
}

// What a peer owes has a deadline: a handshake never begun, or a head never finished after the
// handshake, ends the connection without an answer; the service goes on meanwhile.
TEST_F(TlsService, APeerThatStallsIsClosedAfterItsLimit) {
    ServerTimings timings;
    timings.handshake = std::chrono::milliseconds(300);
    timings.head = std::chrono::milliseconds(600);
    serve(timings);
    // Taken before the connect: the service may accept, and start its clock, before connect()
    // returns here.
    auto connecting = std::chrono::steady_clock::now();
    auto silent = connectTo("127.0.0.1", port_);
    ASSERT_TRUE(silent);
    EXPECT_EQ(curl("127.0.0.1", "/status").output, BuildInfo::buildDate);
    auto answer = receiveAll(silent.get());
    EXPECT_TRUE(answer.closed);
    EXPECT_TRUE(answer.bytes.empty());
    EXPECT_GE(std::chrono::steady_clock::now() - connecting, timings.handshake);

    // openssl s_client ends its handshake and then waits for a head it never sends.
    process::Options options;
    options.timeout = std::chrono::seconds(20);
    auto began = std::chrono::steady_clock::now();
    auto headless = process::run("/usr/bin/openssl",
                                 {"s_client", "-connect", "127.0.0.1:" + std::to_string(port_), "-servername",
                                  "localhost", "-CAfile", testIdentity().caFile.string(), "-ign_eof"},
                                 options);
    EXPECT_FALSE(headless.timedOut) << "the service closed it";
    EXPECT_THAT(headless.output, HasSubstr("Verify return code: 0 (ok)"));
    EXPECT_GE(std::chrono::steady_clock::now() - began, timings.head);
}

TEST_F(TlsService, FailedHandshakeClosesQuietlyAndServiceGoesOn) {
    auto before = logMessages(log_).size();
    auto plain = connectTo("127.0.0.1", port_);
    ASSERT_TRUE(plain);
    sendAll(plain.get(), "GET /status HTTP/1.1\r\nHost: localhost\r\n\r\n");
    auto answer = receiveAll(plain.get());
    EXPECT_TRUE(answer.closed);
    EXPECT_THAT(answer.bytes, ::testing::Not(HasSubstr("HTTP/1.1")));

    EXPECT_EQ(curl("127.0.0.1", "/status").output, BuildInfo::buildDate);
    auto messages = logMessages(log_);
    // Only curl's request is logged: the plain-text attempt never was a request.
    EXPECT_THAT(std::vector(messages.begin() + static_cast<long>(before), messages.end()),
                ElementsAre("GET /status"));
}

TEST_F(TlsService, HundredsOfStalledHandshakesDoNotHoldOthersUp) {
    std::vector<UniqueFd> stalled;
    for (int i = 0; i < 300; ++i) {
        stalled.push_back(connectTo(i % 2 ? "::1" : "127.0.0.1", port_));
        ASSERT_TRUE(stalled.back());
        if (i % 3 == 0) sendAll(stalled.back().get(), std::string("\x16\x03\x01", 3)); // half a record
    }
    auto result = curl("127.0.0.1", "/status");
    EXPECT_EQ(result.output, BuildInfo::buildDate) << result.output;
}

// What a report of the stalling peer says, or "" when it says nothing within `timeout`.
std::string reportOf(process::Child& peer, std::chrono::milliseconds timeout) {
    std::string line;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char c = 0;
    while (c != '\n') {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{peer.channel(), POLLIN, 0};
        if (left.count() < 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
        if (::recv(peer.channel(), &c, 1, 0) != 1) return line;
        if (c != '\n') line += c;
    }
    return line;
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

// Each open descriptor of this process by number, with what it stands for ("socket:[inode]", a path).
std::map<std::string, std::string> descriptorLinks() {
    std::map<std::string, std::string> links;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        links[entry.path().filename().string()] = fs::read_symlink(entry.path(), error).string();
    }
    return links;
}

// How many of this process's descriptors are connections the service accepted on `port` (its sockets
// there that do not listen): a connection answered is closed by the service just after the client
// has read the answer, so one may still be open when the client is done.
std::size_t acceptedConnections(std::uint16_t port) {
    std::set<std::string> sockets;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the heading
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> remote >> state >> queues >> timer >> retransmits >> uid >> timeout >>
                inode;
            const auto colon = local.rfind(':');
            if (colon == std::string::npos || state == "0A") continue; // 0A: listening
            if (std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                sockets.insert("socket:[" + inode + "]");
        }
    }
    std::size_t count = 0;
    for (const auto& [fd, target] : descriptorLinks())
        count += sockets.count(target);
    return count;
}

// What each open descriptor stands for, for a failure's message.
std::string descriptorTargets() {
    std::vector<std::string> targets;
    for (const auto& [fd, target] : descriptorLinks())
        targets.push_back(fd + " " + target);
    return text::join(targets, ", ");
}

// Programs of another user and of the service's own user each hold a thousand connections that
// never finish what they owe, of every kind by turns. Each user keeps only its newest few open,
// those are closed once their limit has passed, the service's own user is answered meanwhile,
// and nothing is left open or logged of them.
TEST_F(TlsService, ThousandsOfStalledPeersOfEachKindAreClosedAndOthersServed) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
#if defined(__SANITIZE_ADDRESS__)
    const auto answerBound = std::chrono::seconds(3);
#else
    const auto answerBound = std::chrono::seconds(1);
#endif
    rlimit files{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    files.rlim_cur = files.rlim_max;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    ServerTimings timings;
    timings.handshake = std::chrono::seconds(1);
    timings.head = std::chrono::seconds(2);
    serve(timings);
    // Each of the service's queues has made its own descriptors once it has served a connection.
    for (unsigned i = 0; i < 2 * timings.threads; ++i)
        ASSERT_EQ(curl("127.0.0.1", "/status").output, BuildInfo::buildDate);
    ASSERT_TRUE(eventually([&] { return acceptedConnections(port_) == 0; }, std::chrono::seconds(5)));
    const auto baseline = openDescriptors();
    const auto baselineTargets = descriptorTargets();
    const auto logged = logMessages(log_).size();

    for (const std::string kind : {"idle", "partial", "hello", "head"}) {
        process::Options options;
        options.input = true;
        options.duplex = true;
        std::vector<process::Child> peers;
        for (std::optional<std::string> user :
             {std::optional<std::string>(), std::optional<std::string>("65534")}) {
            std::vector<std::string> args = {kind, "1000", std::to_string(port_)};
            if (user) args.push_back(*user);
            std::string error;
            auto peer = process::Child::start(MSCAN_STALL_PEERS, args, options, &error);
            ASSERT_TRUE(peer) << error;
            peers.push_back(std::move(*peer));
        }
        for (auto& peer : peers)
            ASSERT_EQ(reportOf(peer, std::chrono::seconds(120)), "r") << kind;

        // Answered while they are held, until every one of them is closed.
        std::size_t closed = 0;
        auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (closed < peers.size()) {
            ASSERT_LT(std::chrono::steady_clock::now(), giveUp) << kind << ": still open";
            auto status = curl("127.0.0.1", "/status", {"--write-out", " %{time_total}"});
            auto answer = text::split(status.output, " ");
            ASSERT_EQ(answer.size(), 2u) << kind << ": " << status.output;
            EXPECT_EQ(answer[0], BuildInfo::buildDate) << kind;
            EXPECT_LT(std::stod(answer[1]), std::chrono::duration<double>(answerBound).count()) << kind;
            for (auto& peer : peers) {
                auto said = reportOf(peer, std::chrono::milliseconds(0));
                if (said == "c")
                    ++closed;
                else
                    ASSERT_EQ(said, "") << kind;
            }
        }
        for (auto& peer : peers) {
            peer.closeInput();
            EXPECT_EQ(peer.wait(), 0) << kind;
        }
        peers.clear();
        EXPECT_TRUE(eventually([&] { return openDescriptors() == baseline; }, std::chrono::seconds(5)))
            << kind << ": " << openDescriptors() << " descriptors open, " << baseline
            << " before\nbefore: " << baselineTargets << "\nnow: " << descriptorTargets();
    }

    // Only the answered requests were logged, and the log goes on.
    auto messages = logMessages(log_);
    ASSERT_GT(messages.size(), logged);
    EXPECT_THAT(std::vector(messages.begin() + static_cast<long>(logged), messages.end()),
                ::testing::Each("GET /status"));
}

TEST_F(TlsService, StopClosesThePortAndLogsOnce) {
    server_->stop();
    server_->stop();
    auto messages = logMessages(log_);
    EXPECT_EQ(std::count(messages.begin(), messages.end(), "HTTPS сървърът е спрян."), 1);
    EXPECT_EQ(server_->port(), port_) << "kept after stop";
    EXPECT_FALSE(Server::taken(port_));
    EXPECT_NE(curl("127.0.0.1", "/status").exitStatus, 0);

    // And it starts again where it left off.
    ASSERT_TRUE(server_->start({port_}));
    EXPECT_EQ(curl("[::1]", "/status").output, BuildInfo::buildDate);
}

TEST(TlsServiceIdentity, AnUnusableIdentityServesNoPort) {
    TempDir dir("tls-no-identity");
    Log log(dir.path() / "log");
    ConcurrentPool pool;
    auto server = std::make_shared<Server>(TlsIdentity{}, log, std::make_shared<NoScanner>(), pool);
    auto port = freePort();
    EXPECT_FALSE(server->start({port}));
    auto name = std::to_string(port);
    EXPECT_THAT(logMessages(log),
                ElementsAre("Порт " + name + " на loopback: no TLS identity", "Порт " + name + " не става."));
    EXPECT_FALSE(Server::taken(port));
}

} // namespace
} // namespace mscan::testing
