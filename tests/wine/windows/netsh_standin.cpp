// Takes the place of System32\netsh.exe in the tests' Wine prefix (Wine's netsh has no
// firewall): it records each call and answers as Windows Firewall would, so the tests see
// exactly what the installer asks for.
//
// Each call appends one line to the file FERROVANE_TEST_NETSH_LOG names: the arguments as
// netsh reads them back from its command line, separated by tabs. FERROVANE_TEST_NETSH_REFUSE
// makes "add" fail with exit code 1: "ranges" for a rule from more than the local subnet (a
// system that refuses the list), "all" for every rule.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::string line;
    bool add = false, onlySubnet = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = narrow(argv[i]);
        line += (i > 1 ? "\t" : "") + arg;
        if (i == 3 && arg == "add") add = true;
        if (arg == "remoteip=localsubnet") onlySubnet = true;
    }
    if (const char* log = std::getenv("FERROVANE_TEST_NETSH_LOG")) {
        if (FILE* f = std::fopen(log, "ab")) {
            std::fprintf(f, "%s\n", line.c_str());
            std::fclose(f);
        }
    }
    const char* refuse = std::getenv("FERROVANE_TEST_NETSH_REFUSE");
    std::string refused = refuse ? refuse : "";
    if (add && (refused == "all" || (refused == "ranges" && !onlySubnet))) {
        std::printf("The parameter is incorrect.\r\n");
        return 1;
    }
    std::printf("Ok.\r\n");
    return 0;
}
