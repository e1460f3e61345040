#pragma once
// The usage text as people read it, for a program named `exe` ("ferrovane" on Linux,
// "Ferrovane.exe" on Windows): the lines are the same for both, the name and the padding after
// it are not. Written out in full here, not made from the program's own table.

#include <string>

namespace ferrovane::testing {

// `helpLine`: what follows "Setup page: …" when the build names a support contact.
inline std::string usageText(const std::string& exe, const std::string& helpLine = "") {
    // A command and its description, which starts in column 37.
    auto row = [](std::string command, const std::string& description) {
        command.resize(36, ' ');
        return command + description + "\n";
    };
    return "Ferrovane 0.2.1: copier scan to email through Microsoft 365.\n"
           "\n" +
           row("  " + exe + " install [options]", "install or update the service, then open the setup page") +
           "      --quiet                       no windows, prompts or browser (for RMM tools; run as admin or SYSTEM)\n"
           "      --port 25|587|2525            the port copiers send to (default 25)\n"
           "      --alert-email ADDRESSES       where problem alerts are emailed (comma-separated; default: the signed-in mailbox)\n"
           "      --webhook URL                 also POST each alert as JSON to this URL (Teams, Slack, your PSA)\n"
           "      --accept-tls[=false]          accept SSL/TLS and STARTTLS from copiers\n"
           "      --app-id GUID                 your organization's app registration: its application (client) ID\n"
           "      --tenant NAME                 its directory (tenant) ID, or a domain such as contoso.onmicrosoft.com\n"
           "      --send-as ADDRESS             send scans as this shared mailbox (the signed-in account needs Send as)\n"
           "      --mailbox ADDRESS             send unattended from this mailbox, signing in as the app with a certificate\n"
           "      --certificate[=false]         sign in unattended with this PC's own certificate (made if there is none); =false: as a mailbox\n"
           "      --new-certificate             make a certificate to replace the current one once Microsoft accepts it\n" +
           row("  " + exe + " status [--json]", "show whether scans are getting through") +
           "                                    exit code: 0 working, 1 warning, 2 not working, 3 service not running\n"
           "  " + exe + " uninstall [--quiet] [--purge]\n"
           "                                    remove the service and firewall rule; --purge also deletes settings, queue and log\n"
           "  " + exe + " version\n"
           "\n"
           "Setup page: http://localhost:2526 on the PC it runs on." + helpLine + "\n";
}

}  // namespace ferrovane::testing
