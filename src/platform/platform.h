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

// The process's arguments after the program's name, as UTF-8 (Windows hands them over in
// UTF-16; the narrow argv there is in the ANSI code page).
std::vector<std::string> commandLineArgs(int argc, char** argv);
// A reader that goes away (a closed pipe, a copier or browser that hangs up) gives a write
// error, never the end of the process.
void ignoreBrokenPipes();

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

// The three kinds of event-log record: "error", "warn", and information for any other level.
enum class EventLevel { error, warning, information };
EventLevel eventLevel(std::string_view level);
// Writes one record to the system journal. A missing journal drops the record; nothing is
// reported.
void writeEventLog(const std::string& level, int eventID, const std::string& text);

// Protection bound to this computer (AES-256-GCM with a key kept in the data folder and
// mixed with the machine id). Empty in, empty out.
Result<std::string> protect(std::string_view plain);
Result<std::string> unprotect(std::string_view sealed);

// True when systemd started us as the service (NOTIFY_SOCKET is set).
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

// The file-name extensions (lower case, without the dot) that the system's table of media
// types gives the media type, whose letter case does not matter; empty when it gives none.
// Linux: /etc/mime.types.
std::vector<std::string> mediaTypeExtensions(std::string_view mediaType);

}  // namespace ferrovane::platform
