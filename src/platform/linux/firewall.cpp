// The firewall rule for the copier ports: ufw when it is active, else firewalld when it
// runs. With neither, nothing filters incoming connections and nothing is added.
#include <string>
#include <vector>

#include "platform/install.h"
#include "platform/linux/tools.h"

namespace ferrovane::platform {

namespace {

constexpr const char* ruleComment = "Ferrovane (copier mail)";
const std::vector<std::string> copierPorts = {"25", "587", "2525"};
// Private, link-local and unique-local ranges: copiers live there, nobody from outside does.
const std::vector<std::string> ipv4Ranges = {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16"};
const std::vector<std::string> ipv6Ranges = {"fc00::/7", "fe80::/10"};

std::vector<std::string> allRanges() {
    std::vector<std::string> all = ipv4Ranges;
    all.insert(all.end(), ipv6Ranges.begin(), ipv6Ranges.end());
    return all;
}

enum class Firewall { none, ufw, firewalld };

Firewall activeFirewall() {
    if (haveTool("ufw")) {
        auto status = runTool({"ufw", "status"});
        if (status && status->exitCode == 0 && status->output.find("Status: active") != std::string::npos) {
            return Firewall::ufw;
        }
    }
    if (haveTool("firewall-cmd")) {
        auto state = runTool({"firewall-cmd", "--state"});
        if (state && state->exitCode == 0) return Firewall::firewalld;
    }
    return Firewall::none;
}

std::vector<std::string> ufwRule(const std::string& verb, const std::string& range) {
    std::vector<std::string> args = {"ufw"};
    if (verb == "delete") args.push_back("delete");
    args.insert(args.end(), {"allow", "proto", "tcp", "from", range, "to", "any", "port", "25,587,2525"});
    if (verb == "add") args.insert(args.end(), {"comment", ruleComment});
    return args;
}

Error ufwAdd(const std::vector<std::string>& ranges) {
    for (const auto& range : ranges) {
        if (Error e = runToolChecked(ufwRule("add", range))) return e;
    }
    return Error();
}

std::string richRule(const std::string& range, const std::string& port) {
    std::string family = range.find(':') != std::string::npos ? "ipv6" : "ipv4";
    return "rule family=\"" + family + "\" source address=\"" + range + "\" port port=\"" + port +
           "\" protocol=\"tcp\" accept";
}

// The rules go into the running set and into the permanent one, each with one call: a
// --reload would make the permanent set the running one and so throw away every rule that
// someone else added to the running set alone.
enum class Set { running, permanent };

std::vector<std::string> firewalldRules(Set set, const std::string& option, const std::vector<std::string>& ranges) {
    std::vector<std::string> args = {"firewall-cmd"};
    if (set == Set::permanent) args.push_back("--permanent");
    for (const auto& range : ranges) {
        for (const auto& port : copierPorts) args.push_back(option + "=" + richRule(range, port));
    }
    return args;
}

// The running set first: a rule firewalld can't apply now is not kept for later either.
Error firewalldAdd(const std::vector<std::string>& ranges) {
    if (Error e = runToolChecked(firewalldRules(Set::running, "--add-rich-rule", ranges))) return e;
    return runToolChecked(firewalldRules(Set::permanent, "--add-rich-rule", ranges));
}

}  // namespace

Error addFirewallRule() {
    switch (activeFirewall()) {
        case Firewall::ufw:
            // The second attempt leaves out IPv6, which ufw refuses when it is set up without it.
            if (ufwAdd(allRanges())) return ufwAdd(ipv4Ranges);
            return Error();
        case Firewall::firewalld:
            if (firewalldAdd(allRanges())) return firewalldAdd(ipv4Ranges);
            return Error();
        case Firewall::none:
            break;
    }
    return Error();
}

void removeFirewallRule() {
    switch (activeFirewall()) {
        case Firewall::ufw:
            for (const auto& range : allRanges()) (void)runTool(ufwRule("delete", range));
            break;
        case Firewall::firewalld:
            for (Set set : {Set::running, Set::permanent}) {
                (void)runTool(firewalldRules(set, "--remove-rich-rule", allRanges()));
            }
            break;
        case Firewall::none:
            break;
    }
}

}  // namespace ferrovane::platform
