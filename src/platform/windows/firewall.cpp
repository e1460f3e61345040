// The Windows Firewall rule for the copier ports, through netsh: one inbound rule for our
// program, from private ranges only, for all three copier ports whichever one is set.

#include <string>
#include <vector>

#include "platform/install.h"
#include "platform/windows/system_tools.h"

namespace ferrovane::platform {

namespace {

const std::string ruleName = "name=Ferrovane (copier mail)";
// The local subnet and the private, link-local and unique-local ranges: copiers live there,
// nobody from outside does. A system whose netsh refuses the list gets the local subnet alone.
const char* const privateRanges =
    "localsubnet,10.0.0.0/8,172.16.0.0/12,192.168.0.0/16,169.254.0.0/16,fc00::/7,fe80::/10";
const char* const localSubnet = "localsubnet";

std::vector<std::string> addRule(const std::string& remote) {
    return {"advfirewall",
            "firewall",
            "add",
            "rule",
            ruleName,
            "dir=in",
            "action=allow",
            "protocol=TCP",
            "localport=25,587,2525",
            "remoteip=" + remote,
            "program=" + installedExecutable()};
}

// Without the old rule first, each install would add one more of the same name.
void deleteRule() { (void)runSystemTool("netsh", {"advfirewall", "firewall", "delete", "rule", ruleName}); }

}  // namespace

Error addFirewallRule() {
    deleteRule();
    if (!runSystemToolChecked("netsh", addRule(privateRanges))) return Error();
    return runSystemToolChecked("netsh", addRule(localSubnet));
}

void removeFirewallRule() { deleteRule(); }

}  // namespace ferrovane::platform
