// Linked only into Ferrovane-unelevated.exe, a test build of Ferrovane.exe for what Wine
// cannot show: Wine runs every program as an elevated administrator and has no elevation
// prompt. This build's token answers "not elevated", and the shell's "runas" is recorded
// instead of shown: one line with the program and the parameter text, separated by a tab,
// appended to the file FERROVANE_TEST_RUNAS_LOG names. The elevated copy "ends" with the
// exit code FERROVANE_TEST_RUNAS_EXIT gives (0 by default), or "declined" refuses the prompt.
// The shipped Ferrovane.exe never contains this file and reads no such variable.
//
// Set before the real main runs (the target links with -Wl,--wrap=main), as fake_endpoints.cpp does.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/windows/elevation.h"

extern "C" int __real_main(int argc, char** argv);

extern "C" int __wrap_main(int argc, char** argv) {
    ferrovane::platform::setElevationStandInsForTest(
        {[] { return false; },
         [](const std::string& program, const std::string& parameters) -> ferrovane::Result<int> {
             if (const char* log = std::getenv("FERROVANE_TEST_RUNAS_LOG")) {
                 if (FILE* f = std::fopen(log, "ab")) {
                     std::fprintf(f, "%s\t%s\n", program.c_str(), parameters.c_str());
                     std::fclose(f);
                 }
             }
             std::string exit = std::getenv("FERROVANE_TEST_RUNAS_EXIT") ? std::getenv("FERROVANE_TEST_RUNAS_EXIT") : "0";
             if (exit == "declined") return ferrovane::fail("The operation was canceled by the user.");
             return std::atoi(exit.c_str());
         }});
    return __real_main(argc, argv);
}
