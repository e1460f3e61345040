#include "platform/linux/tools.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "common/text.h"

extern char** environ;

namespace ferrovane::platform {

namespace {

std::vector<char*> argvOf(std::vector<std::string>& args) {
    std::vector<char*> out;
    for (auto& a : args) out.push_back(a.data());
    out.push_back(nullptr);
    return out;
}

// "systemctl start", "ufw allow", "firewall-cmd --add-rich-rule": enough to tell which step
// failed, without every argument (nor an option's value).
std::string commandName(const std::vector<std::string>& args) {
    std::string name = args.front();
    if (args.size() > 1) name += " " + (startsWith(args[1], "--") ? args[1].substr(0, args[1].find('=')) : args[1]);
    return name;
}

// The first line of a tool's output, trimmed, for an error text.
std::string firstLine(const std::string& output) {
    std::string text = trimSpace(output);
    auto eol = text.find('\n');
    if (eol != std::string::npos) text = trimSpace(text.substr(0, eol));
    return text;
}

Error spawnError(const std::vector<std::string>& args, int err) {
    return Error::fromErrno("couldn't run " + args.front() + ": ", err);
}

}  // namespace

Result<ToolOutput> runTool(const std::vector<std::string>& args) {
    int pipeFDs[2];
    if (pipe2(pipeFDs, O_CLOEXEC) != 0) return fail(spawnError(args, errno));
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, pipeFDs[1], STDERR_FILENO);
    std::vector<std::string> copy = args;
    auto argv = argvOf(copy);
    pid_t pid = 0;
    int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipeFDs[1]);
    if (err != 0) {
        close(pipeFDs[0]);
        return fail(spawnError(args, err));
    }
    ToolOutput result;
    char buf[4096];
    for (;;) {
        ssize_t n = read(pipeFDs[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // A chatty tool must not fill our memory; the start of its output is what explains.
        if (result.output.size() < 64 * 1024) result.output.append(buf, static_cast<size_t>(n));
    }
    close(pipeFDs[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) {
        result.exitCode = WEXITSTATUS(status);
    } else {
        result.exitCode = -1;
        if (WIFSIGNALED(status)) result.output = format("ended by signal %d", WTERMSIG(status));
    }
    return result;
}

Error runToolChecked(const std::vector<std::string>& args) {
    auto result = runTool(args);
    if (!result) return result.error();
    if (result->exitCode == 0) return Error();
    std::string text = commandName(args) + " failed";
    if (result->exitCode > 0) text += format(" with exit code %d", result->exitCode);
    std::string line = firstLine(result->output);
    if (!line.empty()) text += " (" + line + ")";
    return Error(text);
}

void startTool(const std::vector<std::string>& args) {
    // Double fork, so the tool is nobody's zombie: the installer does not wait for it and
    // ends soon after.
    pid_t pid = fork();
    if (pid < 0) return;
    if (pid == 0) {
        if (fork() == 0) {
            setsid();
            int devNull = open("/dev/null", O_RDWR);
            if (devNull >= 0) {
                dup2(devNull, STDIN_FILENO);
                dup2(devNull, STDOUT_FILENO);
                dup2(devNull, STDERR_FILENO);
            }
            std::vector<std::string> copy = args;
            auto argv = argvOf(copy);
            execvp(argv[0], argv.data());
        }
        _exit(0);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

bool haveTool(const std::string& name) {
    const char* path = std::getenv("PATH");
    std::string dirs = path != nullptr ? path : "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
    size_t start = 0;
    while (start <= dirs.size()) {
        size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + name;
            struct stat st {};
            if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
                return true;
            }
        }
        start = end + 1;
    }
    return false;
}

}  // namespace ferrovane::platform
