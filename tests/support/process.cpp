/*
 * Starts a program with fork and execve, its input coming from a temporary file and its output
 * going to two others, so no pipe can fill up and block either side. The exit status is collected
 * by the poll in running, at a time-out or in the destructor; reaped_ guards against waiting for
 * or signalling the process after that. The functions that run a program to its end copy its
 * output into the result before the Child removes the files.
 */
#include "support/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "support/files.h"

extern char** environ;

namespace ferrovane::testing {

std::string binaryPath() { return FERROVANE_BINARY; }

namespace {

std::string tempFile(const char* tag) {
    std::string pattern = std::string("/tmp/ferrovane-") + tag + "-XXXXXX";
    // mkstemp writes the chosen name over the X's in place, so pattern is the real path
    // afterwards.
    int fd = mkstemp(pattern.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    return pattern;
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
             const std::string& input) {
    outPath_ = tempFile("out");
    errPath_ = tempFile("err");
    std::string inPath = tempFile("in");
    writeFile(inPath, input);

    // A map, so an override replaces the inherited entry instead of standing beside it.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; e++) {
        std::string entry = *e;
        auto eq = entry.find('=');
        if (eq != std::string::npos) merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    for (const auto& [k, v] : env) {
        if (v == "<unset>") merged.erase(k);
        else merged[k] = v;
    }
    std::vector<std::string> envStrings;
    for (const auto& [k, v] : merged) envStrings.push_back(k + "=" + v);
    // The pointers lead into envStrings and argvCopy, which must not change from here on. All this
    // is built before the fork, since the child of a process with threads may call only
    // async-signal-safe functions until execve.
    std::vector<char*> envp, args;
    for (auto& s : envStrings) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::vector<std::string> argvCopy = argv;
    for (auto& s : argvCopy) args.push_back(s.data());
    args.push_back(nullptr);

    // Opened before the fork: the parent removes the file at once, maybe before the child
    // would get to open it.
    int in = open(inPath.c_str(), O_RDONLY | O_CLOEXEC);
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
        int out = open(outPath_.c_str(), O_WRONLY | O_TRUNC);
        int err = open(errPath_.c_str(), O_WRONLY | O_TRUNC);
        // The copies made by dup2 don't carry the close-on-exec flag, so the program keeps its
        // standard input.
        dup2(in, 0);
        dup2(out, 1);
        dup2(err, 2);
        // In a group of its own, the program is spared signals meant for the tests' group, such as
        // Ctrl-C in a terminal.
        setpgid(0, 0);
        // execve doesn't search PATH, so argv[0] must be a path. It returns only on failure; _exit
        // then skips the exit handlers and buffered output copied from the parent.
        execve(args[0], args.data(), envp.data());
        _exit(127);
    }
    if (in >= 0) close(in);
    unlink(inPath.c_str());
}

Child::~Child() {
    if (!reaped_) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status_, 0);
    }
    unlink(outPath_.c_str());
    unlink(errPath_.c_str());
}

bool Child::running() {
    if (reaped_) return false;
    if (waitpid(pid_, &status_, WNOHANG) == pid_) reaped_ = true;
    return !reaped_;
}

void Child::signal(int sig) {
    // Once reaped, the process id may belong to another process.
    if (!reaped_) kill(pid_, sig);
}

Finished Child::wait(std::chrono::milliseconds timeout) {
    Finished f;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!reaped_) {
        f.timedOut = true;
        kill(pid_, SIGKILL);
        // If the program ended just before the kill, this still gives its own exit code, so
        // timedOut can come with a real exitCode.
        waitpid(pid_, &status_, 0);
        reaped_ = true;
    }
    if (WIFEXITED(status_)) f.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) f.signal = WTERMSIG(status_);
    f.out = out();
    f.err = err();
    return f;
}

std::string Child::out() const { return readFile(outPath_); }
std::string Child::err() const { return readFile(errPath_); }

std::vector<std::string> asStartedBySystemd(const std::vector<std::string>& argv) {
    // After the script, sh takes the first argument as $0 and the rest as $@, so argv reaches exec
    // unchanged, spaces included.
    std::vector<std::string> out = {"/bin/sh", "-c", "export SYSTEMD_EXEC_PID=$$; exec \"$0\" \"$@\""};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

Finished runProgram(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                    const std::string& input, std::chrono::milliseconds timeout) {
    Child child(argv, env, input);
    return child.wait(timeout);
}

Finished runFerrovane(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
                      std::chrono::milliseconds timeout) {
    std::vector<std::string> argv{binaryPath()};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, env, "", timeout);
}

}  // namespace ferrovane::testing
