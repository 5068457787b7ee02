#pragma once
// Child processes started from an argument list (never through a shell), so that no argument can
// change what runs. Standard output and standard error share one pipe, read while the child runs
// so that a talkative child never blocks on a full pipe.

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mscan::process {

struct Options {
    // Added to the parent's environment; an entry replaces a variable of the same name.
    std::map<std::string, std::string> environment;
    // Variables removed from the child's environment.
    std::vector<std::string> unset;
    std::optional<std::filesystem::path> workingDirectory;
    // The child is killed (SIGKILL) when it runs longer; none by default. Used by run().
    std::optional<std::chrono::milliseconds> timeout;
    // Standard error goes to /dev/null instead of sharing the pipe with standard output.
    bool discardErrors = false;
    // Child::start only: standard input is a stream that this process writes (Child::send)
    // instead of /dev/null.
    bool input = false;
    // With `input`: the child may also answer on its standard input, which this process reads
    // from Child::channel(); a conversation needs no second stream.
    bool duplex = false;
};

struct Result {
    bool started = false;  // false: the program could not be started (`error` says why)
    int exitStatus = -1;   // the exit status; 128 + the signal number when a signal ended it
    bool timedOut = false; // the child was killed for running past Options::timeout
    std::string output;    // standard output and standard error as the child wrote them
    std::string error;     // why it could not be started
};

// A running child whose output pipe its owner reads as it goes. A child still running when its
// owner lets go of it is killed and reaped, so none outlives its owner or stays a zombie.
// kill() and wait() do not guard against each other: a caller that kills from another thread
// orders the two itself.
class Child {
public:
    // Starts `executable` with `arguments` (not including argv[0]); none, with `error` set to the
    // reason, when it could not be started.
    static std::optional<Child> start(const std::filesystem::path& executable,
                                      const std::vector<std::string>& arguments, const Options& options = {},
                                      std::string* error = nullptr);
    ~Child();
    Child(Child&& other) noexcept;
    Child& operator=(Child&& other) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The read end of the child's output pipe (close-on-exec).
    int output() const { return output_; }
    // This process's end of the socket that is the child's standard input (Options::input); with
    // Options::duplex it also reads what the child writes there.
    int channel() const { return input_; }
    int pid() const { return pid_; }
    // Writes all of `bytes` to the child's standard input (Options::input); false when the child
    // is gone or has closed it (never a SIGPIPE for this process).
    bool send(std::string_view bytes);
    // Closes the child's standard input, which then reads end-of-file.
    void closeInput();
    // Ends the child with SIGKILL; nothing once it has been reaped, when its process id may
    // already belong to another process.
    void kill();
    // Whether the child has ended; reaps it when it has.
    bool hasEnded();
    // Waits until the child ends or `deadline` passes; true when it ended (and is reaped).
    bool waitUntil(std::chrono::steady_clock::time_point deadline);
    // Waits for the child to end; its exit status, 128 + the signal number when a signal ended it,
    // -1 when the system reaped it without us.
    int wait();

private:
    Child(int pid, int output, int input) : pid_(pid), output_(output), input_(input) {}
    void release();

    int pid_ = -1;
    int output_ = -1;
    int input_ = -1;
    bool ended_ = false;
    int status_ = -1;
};

// Runs `executable` with `arguments` (not including argv[0]) and waits for it to end.
Result run(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
           const Options& options = {});

// Starts `executable` in a session of its own, detached from this process: it is not waited for
// and outlives this process. True when it started; `error` gets the reason otherwise.
bool startDetached(const std::filesystem::path& executable, const std::vector<std::string>& arguments,
                   std::string* error = nullptr, const Options& options = {});

} // namespace mscan::process
