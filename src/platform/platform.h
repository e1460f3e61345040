#pragma once
// The seam between Ferrovane and the operating system. Everything that differs between
// Linux and Windows is declared here and implemented once per platform (platform/linux/).

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/signal.h"

namespace ferrovane::platform {

// The executable's name as people type it (usage text, option errors, page footer).
inline constexpr const char* exeName = "ferrovane";

// The folder that holds our data: $ProgramData/ferrovane, else /var/lib/ferrovane.
std::string dataDir();

// Creates `path` and any missing parents with mode 0700: the data folder holds the sign-in
// and the scans, which are nobody else's business.
Error makePrivateFolders(const std::string& path);

// The file in the data folder whose lock tells that a Ferrovane is using the folder.
inline constexpr const char* dataLockName = "ferrovane.lock";
// Takes that lock for the rest of the process: true when this process holds it now, false
// when another process does.
Result<bool> lockDataFolder(const std::string& dir);

// Writes one record to the system journal ("error", "warn", anything else is info).
// A missing journal drops the record; nothing is reported.
void writeEventLog(const std::string& level, int eventID, const std::string& text);
// The journal priority for a level: "error" 3, "warn" 4, any other level 6 (info).
int journalPriority(const std::string& level);

// Protection bound to this computer (AES-256-GCM with a key kept in the data folder and
// mixed with the machine id). Empty in, empty out.
Result<std::string> protect(std::string_view plain);
Result<std::string> unprotect(std::string_view sealed);
// Points the machine id at another file (a missing file counts as no machine id); an empty
// path restores /etc/machine-id. Tests use it to play a second computer.
void setMachineIDPathForTest(const std::string& path);

// True when systemd started this very process as the service: NOTIFY_SOCKET is set and
// SYSTEMD_EXEC_PID (systemd 248 and later) is our process id. NOTIFY_SOCKET alone is also
// inherited by every program the unit's process runs (a command from another notify-type
// unit, a shell in a container), which must run as the command it was given.
bool startedByServiceManager();
// Runs `run` as the service: READY=1 once it started, SIGTERM/SIGINT close its stop
// signal, STOPPING=1, then at most 10 seconds for `run` to return. Then the process ends
// with exit code 0, without static destructors (threads of the setup server may still
// run). Returns only when `run` could not be started, with the exit code to end with.
int runService(const std::function<void(StopSignal)>& run);
// Runs `run` in the foreground the same way, without systemd: SIGINT (Ctrl+C) or SIGTERM
// close its stop signal, also when whoever started us left them ignored.
int runConsole(const std::function<void(StopSignal)>& run);

// The computer's name, or nothing when it cannot be read.
std::optional<std::string> computerName();
// The computer's name for people: "this PC" when it cannot be read or is empty.
std::string hostname();
std::string hostnameFrom(const std::optional<std::string>& name);

// The private IPv4 addresses of the network interfaces that are up and not loopback.
std::vector<std::string> localIPs();

}  // namespace ferrovane::platform
