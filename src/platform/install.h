#pragma once
// The operating system's side of installing and removing Ferrovane: rights, the program
// folder, the service, the service's account, the event-log source, the firewall and the
// browser. On Linux the service is a systemd unit and the tools (systemctl, useradd, ufw,
// firewall-cmd, sudo, pkexec, xdg-open, dpkg-query) are found through PATH, as an
// administrator's shell finds them. On Windows it is the Windows service Ferrovane, run as
// its own virtual account NT SERVICE\Ferrovane, and the tools (netsh, rundll32) are the
// ones in the system folder (System32).

#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::platform {

// How texts for people name the parts of the system: Windows' own names, and their Linux
// counterparts.
#ifdef _WIN32
inline constexpr const char* howToGetRights = "Run it as administrator or as SYSTEM";
inline constexpr const char* howToStopTheService = "Stop it in Services (or restart the PC)";
inline constexpr const char* eventLogName = "Windows event log";
inline constexpr const char* firewallName = "Windows Firewall";
#else
inline constexpr const char* howToGetRights = "Run it with sudo or as root";
inline constexpr const char* howToStopTheService = "Stop it (sudo systemctl stop ferrovane)";
inline constexpr const char* eventLogName = "system journal";
inline constexpr const char* firewallName = "firewall";
#endif
// The program folder as texts name it: "Program Files" on Windows, "the program folder
// /opt/ferrovane" on Linux.
std::string programFolderName();

// Installing needs an administrator: the process token is elevated (Windows), the
// effective user id is 0 (Linux).
bool elevated();
// Runs this executable again with administrator rights and the same arguments ("install"
// when there are none) and waits for it: the shell's "runas" on Windows (the system shows
// its elevation prompt), sudo on a terminal or pkexec in a desktop session on Linux.
// Returns the elevated copy's exit code, or an error when no way to get the rights exists
// or the request was refused.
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
// The package that installed the file at `path` (the Debian package manager's record), or
// nothing when no package owns it or there is no package manager to ask.
std::optional<std::string> owningPackage(const std::string& path);

// Checks that the service manager can be reached (Linux: systemctl is there; Windows: the
// service control manager lets us create and change services). The error is complete.
Error connectServiceManager();
// True when the service exists (Linux: a unit file, ours in /etc or the package's).
bool serviceExists();
// Stops the service and waits until it has stopped, at most about 10 seconds (Windows: and
// until its process has ended, so its program file can be replaced). The error says why it
// did not stop (refused, or still running after the wait).
Error stopService();
// Creates the service when it does not exist; reports whether it did. An existing one is
// left as it is. Windows: automatic start, the executable in the program folder, run as
// NT SERVICE\Ferrovane. Linux: the unit in /etc/systemd/system.
Result<bool> createService();
// Linux: daemon-reload and enable. Windows: nothing (the service starts automatically
// from its creation on).
Error enableService();
// What install refreshes on every run. Windows: the recovery actions (restart after 5, 30
// and 120 seconds, the count reset after a day, also after a stop that reported an error)
// and the rights of the service's account (its own SID, no privilege beyond traversing
// folders). Errors are ignored. Linux: nothing (the unit holds both).
void refreshServiceSettings();
// Starts the service (restart when `restart`): it runs the current executable and settings
// afterwards. Windows: waits while it starts, and fails when it stopped instead.
Error startService(bool restart);
// When the service exists: stops it and removes it (Linux: disables it and removes the unit
// that install wrote). Errors are ignored.
void removeService();

// The system account the service runs as, made when missing. Windows: nothing to make (the
// virtual account comes with the service).
Error ensureServiceUser();
// Makes sure the data folder can be trusted before install reads or writes it. Windows: a
// folder that someone other than SYSTEM, the Administrators, the service's account or the
// user running install made (any local user can create folders in ProgramData) is refused;
// otherwise Administrators become the owner of the whole tree and it gets the private access
// list (platform.h), links and hard links inside are removed and never followed. Linux:
// nothing (the service's folder is in /var/lib, where only root makes folders).
Error claimDataFolder(const std::string& dataFolder);
// Who is about to keep the sign-in and the scans in the data folder: a console, or the service
// as it starts (the folder may have been deleted while it was stopped and made again by
// anyone).
enum class DataFolderUser { console, service };
// Refuses, as claimDataFolder does, a data folder that is a link or that someone else made;
// changes nothing in one that exists. For the service a missing folder is made first, private
// from the start, so that nobody can make one in its place after the check. Linux: nothing
// (systemd makes the service's folder in /var/lib, where only root makes folders, and gives
// it to the service's account).
Error checkDataFolder(const std::string& dataFolder, DataFolderUser user);
// Gives the data folder and everything in it to the service's account. Linux: when the
// folder is the service's own (/var/lib/ferrovane), we run as root and the account exists;
// symbolic links are neither followed nor changed. Windows: nothing more to do (the access
// list that claimDataFolder set, and what is made inside inherits, admits the account).
Error giveDataToServiceUser(const std::string& dataFolder);
// For a console run as root on the service's data folder: files this process creates from
// now on belong to the service's account (the file-system identity changes, nothing else).
// Call it before any thread is started. Does nothing when the rule does not apply.
Error actForServiceUserOnData(const std::string& dataFolder);
// Deletes the folder and everything in it; links inside are removed, never followed.
Error removeFolderTree(const std::string& path);

// Registers the event-log source Ferrovane, so the system's viewer shows our records'
// texts (Windows: the registry key of the Application log's source, refreshed each time).
// Linux: nothing (the journal needs no registration).
Error registerEventSource();
// Removes it; errors are ignored.
void removeEventSource();

// Opens the copier ports 25, 587 and 2525 for the program from private ranges only. Two
// attempts: the IPv4 and IPv6 private ranges, then a narrower list. Windows: the Windows
// Firewall rule "Ferrovane (copier mail)" through netsh (the second attempt with the local
// subnet alone). Linux: ufw when it is active, else firewalld when it runs (the second
// attempt with IPv4 alone), else nothing is in the way and nothing is done. The error of
// the last attempt.
Error addFirewallRule();
// Removes what addFirewallRule added; failures are ignored (nothing may be there).
void removeFirewallRule();

// Opens the address in the desktop's browser, without waiting; only in a desktop session.
void openBrowser(const std::string& url);

}  // namespace ferrovane::platform
