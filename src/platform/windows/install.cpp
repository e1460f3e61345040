// The rest of installing on Windows: the program folder's name in texts, the program's own
// file, the browser, and the steps that Linux needs and Windows does not. The service is in
// service_control.cpp, the rights in elevation.cpp, the data folder in data_claim.cpp, the
// event-log source in event_source.cpp and the firewall rule in firewall.cpp.

#include "platform/install.h"
#include "platform/windows/system_tools.h"

namespace ferrovane::platform {

std::string programFolderName() { return "Program Files"; }

Result<std::string> ownProgramFile() { return runningExecutable(); }

// Windows has no package manager that owns program files.
std::optional<std::string> owningPackage(const std::string&) { return std::nullopt; }

// NT SERVICE\Ferrovane is a virtual account: Windows makes it with the service.
Error ensureServiceUser() { return Error(); }

// claimDataFolder put the access list that admits the service's account on the whole tree,
// and what install wrote since inherits it.
Error giveDataToServiceUser(const std::string&) { return Error(); }

// What this process makes in the data folder takes the folder's inheritable access list,
// which already admits the service's account.
Error actForServiceUserOnData(const std::string&) { return Error(); }

// The system's URL handler opens the address in the user's default browser.
void openBrowser(const std::string& url) { startSystemTool("rundll32", {"url.dll,FileProtocolHandler", url}); }

}  // namespace ferrovane::platform
