#pragma once
// The seam between Ferrovane and the operating system. Everything that differs between
// Linux and Windows is declared here and implemented once per platform (platform/linux/,
// platform/windows/); what both sides share sits beside this file.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/signal.h"

namespace ferrovane::platform {

// The executable's name as people type it (usage text, option errors, page footer).
#ifdef _WIN32
inline constexpr const char* exeName = "Ferrovane.exe";
#else
inline constexpr const char* exeName = "ferrovane";
#endif

// Makes the system look for the libraries this process loads in its own system folder only,
// never in the program's folder or the current one. Windows looks for a DLL that is not one of
// its KnownDLLs in the program's own folder first, and install runs the program elevated
// from wherever it was downloaded to: a planted winhttp.dll would run as administrator. So
// the program imports only KnownDLLs at start, loads the others on first use (delay loading:
// cmake/delay_load.cmake), and `main` calls this before anything else. Linux: nothing (the
// dynamic loader takes no library from the program's folder).
void loadLibrariesFromSystemFolderOnly();
// The process's arguments after the program's name, as UTF-8 (Windows hands them over in
// UTF-16; the narrow argv there is in the ANSI code page).
std::vector<std::string> commandLineArgs(int argc, char** argv);
// A reader that goes away (a closed pipe, a copier or browser that hangs up) gives a write
// error, never the end of the process.
void ignoreBrokenPipes();

// The folder that holds our data. Linux: $ProgramData/ferrovane, else /var/lib/ferrovane.
// Windows: Ferrovane in the system's ProgramData folder, as the known-folder API names it
// (C:\ProgramData for every account; a service's environment may name another), else in
// %ProgramData%, else C:\ProgramData\Ferrovane.
std::string dataDir();
// Tests: `folder` takes the place of the system's ProgramData folder (and of the variable on
// Linux) in this process; an empty one gives the system's back.
void setProgramDataForTest(const std::string& folder);

// Creates `path` and any missing parents, each one private: it holds the sign-in and the
// scans, which are nobody else's business. Linux: mode 0700. Windows: an access list of its
// own, not inherited, that admits only SYSTEM, Administrators and the service's account
// (NT SERVICE\Ferrovane), inherited by what is made inside. Existing folders are left as
// they are.
Error makePrivateFolders(const std::string& path);

// The file in the data folder whose lock tells that a Ferrovane is using the folder.
inline constexpr const char* dataLockName = "ferrovane.lock";
// Takes that lock for the rest of the process: true when this process holds it now, false
// when another process does.
Result<bool> lockDataFolder(const std::string& dir);

// The three kinds of event-log record: "error", "warn", and information for any other level.
enum class EventLevel { error, warning, information };
EventLevel eventLevel(std::string_view level);
// Writes one record to the system's event log: the journal on Linux, the Windows event log
// (source Ferrovane) on Windows. A record that cannot be written is dropped; nothing is
// reported.
void writeEventLog(const std::string& level, int eventID, const std::string& text);

// Protection bound to this computer, not to a user, so the service and an administrator's
// command line can both read it. Linux: AES-256-GCM with a key kept in the data folder and
// mixed with the machine id. Windows: CryptProtectData at machine scope. Empty in, empty out.
Result<std::string> protect(std::string_view plain);
Result<std::string> unprotect(std::string_view sealed);

// True when the service manager started this very process as the service. Linux: systemd,
// which sets NOTIFY_SOCKET and names our process id in SYSTEMD_EXEC_PID (systemd 248 and
// later); NOTIFY_SOCKET alone is also inherited by every program the unit's process runs (a
// command from another notify-type unit, a shell in a container), which must run as the
// command it was given. Windows: our parent is the service control manager (services.exe).
// False when it cannot be told.
bool startedByServiceManager();
// Runs `run` as the service: it is reported running once `run` has started (Linux:
// READY=1; Windows: SERVICE_RUNNING, accepting stop and shutdown), a stop request closes
// its stop signal (Linux: SIGTERM/SIGINT, then STOPPING=1; Windows: a stop or shutdown
// control, reported as stop pending), then `run` gets at most 10 seconds to return (Windows:
// then SERVICE_STOPPED is reported). Then the process ends with exit code 0, without static
// destructors (threads of the setup server may still run). `mayStart` is asked first, while
// the start is pending: false ends the service at once as failed (exit code 1; Windows:
// SERVICE_STOPPED with that service-specific code), which the service manager's restart rules
// answer. Linux: returns only when `run` could not be started, with the exit code to end with.
int runService(const std::function<void(StopSignal)>& run, const std::function<bool()>& mayStart);
// Runs `run` in the foreground the same way, without the service manager: Ctrl+C (SIGINT
// or SIGTERM on Linux; Ctrl+C, Ctrl+Break or closing the console window on Windows) closes
// its stop signal, also when whoever started us left Ctrl+C ignored.
int runConsole(const std::function<void(StopSignal)>& run);

// The computer's name, or nothing when it cannot be read.
std::optional<std::string> computerName();
// The computer's name for people: "this PC" when it cannot be read or is empty.
std::string hostname();
std::string hostnameFrom(const std::optional<std::string>& name);

// The private IPv4 addresses of the network interfaces that are up and not loopback.
std::vector<std::string> localIPs();

// The file-name extensions (lower case, without the dot) that the system's table of media
// types gives the media type, whose letter case does not matter; empty when it gives none.
// Linux: /etc/mime.types. Windows: the registry's MIME database.
std::vector<std::string> mediaTypeExtensions(std::string_view mediaType);

}  // namespace ferrovane::platform
