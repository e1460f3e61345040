#pragma once
// The operating system's side of installing and removing Ferrovane: rights, the program
// folder, the service, the service's account, the firewall and the browser. On Linux the
// service is a systemd unit and the tools (systemctl, useradd, ufw, firewall-cmd, sudo,
// pkexec, xdg-open, dpkg-query) are found through PATH, as an administrator's shell finds them. On
// Windows the service, its firewall rule and elevation are not part of this build yet: those
// steps return an error that says so, and change nothing.

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::platform {

// Installing needs root (the effective user id 0).
bool elevated();
// Runs this executable again with root rights and the same arguments (sudo on a terminal,
// pkexec in a desktop session) and waits for it. Returns the elevated copy's exit code, or
// an error when no way to get the rights exists or the request was refused.
Result<int> elevate(const std::vector<std::string>& args);

// The program folder. Linux: $ProgramFiles/ferrovane, else /opt/ferrovane. Windows:
// %ProgramFiles%\Ferrovane, else C:\Program Files\Ferrovane.
std::string installDir();
// The executable inside it.
std::string installedExecutable();
// The path of the running executable.
Result<std::string> runningExecutable();
// A path that reads the running program's own bytes, for copying it into the program folder:
// /proc/self/exe on Linux (right even when its file was moved or replaced meanwhile), the
// running executable on Windows (where a running program's file can't be replaced).
Result<std::string> ownProgramFile();
// True when both paths name the same file.
bool sameFile(const std::string& a, const std::string& b);
// The package that installed the file at `path` (the Debian package manager's record), or
// nothing when no package owns it or there is no package manager to ask.
std::optional<std::string> owningPackage(const std::string& path);

// Checks that the service manager can be reached (systemctl is there).
Error connectServiceManager();
// True when a unit file for the service exists (ours in /etc or the package's).
bool serviceExists();
// Stops the service and waits until it has stopped (systemctl stop waits for the job).
Error stopService();
// Writes the unit for the service when none exists; reports whether it wrote one.
Result<bool> createService();
// daemon-reload, enable, then start (restart when `restart`): the service runs the current
// executable and settings afterwards.
Error enableService();
Error startService(bool restart);
// When the service exists: stops and disables it, and removes the unit that install wrote.
void removeService();

// The system account the service runs as: made when missing.
Error ensureServiceUser();
// Gives the data folder and everything in it to the service's account, when the folder is
// the service's own (/var/lib/ferrovane), we run as root and the account exists. Symbolic
// links are neither followed nor changed.
Error giveDataToServiceUser(const std::string& dataFolder);
// For a console run as root on the service's data folder: files this process creates from
// now on belong to the service's account (the file-system identity changes, nothing else).
// Call it before any thread is started. Does nothing when the rule does not apply.
Error actForServiceUserOnData(const std::string& dataFolder);

// Opens the copier ports 25, 587 and 2525 from private ranges only: ufw when it is active,
// else firewalld when it runs, else nothing is in the way and nothing is done. Two
// attempts: IPv4 and IPv6 private ranges, then IPv4 alone. The error of the last attempt.
Error addFirewallRule();
// Removes what addFirewallRule added; failures are ignored (nothing may be there).
void removeFirewallRule();

// Opens the address in the desktop's browser, without waiting; only in a desktop session.
void openBrowser(const std::string& url);

}  // namespace ferrovane::platform
