// The scanning fake backends as SANE's own scanimage meets them: the pages and their pixels, and
// each fault where the backend says it comes; then what scanimage cannot show, with the library loaded
// straight into a process of the test's own: the options and the page cycle of the faultless device,
// the pages too large for an agent, a freeze that stops a thread which only allocates, and
// hangcancel's reads going on while its cancel waits.

#include "tests/fakes/fake_scanner.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <poll.h>
#include <sane/sane.h>
#include <sane/saneopts.h>
#include <sstream>
#include <string>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <variant>
#include <vector>

extern char** environ;

namespace mscan::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto eventWait = 30s;        // an upper bound only: every wait ends on its event
constexpr auto stillHung = 1s;         // how long a hung process is watched, after its fault, before the kill
constexpr long maxIdleTicks = 2;       // CPU clock ticks a hung process may use while watched (a spin: ~100)
constexpr auto heartbeatQuiet = 300ms; // a heartbeat of one per millisecond that pauses this long has stopped
constexpr int defaultWidth = 826;      // 210 mm at 100 dpi, truncated
constexpr int defaultHeight = 1169;    // 297 mm at 100 dpi

int millisecondsLeft(Clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1000 * 1000));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Fd& operator=(Fd&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    int get() const { return fd_; }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

std::string contentOf(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Waits until `done` holds, looking again whenever something in `folder` changes; false at the deadline.
bool waitInFolder(const fs::path& folder, const std::function<bool()>& done) {
    Fd watch(inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    if (watch.get() < 0 || inotify_add_watch(watch.get(), folder.c_str(),
                                             IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO) < 0)
        return false;
    auto deadline = Clock::now() + eventWait;
    for (;;) {
        if (done()) return true;
        if (Clock::now() >= deadline) return false;
        pollfd changed{watch.get(), POLLIN, 0};
        poll(&changed, 1, millisecondsLeft(deadline));
        alignas(inotify_event) char events[4096];
        while (::read(watch.get(), events, sizeof events) > 0) {
        }
    }
}

// A process of the test's own, killed and reaped when the test lets go of it.
class Process {
public:
    // Runs `body` in a forked copy of this process, which ends when it returns.
    static Process fork(const std::function<void()>& body) {
        pid_t pid = ::fork();
        if (pid == 0) {
            noCoreDumps();
            body();
            _exit(0);
        }
        return Process(pid);
    }
    // Starts `program` with `arguments` (argv[0] first) and `environment`, its output into `output`.
    static Process exec(const fs::path& program, const std::vector<std::string>& arguments,
                        const std::vector<std::string>& environment, const fs::path& output) {
        std::vector<char*> argv, envp;
        for (const auto& argument : arguments)
            argv.push_back(const_cast<char*>(argument.c_str()));
        argv.push_back(nullptr);
        for (const auto& variable : environment)
            envp.push_back(const_cast<char*>(variable.c_str()));
        envp.push_back(nullptr);
        pid_t pid = ::fork();
        if (pid == 0) {
            // Only async-signal-safe calls from here on: the test process may have threads.
            noCoreDumps();
            int null = ::open("/dev/null", O_RDONLY);
            int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            if (null < 0 || out < 0 || dup2(null, 0) < 0 || dup2(out, 1) < 0 || dup2(out, 2) < 0) _exit(127);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        return Process(pid);
    }
    ~Process() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            int status = 0;
            waitpid(pid_, &status, 0);
        }
    }
    Process(Process&& other) noexcept
        : pid_(std::exchange(other.pid_, -1)), ended_(std::move(other.ended_)), status_(other.status_) {}
    Process& operator=(Process&&) = delete;

    pid_t pid() const { return pid_; }
    void signal(int number) const { ::kill(pid_, number); }
    // Its wait status once it has ended, waiting up to `limit` for that; none while it runs.
    std::optional<int> waitFor(Clock::duration limit) {
        if (status_) return status_;
        auto deadline = Clock::now() + limit;
        pollfd ended{ended_.get(), POLLIN, 0};
        while (poll(&ended, 1, millisecondsLeft(deadline)) < 0 && errno == EINTR) {
        }
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) status_ = status;
        return status_;
    }
    // User and system time it has used so far, in clock ticks.
    long cpuTicks() const {
        std::string stat = contentOf(fs::path("/proc") / std::to_string(pid_) / "stat");
        std::istringstream fields(stat.substr(stat.rfind(')') + 2)); // the name may hold spaces
        std::string field;
        long user = 0, system = 0;
        for (int i = 3; i <= 15 && fields >> field; ++i) {
            if (i == 14) user = std::stol(field);
            if (i == 15) system = std::stol(field);
        }
        return user + system;
    }

private:
    explicit Process(pid_t pid) : pid_(pid), ended_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
    static void noCoreDumps() {
        rlimit none{0, 0};
        setrlimit(RLIMIT_CORE, &none);
    }

    pid_t pid_;
    Fd ended_; // a pidfd: readable once the process has ended
    std::optional<int> status_;
};

std::string describe(const std::optional<int>& status) {
    if (!status) return "still running";
    if (WIFEXITED(*status)) return "exited with " + std::to_string(WEXITSTATUS(*status));
    if (WIFSIGNALED(*status)) return std::string("ended by ") + strsignal(WTERMSIG(*status));
    return "status " + std::to_string(*status);
}

// After its fault, the process neither ends nor spends CPU while watched; SIGKILL ends it.
void expectHungForGood(Process& process) {
    long ticks = process.cpuTicks();
    auto status = process.waitFor(stillHung);
    EXPECT_FALSE(status) << describe(status);
    EXPECT_LE(process.cpuTicks() - ticks, maxIdleTicks);
    process.signal(SIGKILL);
    status = process.waitFor(eventWait);
    ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGKILL) << describe(status);
}

// Whether `file` is a grey PNM of the fake's page number `page` (from 0), `width` x `height`.
::testing::AssertionResult isFakePage(const fs::path& file, int page, int width, int height) {
    std::istringstream pnm(contentOf(file));
    std::string magic;
    pnm >> magic;
    while (pnm >> std::ws && pnm.peek() == '#')
        pnm.ignore(1 << 20, '\n');
    int w = 0, h = 0, maxValue = 0;
    pnm >> w >> h >> maxValue;
    pnm.get(); // the one white-space character before the samples
    if (magic != "P5" || w != width || h != height || maxValue != 255)
        return ::testing::AssertionFailure()
               << file << ": " << magic << " " << w << "x" << h << " " << maxValue;
    std::string pixels(std::istreambuf_iterator<char>(pnm), {});
    if (pixels.size() != static_cast<std::size_t>(w) * static_cast<std::size_t>(h))
        return ::testing::AssertionFailure() << file << ": " << pixels.size() << " bytes of pixels";
    for (int row = 0; row < h; ++row) {
        for (int x = 0; x < w; ++x) {
            auto value = static_cast<SANE_Byte>(pixels[static_cast<std::size_t>(row * w + x)]);
            if (value != fakePagePixel(page, row))
                return ::testing::AssertionFailure() << file << ": row " << row << " holds " << int(value);
        }
    }
    return ::testing::AssertionSuccess();
}

// In the sanitizer build the backends want the sanitizer's runtime first in line, which a program
// built without it (scanimage, SANE itself) does not bring: it is preloaded, and the leak report
// (of those programs' own allocations) left out.
std::vector<std::string> sanitizerEnvironment() {
    Dl_info info{};
    void* init = dlsym(RTLD_DEFAULT, "__asan_init");
    if (!init || !dladdr(init, &info) || !info.dli_fname || !std::strstr(info.dli_fname, "libasan"))
        return {};
    return {std::string("LD_PRELOAD=") + info.dli_fname, "ASAN_OPTIONS=detect_leaks=0"};
}

std::optional<fs::path> onPath(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::istringstream dirs(path ? path : "/usr/bin:/bin");
    for (std::string dir; std::getline(dirs, dir, ':');) {
        if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0)
            return fs::path(dir) / program;
    }
    return std::nullopt;
}

class TempFolder {
public:
    TempFolder() {
        std::string pattern = (fs::temp_directory_path() / "mscan-fakes-XXXXXX").string();
        path_ = mkdtemp(pattern.data()) ? fs::path(pattern) : fs::path();
    }
    ~TempFolder() {
        std::error_code ignored;
        if (!path_.empty()) fs::remove_all(path_, ignored);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Where the backend under test marks its fault (MSCAN_FAKE_FAULT_MARK), and the wait for it.
class FaultMark {
public:
    FaultMark(fs::path folder, std::string backend)
        : folder_(std::move(folder)), backend_(std::move(backend)) {}
    fs::path file() const { return folder_ / "fault-mark"; }
    bool has(const std::string& point) const {
        std::istringstream lines(contentOf(file()));
        for (std::string line; std::getline(lines, line);) {
            if (line == backend_ + " " + point) return true;
        }
        return false;
    }
    bool empty() const { return !fs::exists(file()); }
    bool waitFor(const std::string& point) const {
        return waitInFolder(folder_, [&] { return has(point); });
    }

private:
    fs::path folder_;
    std::string backend_;
};

// ---- Through SANE's scanimage -------------------------------------------------------------------

enum class Ending { exits, hangs, aborts };

struct ScanimageRun {
    std::string name;
    std::string backend;
    std::vector<std::string> options; // scanimage's and the device's, after -d
    std::vector<std::string> environment;
    std::string interruptAt; // the fault point at which scanimage gets SIGINT (it then cancels); "" none
    std::string fault;       // the last fault point the backend marks; "" none
    Ending ending;
    int pages; // complete pages, each checked pixel for pixel
    int width = defaultWidth;
    int height = defaultHeight;
};

std::string runName(const ::testing::TestParamInfo<ScanimageRun>& info) {
    return info.param.name;
}

class Scanimage : public ::testing::TestWithParam<ScanimageRun> {
protected:
    void SetUp() override {
        ASSERT_FALSE(folder_.path().empty());
        fs::create_directories(config());
        fs::create_directories(pages());
    }
    fs::path config() const { return folder_.path() / "sane.d"; }
    fs::path pages() const { return folder_.path() / "pages"; }
    fs::path log() const { return folder_.path() / "scanimage.log"; }

    // scanimage scanning a batch from the one device of `run.backend`, into pages/page1.pnm ...
    std::optional<Process> start(const ScanimageRun& run) {
        auto scanimage = onPath("scanimage");
        if (!scanimage) {
            ADD_FAILURE() << "no scanimage on PATH (scripts/deps installs sane-utils)";
            return std::nullopt;
        }
        std::ofstream(config() / "dll.conf") << run.backend << "\n";
        std::vector<std::string> arguments{"scanimage", "-d", run.backend + ":" + run.backend + "-0"};
        arguments.insert(arguments.end(), run.options.begin(), run.options.end());
        arguments.push_back("--batch=" + (pages() / "page%d.pnm").string());

        const char* libraries = std::getenv("LD_LIBRARY_PATH");
        std::vector<std::string> environment;
        for (char** variable = environ; *variable; ++variable) {
            std::string_view entry(*variable);
            if (!entry.starts_with("SANE_") && !entry.starts_with("MSCAN_FAKE_") &&
                !entry.starts_with("LD_LIBRARY_PATH="))
                environment.emplace_back(entry);
        }
        environment.push_back("SANE_CONFIG_DIR=" + config().string());
        environment.push_back(std::string("LD_LIBRARY_PATH=") + MSCAN_FAKE_BACKEND_DIR +
                              (libraries ? std::string(":") + libraries : ""));
        environment.push_back("MSCAN_FAKE_FAULT_MARK=" +
                              FaultMark(folder_.path(), run.backend).file().string());
        for (const auto& variable : sanitizerEnvironment())
            environment.push_back(variable);
        environment.insert(environment.end(), run.environment.begin(), run.environment.end());
        return Process::exec(*scanimage, arguments, environment, log());
    }
    // The complete pages scanimage wrote, in order: page1.pnm, page2.pnm ... (a page still being
    // written is pageN.pnm.part).
    std::vector<fs::path> completePages() const {
        std::vector<fs::path> found;
        for (int n = 1; fs::exists(pages() / ("page" + std::to_string(n) + ".pnm")); ++n)
            found.push_back(pages() / ("page" + std::to_string(n) + ".pnm"));
        return found;
    }

    TempFolder folder_;
};

TEST_P(Scanimage, ScansAndFailsWhereItsBackendSays) {
    const ScanimageRun& run = GetParam();
    FaultMark mark(folder_.path(), run.backend);
    auto process = start(run);
    ASSERT_TRUE(process);
    if (!run.interruptAt.empty()) {
        ASSERT_TRUE(mark.waitFor(run.interruptAt)) << contentOf(log());
        process->signal(SIGINT);
        ASSERT_TRUE(waitInFolder(folder_.path(), [&] {
            return contentOf(log()).find("trying to stop scanner") != std::string::npos;
        })) << contentOf(log());
    }
    if (!run.fault.empty()) {
        ASSERT_TRUE(mark.waitFor(run.fault)) << contentOf(log());
    }

    switch (run.ending) {
    case Ending::exits: {
        auto status = process->waitFor(eventWait);
        ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << describe(status) << "\n"
                                                                               << contentOf(log());
        break;
    }
    case Ending::aborts: {
        auto status = process->waitFor(eventWait);
        ASSERT_TRUE(status && WIFSIGNALED(*status) && WTERMSIG(*status) == SIGABRT) << describe(status);
        break;
    }
    case Ending::hangs:
        expectHungForGood(*process);
        break;
    }
    if (run.fault.empty()) {
        EXPECT_TRUE(mark.empty()) << contentOf(mark.file());
    }

    auto complete = completePages();
    ASSERT_EQ(complete.size(), static_cast<std::size_t>(run.pages)) << contentOf(log());
    for (int page = 0; page < run.pages; ++page)
        EXPECT_TRUE(isFakePage(complete[static_cast<std::size_t>(page)], page, run.width, run.height));
}

// A small page (59 x 59 at 75 dpi) keeps hangcancel's slow rows short: 30 of them, 1.5 s.
const std::vector<std::string> smallPage{"--resolution", "75", "-x", "20", "-y", "20"};

INSTANTIATE_TEST_SUITE_P(
    Backends, Scanimage,
    ::testing::Values(
        ScanimageRun{"FeederOfThreePages", "fakescan", {"--source", "ADF"}, {}, "", "", Ending::exits, 3},
        ScanimageRun{
            "FeederSizeFromTheEnvironment", "fakescan", {}, {"MSCAN_FAKE_PAGES=5"}, "", "", Ending::exits, 5},
        ScanimageRun{"FlatbedPagesOfTheChosenAreaAndResolution",
                     "fakescan",
                     {"--batch-count=2", "--source", "Flatbed", "--resolution", "75", "-l", "10", "-t", "20",
                      "-x", "30", "-y", "40"},
                     {},
                     "",
                     "",
                     Ending::exits,
                     2,
                     88,
                     118},
        ScanimageRun{"HangOpen", "hangopen", {}, {}, "", "open", Ending::hangs, 0},
        ScanimageRun{"HangStart", "hangstart", {}, {}, "", "start", Ending::hangs, 0},
        ScanimageRun{"HangRead", "hangread", {}, {}, "", "read", Ending::hangs, 2},
        ScanimageRun{"HangReadNotWokenByACancel", "hangread", {}, {}, "read", "read", Ending::hangs, 2},
        ScanimageRun{"HangCancelWithoutACancelOnlySlows",
                     "hangcancel",
                     smallPage,
                     {},
                     "",
                     "slow",
                     Ending::exits,
                     3,
                     59,
                     59},
        ScanimageRun{"HangCancelCancelledMidSlowPage",
                     "hangcancel",
                     smallPage,
                     {},
                     "slow",
                     "cancel",
                     Ending::hangs,
                     2,
                     59,
                     59},
        ScanimageRun{"Freeze", "freeze", {}, {}, "", "freeze", Ending::hangs, 2},
        ScanimageRun{"CrashRead", "crashread", {}, {}, "", "read", Ending::aborts, 2}),
    runName);

// ---- Loaded straight from the library --------------------------------------------------------------

// The SANE calls of one fake backend, from its own library.
class Backend {
public:
    explicit Backend(const std::string& name)
        : library_(dlopen((fs::path(MSCAN_FAKE_BACKEND_DIR) / ("libsane-" + name + ".so.1")).c_str(),
                          RTLD_NOW | RTLD_LOCAL)),
          prefix_("sane_" + name + "_") {
        bind(init, "init");
        bind(exit, "exit");
        bind(open, "open");
        bind(close, "close");
        bind(descriptor, "get_option_descriptor");
        bind(control, "control_option");
        bind(parameters, "get_parameters");
        bind(start, "start");
        bind(read, "read");
        bind(cancel, "cancel");
    }
    ~Backend() {
        if (library_) dlclose(library_);
    }
    Backend(const Backend&) = delete;
    Backend& operator=(const Backend&) = delete;

    bool loaded() const {
        return library_ && init && exit && open && close && descriptor && control && parameters && start &&
               read && cancel;
    }
    // The index of the option named `name`; -1 when there is none.
    SANE_Int option(SANE_Handle h, std::string_view name) const {
        for (SANE_Int i = 1; const SANE_Option_Descriptor* d = descriptor(h, i); ++i) {
            if (d->name && name == d->name) return i;
        }
        return -1;
    }
    SANE_Status setWord(SANE_Handle h, std::string_view name, SANE_Word value,
                        SANE_Int* info = nullptr) const {
        return control(h, option(h, name), SANE_ACTION_SET_VALUE, &value, info);
    }

    SANE_Status (*init)(SANE_Int*, SANE_Auth_Callback) = nullptr;
    void (*exit)() = nullptr;
    SANE_Status (*open)(SANE_String_Const, SANE_Handle*) = nullptr;
    void (*close)(SANE_Handle) = nullptr;
    const SANE_Option_Descriptor* (*descriptor)(SANE_Handle, SANE_Int) = nullptr;
    SANE_Status (*control)(SANE_Handle, SANE_Int, SANE_Action, void*, SANE_Int*) = nullptr;
    SANE_Status (*parameters)(SANE_Handle, SANE_Parameters*) = nullptr;
    SANE_Status (*start)(SANE_Handle) = nullptr;
    SANE_Status (*read)(SANE_Handle, SANE_Byte*, SANE_Int, SANE_Int*) = nullptr;
    void (*cancel)(SANE_Handle) = nullptr;

private:
    template <class Function>
    void bind(Function& function, const std::string& op) {
        if (library_) function = reinterpret_cast<Function>(dlsym(library_, (prefix_ + op).c_str()));
    }

    void* library_;
    std::string prefix_;
};

// The faultless device, opened.
class Fakescan : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(backend.loaded()) << dlerror();
        ASSERT_EQ(backend.init(nullptr, nullptr), SANE_STATUS_GOOD);
        ASSERT_EQ(backend.open("fakescan-0", &handle), SANE_STATUS_GOOD);
    }
    void TearDown() override {
        if (backend.loaded()) backend.exit();
    }
    // The rest of the page from a read of at most `chunk` bytes on; the bytes of each GOOD read,
    // then the status that ended it.
    SANE_Status readPage(std::string& page, SANE_Int chunk = 4096) {
        std::vector<SANE_Byte> buffer(static_cast<std::size_t>(chunk));
        for (;;) {
            SANE_Int length = -1;
            SANE_Status status = backend.read(handle, buffer.data(), chunk, &length);
            if (status != SANE_STATUS_GOOD) {
                EXPECT_EQ(length, 0);
                return status;
            }
            EXPECT_GT(length, 0);
            EXPECT_LE(length, std::min(chunk, 1024));
            page.append(buffer.begin(), buffer.begin() + length);
        }
    }
    ::testing::AssertionResult isPage(const std::string& bytes, int number, const SANE_Parameters& p) {
        if (bytes.size() != static_cast<std::size_t>(p.bytes_per_line) * static_cast<std::size_t>(p.lines))
            return ::testing::AssertionFailure() << bytes.size() << " bytes";
        for (std::size_t i = 0; i < bytes.size(); ++i) {
            int row = static_cast<int>(i / static_cast<std::size_t>(p.bytes_per_line));
            if (static_cast<SANE_Byte>(bytes[i]) != fakePagePixel(number, row))
                return ::testing::AssertionFailure() << "page " << number << " row " << row;
        }
        return ::testing::AssertionSuccess();
    }

    Backend backend{"fakescan"};
    SANE_Handle handle = nullptr;
};

struct OptionSet {
    std::string name; // the case's
    std::string option;
    std::variant<SANE_Word, std::string> value;
    SANE_Status status;
    SANE_Int info;
};

class FakescanOptions : public Fakescan, public ::testing::WithParamInterface<OptionSet> {};

TEST_P(FakescanOptions, TakeWhatTheirConstraintsAllowAndRefuseTheRest) {
    const OptionSet& set = GetParam();
    SANE_Int index = backend.option(handle, set.option);
    ASSERT_GT(index, 0);
    const SANE_Option_Descriptor* d = backend.descriptor(handle, index);
    std::vector<char> value(static_cast<std::size_t>(d->size));
    std::vector<char> before(value.size());
    ASSERT_EQ(backend.control(handle, index, SANE_ACTION_GET_VALUE, before.data(), nullptr),
              SANE_STATUS_GOOD);
    if (auto* word = std::get_if<SANE_Word>(&set.value)) {
        std::memcpy(value.data(), word, sizeof *word);
    } else {
        const auto& text = std::get<std::string>(set.value);
        std::memcpy(value.data(), text.c_str(), std::min(text.size() + 1, value.size()));
    }
    SANE_Int info = -1;
    EXPECT_EQ(backend.control(handle, index, SANE_ACTION_SET_VALUE, value.data(), &info), set.status);
    EXPECT_EQ(info, set.info);

    std::vector<char> after(value.size());
    ASSERT_EQ(backend.control(handle, index, SANE_ACTION_GET_VALUE, after.data(), nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(after, set.status == SANE_STATUS_GOOD ? value : before);
}

INSTANTIATE_TEST_SUITE_P(
    Sets, FakescanOptions,
    ::testing::Values(
        OptionSet{"ResolutionInTheList", SANE_NAME_SCAN_RESOLUTION, 300, SANE_STATUS_GOOD,
                  SANE_INFO_RELOAD_PARAMS},
        OptionSet{"ResolutionNotInTheList", SANE_NAME_SCAN_RESOLUTION, 123, SANE_STATUS_INVAL, 0},
        OptionSet{"SourceFlatbed", SANE_NAME_SCAN_SOURCE, std::string("Flatbed"), SANE_STATUS_GOOD, 0},
        OptionSet{"SourceNotInTheList", SANE_NAME_SCAN_SOURCE, std::string("Film"), SANE_STATUS_INVAL, 0},
        OptionSet{"ModeNotInTheList", SANE_NAME_SCAN_MODE, std::string("Color"), SANE_STATUS_INVAL, 0},
        OptionSet{"EdgeInRange", SANE_NAME_SCAN_BR_X, SANE_FIX(100), SANE_STATUS_GOOD,
                  SANE_INFO_RELOAD_PARAMS},
        OptionSet{"EdgeBeyondTheBed", SANE_NAME_SCAN_BR_X, SANE_FIX(211), SANE_STATUS_INVAL, 0},
        OptionSet{"EdgeBelowZero", SANE_NAME_SCAN_TL_Y, SANE_FIX(-1), SANE_STATUS_INVAL, 0}),
    [](const ::testing::TestParamInfo<OptionSet>& info) { return info.param.name; });

TEST_F(Fakescan, TheOptionCountIsReadOnlyAndMatchesTheDescriptors) {
    SANE_Word count = 0;
    ASSERT_EQ(backend.control(handle, 0, SANE_ACTION_GET_VALUE, &count, nullptr), SANE_STATUS_GOOD);
    EXPECT_EQ(count, 8);
    EXPECT_NE(backend.descriptor(handle, count - 1), nullptr);
    EXPECT_EQ(backend.descriptor(handle, count), nullptr);
    SANE_Word value = 3;
    EXPECT_EQ(backend.control(handle, 0, SANE_ACTION_SET_VALUE, &value, nullptr), SANE_STATUS_INVAL);
    EXPECT_EQ(backend.control(handle, count, SANE_ACTION_GET_VALUE, &value, nullptr), SANE_STATUS_INVAL);
}

TEST_F(Fakescan, AFeederRunHandsOutEachPageInPiecesThenRunsOutAndIsFilledAgain) {
    SANE_Parameters p{};
    ASSERT_EQ(backend.parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.format, SANE_FRAME_GRAY);
    EXPECT_EQ(p.depth, 8);
    EXPECT_TRUE(p.last_frame);
    EXPECT_EQ(p.pixels_per_line, defaultWidth);
    EXPECT_EQ(p.bytes_per_line, defaultWidth);
    EXPECT_EQ(p.lines, defaultHeight);
    for (int page = 0; page < 3; ++page) {
        ASSERT_EQ(backend.start(handle), SANE_STATUS_GOOD) << page;
        std::string bytes;
        EXPECT_EQ(readPage(bytes, page == 0 ? 100 : 4096), SANE_STATUS_EOF);
        EXPECT_TRUE(isPage(bytes, page, p));
    }
    EXPECT_EQ(backend.start(handle), SANE_STATUS_NO_DOCS);
    ASSERT_EQ(backend.start(handle), SANE_STATUS_GOOD);
    std::string bytes;
    EXPECT_EQ(readPage(bytes), SANE_STATUS_EOF);
    EXPECT_TRUE(isPage(bytes, 3, p));
}

TEST_F(Fakescan, ACancelEndsThePageAndTheNextStartScansTheNextOne) {
    ASSERT_EQ(backend.setWord(handle, SANE_NAME_SCAN_RESOLUTION, 75), SANE_STATUS_GOOD);
    ASSERT_EQ(backend.start(handle), SANE_STATUS_GOOD);
    SANE_Byte buffer[512];
    SANE_Int length = 0;
    ASSERT_EQ(backend.read(handle, buffer, sizeof buffer, &length), SANE_STATUS_GOOD);
    // While a page is being read, the device takes neither another start nor a new setting.
    EXPECT_EQ(backend.start(handle), SANE_STATUS_DEVICE_BUSY);
    EXPECT_EQ(backend.setWord(handle, SANE_NAME_SCAN_RESOLUTION, 150), SANE_STATUS_DEVICE_BUSY);

    backend.cancel(handle);
    EXPECT_EQ(backend.read(handle, buffer, sizeof buffer, &length), SANE_STATUS_CANCELLED);
    EXPECT_EQ(length, 0);
    SANE_Int info = 0;
    ASSERT_EQ(backend.setWord(handle, SANE_NAME_SCAN_RESOLUTION, 150, &info), SANE_STATUS_GOOD);
    EXPECT_EQ(info, SANE_INFO_RELOAD_PARAMS);
    SANE_Parameters p{};
    ASSERT_EQ(backend.parameters(handle, &p), SANE_STATUS_GOOD);
    EXPECT_EQ(p.pixels_per_line, 1240); // 210 mm at 150 dpi
    ASSERT_EQ(backend.start(handle), SANE_STATUS_GOOD);
    std::string bytes;
    EXPECT_EQ(readPage(bytes), SANE_STATUS_EOF);
    EXPECT_TRUE(isPage(bytes, 1, p));
}

// The third pages no agent can hold, after two whole ones: endless's, of unknown height, which hands
// out every read as long as asked and never ends; hugepage's, announced at 200000 x 200000 pixels of 16
// bits, whose rows come as any page's do.
struct ThirdPageCase {
    std::string backend;
    SANE_Parameters third; // format, last frame, bytes per line, pixels per line, lines, depth
};

void PrintTo(const ThirdPageCase& c, std::ostream* out) {
    *out << c.backend;
}

class OversizedThirdPage : public ::testing::TestWithParam<ThirdPageCase> {};

TEST_P(OversizedThirdPage, ComesAfterTwoWholePages) {
    Backend backend(GetParam().backend);
    ASSERT_TRUE(backend.loaded()) << dlerror();
    ASSERT_EQ(backend.init(nullptr, nullptr), SANE_STATUS_GOOD);
    SANE_Handle handle = nullptr;
    ASSERT_EQ(backend.open((GetParam().backend + "-0").c_str(), &handle), SANE_STATUS_GOOD);
    std::vector<SANE_Byte> buffer(1 << 20);
    SANE_Int length = 0;
    for (int page = 0; page < 2; ++page) {
        ASSERT_EQ(backend.start(handle), SANE_STATUS_GOOD);
        std::size_t bytes = 0;
        SANE_Status status;
        while ((status = backend.read(handle, buffer.data(), 4096, &length)) == SANE_STATUS_GOOD)
            bytes += static_cast<std::size_t>(length);
        EXPECT_EQ(status, SANE_STATUS_EOF);
        EXPECT_EQ(bytes, std::size_t{defaultWidth} * defaultHeight) << "page " << page;
    }
    ASSERT_EQ(backend.start(handle), SANE_STATUS_GOOD);
    SANE_Parameters p{};
    ASSERT_EQ(backend.parameters(handle, &p), SANE_STATUS_GOOD);
    const SANE_Parameters& want = GetParam().third;
    EXPECT_EQ(p.format, want.format);
    EXPECT_EQ(p.last_frame, want.last_frame);
    EXPECT_EQ(p.bytes_per_line, want.bytes_per_line);
    EXPECT_EQ(p.pixels_per_line, want.pixels_per_line);
    EXPECT_EQ(p.lines, want.lines);
    EXPECT_EQ(p.depth, want.depth);
    // Its rows come on: endless's each read as long as asked, hugepage's 1 KiB a read as any page's.
    const bool endless = want.lines < 0;
    std::size_t bytes = 0;
    for (int read = 0; read < 64; ++read) {
        ASSERT_EQ(backend.read(handle, buffer.data(), static_cast<SANE_Int>(buffer.size()), &length),
                  SANE_STATUS_GOOD);
        EXPECT_EQ(static_cast<std::size_t>(length), endless ? buffer.size() : 1024u);
        EXPECT_EQ(buffer[0],
                  fakePagePixel(2, static_cast<int>(bytes / static_cast<std::size_t>(want.bytes_per_line))));
        bytes += static_cast<std::size_t>(length);
    }
    backend.cancel(handle);
    EXPECT_EQ(backend.read(handle, buffer.data(), 4096, &length), SANE_STATUS_CANCELLED);
    backend.exit();
}

INSTANTIATE_TEST_SUITE_P(
    Backends, OversizedThirdPage,
    ::testing::Values(ThirdPageCase{"endless",
                                    {SANE_FRAME_GRAY, SANE_TRUE, defaultWidth, defaultWidth, -1, 8}},
                      ThirdPageCase{"hugepage", {SANE_FRAME_GRAY, SANE_TRUE, 400000, 200000, 200000, 16}}),
    [](const auto& info) { return info.param.backend; });

// ---- Two threads in a process of the test's own ------------------------------------------------------

// A forked process that has loaded `backend` and reports events to the test, one byte each, on a pipe;
// the test can send it bytes on another. The backend marks its faults in a folder of the test's.
class TwoThreads : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_FALSE(folder_.path().empty()); }

    Process run(const std::string& backend, const std::function<void(Backend&, SANE_Handle)>& body) {
        int reports[2], commands[2];
        EXPECT_EQ(pipe2(reports, O_CLOEXEC), 0);
        EXPECT_EQ(pipe2(commands, O_CLOEXEC), 0);
        std::string mark = FaultMark(folder_.path(), backend).file().string();
        Process process = Process::fork([&] {
            ::close(reports[0]);
            ::close(commands[1]);
            reportFd_ = reports[1];
            commandFd_ = commands[0];
            setenv("MSCAN_FAKE_FAULT_MARK", mark.c_str(), 1);
            Backend loaded(backend);
            SANE_Handle handle = nullptr;
            if (!loaded.loaded() || loaded.init(nullptr, nullptr) != SANE_STATUS_GOOD ||
                loaded.open((backend + "-0").c_str(), &handle) != SANE_STATUS_GOOD) {
                report('!');
                _exit(1);
            }
            body(loaded, handle);
        });
        ::close(reports[1]);
        ::close(commands[0]);
        reports_ = Fd(reports[0]);
        commands_ = Fd(commands[1]);
        return process;
    }
    // In the child: one event for the test.
    static void report(char event) {
        ssize_t written = ::write(reportFd_, &event, 1);
        (void)written;
    }
    // In the child: waits for the test's next byte.
    static char command() {
        char byte = 0;
        return ::read(commandFd_, &byte, 1) == 1 ? byte : '\0';
    }
    // In the test: the next report, none when none comes within `limit`.
    std::optional<char> nextReport(Clock::duration limit) {
        pollfd readable{reports_.get(), POLLIN, 0};
        if (poll(&readable, 1, millisecondsLeft(Clock::now() + limit)) <= 0) return std::nullopt;
        char event = 0;
        if (::read(reports_.get(), &event, 1) != 1) return std::nullopt;
        return event;
    }
    // In the test: drops the reports that have come so far.
    void drainReports() {
        while (nextReport(0ms)) {
        }
    }
    void send(char byte) { ASSERT_EQ(::write(commands_.get(), &byte, 1), 1); }
    // Reads the pages of a feeder run to its end, reporting 'r' for each piece, 'e' at each page's end
    // and 'n' when the feeder is empty; 'x' for anything else.
    static void scanFeeder(Backend& backend, SANE_Handle handle) {
        for (;;) {
            SANE_Status status = backend.start(handle);
            if (status != SANE_STATUS_GOOD) {
                report(status == SANE_STATUS_NO_DOCS ? 'n' : 'x');
                return;
            }
            SANE_Byte buffer[4096];
            SANE_Int length = 0;
            while ((status = backend.read(handle, buffer, sizeof buffer, &length)) == SANE_STATUS_GOOD)
                report('r');
            report(status == SANE_STATUS_EOF ? 'e' : 'x');
        }
    }

    TempFolder folder_;
    Fd reports_, commands_;
    static inline int reportFd_ = -1;
    static inline int commandFd_ = -1;
};

TEST_F(TwoThreads, AFreezeStopsAThreadThatOnlyAllocates) {
    auto process = run("freeze", [](Backend& backend, SANE_Handle handle) {
        std::atomic<int> beats{0};
        std::thread([&beats] {
            // Each beat takes an allocation too big for the thread's own cache, then reports.
            for (;;) {
                void* volatile block = std::malloc(4096);
                std::free(block);
                report('h');
                beats.fetch_add(1);
                beats.notify_all();
                std::this_thread::sleep_for(1ms);
            }
        }).detach();
        for (int seen = 0; seen < 3; seen = beats.load())
            beats.wait(seen);
        scanFeeder(backend, handle);
    });
    FaultMark mark(folder_.path(), "freeze");
    ASSERT_TRUE(mark.waitFor("freeze"));
    // Beats from before the freeze may still wait in the pipe, and one may have been under way; after
    // that the heartbeat goes quiet for good.
    drainReports();
    int beatsAfter = 0;
    while (auto event = nextReport(heartbeatQuiet)) {
        if (*event == 'h') ++beatsAfter;
        ASSERT_LE(beatsAfter, 1) << "the heartbeat goes on";
    }
    expectHungForGood(process);
}

TEST_F(TwoThreads, HangcancelsReadsGoOnWhileItsCancelNeverReturns) {
    auto process = run("hangcancel", [](Backend& backend, SANE_Handle handle) {
        for (auto [edge, mm] : {std::pair{SANE_NAME_SCAN_BR_X, 20}, std::pair{SANE_NAME_SCAN_BR_Y, 20}})
            backend.setWord(handle, edge, SANE_FIX(mm));
        backend.setWord(handle, SANE_NAME_SCAN_RESOLUTION, 75);
        std::thread([&backend, handle] { scanFeeder(backend, handle); }).detach();
        if (command() != 'c') return;
        report('C');
        backend.cancel(handle);
        report('c');
    });
    FaultMark mark(folder_.path(), "hangcancel");
    ASSERT_TRUE(mark.waitFor("slow"));
    send('c');
    ASSERT_TRUE(mark.waitFor("cancel"));
    // From the cancel on: the slow page's remaining rows (about 30, one per 50 ms), its end, the empty
    // feeder; the cancel's return never comes.
    std::string events;
    for (char event = 0; event != 'C';) {
        auto next = nextReport(eventWait);
        ASSERT_TRUE(next) << "no cancel reported";
        event = *next;
    }
    while (auto next = nextReport(stillHung))
        events += *next;
    EXPECT_GE(std::count(events.begin(), events.end(), 'r'), 20) << events;
    auto end = events.find_first_not_of('r');
    ASSERT_NE(end, std::string::npos) << events;
    EXPECT_EQ(events.substr(end), "en") << events;
    expectHungForGood(process);
}

} // namespace
} // namespace mscan::testing
