#pragma once
// Running the built `ferrovane` binary (or any program) the way a user would.

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include <sys/types.h>

namespace ferrovane::testing {

// The path of the built binary under test.
std::string binaryPath();

struct Finished {
    int exitCode = -1;   // -1 when ended by a signal or still running at the time limit
    int signal = 0;      // the signal that ended it, 0 for none
    bool timedOut = false;
    std::string out;     // standard output
    std::string err;     // standard error
};

// A started program. Its standard output and error go to files that can be read at any time.
class Child {
public:
    // `env` entries are added to (or replace) this process's environment; a value of
    // "<unset>" removes the variable.
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
          const std::string& input = "");
    ~Child();  // kills it if still running
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void signal(int sig);
    // Waits until it ends or the time is up (then kills it and marks timedOut).
    Finished wait(std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::string out() const;
    std::string err() const;

private:
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string outPath_, errPath_;
};

// `argv` as systemd starts a unit's process: through a shell that sets SYSTEMD_EXEC_PID to
// its own process id and then becomes the program (so the Child's pid is the program's).
std::vector<std::string> asStartedBySystemd(const std::vector<std::string>& argv);

// Runs a program to its end.
Finished runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env = {},
                    const std::string& input = "", std::chrono::milliseconds timeout = std::chrono::seconds(30));
// Runs the built binary with these arguments.
Finished runFerrovane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {},
                      std::chrono::milliseconds timeout = std::chrono::seconds(30));

}  // namespace ferrovane::testing
