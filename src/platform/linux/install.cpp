// Installing as a systemd service: the program folder, the unit, the service's account and
// who owns its data. Every step that changes the system runs the distribution's own tool.
#include "platform/install.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>

#include "build_config.h"
#include "common/text.h"
#include "platform/console.h"
#include "platform/linux/tools.h"
#include "platform/platform.h"
#include "service_unit.h"

namespace ferrovane::platform {

namespace {

constexpr const char* unitName = "ferrovane.service";
constexpr const char* serviceUser = "ferrovane";
constexpr const char* serviceDataFolder = "/var/lib/ferrovane";
// Where install writes its unit, and where a package puts one.
constexpr const char* localUnitPath = "/etc/systemd/system/ferrovane.service";
const char* const packageUnitPaths[] = {"/lib/systemd/system/ferrovane.service",
                                        "/usr/lib/systemd/system/ferrovane.service"};
constexpr const char* defaultExecutable = "/opt/ferrovane/ferrovane";

bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
}

bool desktopSession() {
    for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"}) {
        const char* value = std::getenv(name);
        if (value != nullptr && value[0] != '\0') return true;
    }
    return false;
}

struct ServiceAccount {
    uid_t uid;
    gid_t gid;
};

// The service's account, when this is the service's data folder, we are root and the
// account exists.
std::optional<ServiceAccount> accountForData(const std::string& dataFolder) {
    if (geteuid() != 0 || dataFolder != serviceDataFolder) return std::nullopt;
    struct passwd* pw = getpwnam(serviceUser);
    if (pw == nullptr) return std::nullopt;
    return ServiceAccount{pw->pw_uid, pw->pw_gid};
}

// Changes the owner of everything below the open folder `dir`, without following links:
// every step goes through a descriptor, so a folder swapped for a link on the way leads
// nowhere else.
Error chownTree(int dir, const std::string& path, const ServiceAccount& account, int depth) {
    if (depth > 16) return Error("couldn't give " + path + " to the user ferrovane: the folders are nested too deeply");
    if (fchown(dir, account.uid, account.gid) != 0) {
        return Error::fromErrno("couldn't give " + path + " to the user ferrovane: ", errno);
    }
    int listFD = dup(dir);
    if (listFD < 0) return Error::fromErrno("couldn't read " + path + ": ", errno);
    DIR* list = fdopendir(listFD);
    if (list == nullptr) {
        close(listFD);
        return Error::fromErrno("couldn't read " + path + ": ", errno);
    }
    Error err;
    while (struct dirent* entry = readdir(list)) {
        std::string name = entry->d_name;
        if (name == "." || name == "..") continue;
        std::string child = path + "/" + name;
        int fd = openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0) {
            err = chownTree(fd, child, account, depth + 1);
            close(fd);
        } else if (fchownat(dir, name.c_str(), account.uid, account.gid, AT_SYMLINK_NOFOLLOW) != 0 &&
                   errno != ENOENT) {
            err = Error::fromErrno("couldn't give " + child + " to the user ferrovane: ", errno);
        }
        if (err) break;
    }
    closedir(list);
    return err;
}

}  // namespace

bool elevated() { return geteuid() == 0; }

Result<int> elevate(const std::vector<std::string>& args) {
    const Error refused("Ferrovane needs administrator permission to install");
    auto self = runningExecutable();
    if (!self) return fail(refused);
    // sudo asks on the terminal; pkexec asks in a window of the desktop session.
    std::vector<std::string> command;
    if (isatty(STDIN_FILENO) && haveTool("sudo")) {
        command = {"sudo", "--"};
    } else if (desktopSession() && haveTool("pkexec")) {
        command = {"pkexec"};
    } else {
        return fail(refused);
    }
    command.push_back(*self);
    if (args.empty()) {
        command.push_back("install");
    } else {
        command.insert(command.end(), args.begin(), args.end());
    }

    std::vector<char*> argv;
    for (auto& a : command) argv.push_back(a.data());
    argv.push_back(nullptr);
    // The elevated copy talks to the same terminal, so it is waited for and its exit code
    // becomes ours.
    pid_t pid = fork();
    if (pid < 0) return fail(refused);
    if (pid == 0) {
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status)) return fail(refused);
    int code = WEXITSTATUS(status);
    // pkexec: 126 the request was dismissed or refused, 127 no authorisation possible.
    if (command.front() == "pkexec" && (code == 126 || code == 127)) return fail(refused);
    if (code == 127) return fail(refused);
    return code;
}

std::string installDir() {
    const char* root = std::getenv("ProgramFiles");
    if (root != nullptr && root[0] != '\0') return (std::filesystem::path(root) / "ferrovane").string();
    return "/opt/ferrovane";
}

std::string installedExecutable() { return installDir() + "/" + exeName; }

std::string programFolderName() { return "the program folder " + installDir(); }

Result<std::string> ownProgramFile() { return std::string("/proc/self/exe"); }

Result<std::string> runningExecutable() {
    char buf[PATH_MAX + 1];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n < 0) return fail(Error::fromErrno("couldn't find the running program: ", errno));
    return std::string(buf, static_cast<size_t>(n));
}

std::optional<std::string> owningPackage(const std::string& path) {
    if (!haveTool("dpkg-query")) return std::nullopt;
    auto result = runTool({"dpkg-query", "--search", path});
    if (!result || result->exitCode != 0) return std::nullopt;
    // "ferrovane: /opt/ferrovane/ferrovane"; a diversion has a line of its own.
    std::string suffix = ": " + path;
    std::istringstream lines(result->output);
    for (std::string line; std::getline(lines, line);) {
        if (line.size() > suffix.size() && endsWith(line, suffix) && !startsWith(line, "diversion by ")) {
            return line.substr(0, line.size() - suffix.size());
        }
    }
    return std::nullopt;
}

Error connectServiceManager() {
    if (!haveTool("systemctl")) {
        return Error("couldn't reach systemd: systemctl was not found; Ferrovane runs as a systemd service");
    }
    return Error();
}

bool serviceExists() {
    if (exists(localUnitPath)) return true;
    for (const char* path : packageUnitPaths) {
        if (exists(path)) return true;
    }
    return false;
}

Error stopService() { return runToolChecked({"systemctl", "stop", unitName}); }

Result<bool> createService() {
    if (serviceExists()) return false;
    std::string text = build::serviceUnit;
    // The unit names the program where install put it.
    std::string exe = installedExecutable();
    auto at = text.find(defaultExecutable);
    if (at != std::string::npos && exe != defaultExecutable) text.replace(at, std::string(defaultExecutable).size(), exe);

    std::string tmp = std::string(localUnitPath) + ".new";
    int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return fail(Error::fromErrno("couldn't write " + tmp + ": ", errno));
    Error err;
    if (fchmod(fd, 0644) != 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        fsync(fd) != 0) {
        err = Error::fromErrno("couldn't write " + tmp + ": ", errno != 0 ? errno : EIO);
    }
    close(fd);
    if (!err && rename(tmp.c_str(), localUnitPath) != 0) {
        err = Error::fromErrno(std::string("couldn't write ") + localUnitPath + ": ", errno);
    }
    if (err) {
        unlink(tmp.c_str());
        return fail(err);
    }
    return true;
}

Error enableService() {
    if (Error e = runToolChecked({"systemctl", "daemon-reload"})) return e;
    return runToolChecked({"systemctl", "enable", unitName});
}

Error startService(bool restart) { return runToolChecked({"systemctl", restart ? "restart" : "start", unitName}); }

// The unit holds the restart rule and the account's rights.
void refreshServiceSettings() {}

void removeService() {
    if (!serviceExists()) return;
    (void)runTool({"systemctl", "stop", unitName});
    (void)runTool({"systemctl", "disable", unitName});
    // A package's unit belongs to the package manager; only the one install wrote goes.
    bool removed = unlink(localUnitPath) == 0;
    if (removed) (void)runTool({"systemctl", "daemon-reload"});
}

Error ensureServiceUser() {
    if (getpwnam(serviceUser) != nullptr) return Error();
    // A system account with its own group, no login and no home of its own to create: the
    // data folder is its home.
    Error err = runToolChecked({"useradd", "--system", "--user-group", "--home-dir", serviceDataFolder,
                                "--no-create-home", "--shell", "/usr/sbin/nologin", "--comment",
                                "Ferrovane copier mail service", serviceUser});
    if (err) return Error::wrap("couldn't create the user ferrovane for the service: ", err);
    return Error();
}

// The service's folder is in /var/lib, where only root makes folders; a $ProgramData folder
// is the choice of whoever set the variable.
Error claimDataFolder(const std::string&) { return Error(); }

Error checkDataFolder(const std::string&, DataFolderUser) { return Error(); }

Error giveDataToServiceUser(const std::string& dataFolder) {
    auto account = accountForData(dataFolder);
    if (!account) return Error();
    int fd = open(dataFolder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return Error();
        return Error::fromErrno("couldn't open " + dataFolder + ": ", errno);
    }
    Error err = chownTree(fd, dataFolder, *account, 0);
    close(fd);
    return err;
}

Error actForServiceUserOnData(const std::string& dataFolder) {
    auto account = accountForData(dataFolder);
    if (!account) return Error();
    if (Error e = makePrivateFolders(dataFolder)) return e;
    // What an earlier run as root left behind becomes the account's too, so that the
    // switched identity can still open it.
    if (Error e = giveDataToServiceUser(dataFolder)) return e;
    // The file-system identity is per thread and inherited by the threads started later.
    setfsgid(account->gid);
    setfsuid(account->uid);
    if (static_cast<uid_t>(setfsuid(static_cast<uid_t>(-1))) != account->uid) {
        return Error("couldn't act as the user ferrovane on " + dataFolder);
    }
    return Error();
}

Error removeFolderTree(const std::string& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);  // links are removed, never followed
    if (ec) return Error(ec.message(), ErrorKind::system, ec.value());
    return Error();
}

// The journal takes records from any program; there is nothing to register.
Error registerEventSource() { return Error(); }
void removeEventSource() {}

void openBrowser(const std::string& url) {
    if (!desktopSession()) return;
    startTool({"xdg-open", url});
}

}  // namespace ferrovane::platform
