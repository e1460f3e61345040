// Ferrovane.exe run from a folder anyone may write to, as a download folder is, with DLLs under
// the names of the system DLLs it uses planted beside it. Windows looks for a DLL that isn't
// one of its KnownDLLs in the program's own folder first; Wine prefers its own DLLs unless told
// to take "native" ones first, and then looks where Windows looks.
#include "wine/wine_fixture.h"

namespace ferrovane::testing::wine {
namespace {

// The DLLs Ferrovane uses that aren't KnownDLLs.
const std::vector<std::string> planted = {"bcrypt", "crypt32", "dnsapi", "iphlpapi", "winhttp"};

class WineDllSearchTest : public WineTest {};

TEST_F(WineDllSearchTest, DllsBesideTheProgramAreNeverLoaded) {
    TempDir downloads;
    const fs::path exe = downloads.path() / "Ferrovane.exe";
    fs::copy_file(fakeMsExe(), exe);
    std::string names;
    for (const std::string& name : planted) {
        fs::copy_file(windowsProgram("tests/wine/planted.dll"), downloads.path() / (name + ".dll"));
        names += (names.empty() ? "" : ",") + name;
    }
    auto env = wineEnvironment();
    env["WINEDLLOVERRIDES"] += ";" + names + "=n,b";

    // It starts and works: the PC's addresses in the status document (iphlpapi), TLS to
    // Microsoft (bcrypt's random numbers, crypt32's certificate store), the proxy settings
    // (winhttp) and the stored sign-in (crypt32's data protection).
    start(wineCommand(exe, {"console"}), env);
    ASSERT_FALSE(HasFatalFailure());
    signIn();
    ASSERT_FALSE(HasFatalFailure());

    for (const std::string& name : planted) {
        EXPECT_FALSE(fs::exists(downloads.path() / (name + ".dll.loaded"))) << name << ".dll was loaded";
    }
}

}  // namespace
}  // namespace ferrovane::testing::wine
