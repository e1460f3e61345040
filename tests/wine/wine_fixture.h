#pragma once
// Ferrovane.exe under Wine, driven by Linux clients, as the e2e tests drive the Linux binary.
//
// - The programs come from the Windows build (<source>/build/windows, or the CMake cache's
//   FERROVANE_WINDOWS_BUILD), made by `scripts/build-windows -DFERROVANE_TESTS=ON`:
//   src/Ferrovane.exe as shipped, and tests/wine/Ferrovane-fakems.exe, the same program with
//   the Microsoft endpoints at the fake Microsoft on https://127.0.0.1:18443.
// - One Wine prefix per Linux build (build/test/wine-prefix), made once by the ctest fixture
//   WinePrefix (makePrefix): wineboot, and the fake's certificate among the computer's trusted
//   root authorities (tests/wine/windows/trust_root.cpp), as Microsoft's roots are on a PC.
// - Every case runs in a network namespace of its own (e2e/main.cpp). The wineserver of a prefix
//   makes the sockets of all its Windows programs, in the namespace it was started in, so a case
//   starts its own wineserver with its first `wine` and TearDown ends it (endWineServer); ctest
//   runs the cases one at a time (RESOURCE_LOCK wine), so namespaces never share a server.
// - The data folder is the prefix's C:\ProgramData\Ferrovane (data()), Windows' known folder
//   for every program and account; SetUp removes it.
// - A refresh token is protected with Windows data protection, which Linux can't do: signIn()
//   signs in on the setup page through the fake's browser flow, as a person does.
// - Wine hands SIGINT to a Windows program as Ctrl+C only when it has a console, which
//   Ferrovane.exe (GUI) started from Linux has not: a Ctrl+C is typed into the console of the
//   prompt tool instead (tests/wine/windows/prompt.cpp). SIGKILL ends it at once, as
//   TerminateProcess does.
// - Windows programs end their lines of text with CR LF: compare with crlf(text).

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "e2e/setup_server_fixture.h"  // HttpReply, request, get, action, mailbox
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/process.h"

namespace ferrovane::testing::wine {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A program of the Windows build, by its path there ("src/Ferrovane.exe").
fs::path windowsProgram(const std::string& relative);
inline fs::path shippedExe() { return windowsProgram("src/Ferrovane.exe"); }
inline fs::path fakeMsExe() { return windowsProgram("tests/wine/Ferrovane-fakems.exe"); }
inline fs::path promptExe() { return windowsProgram("tests/wine/prompt.exe"); }
inline fs::path trustRootExe() { return windowsProgram("tests/wine/trust-root.exe"); }

fs::path prefix();
// The certificate and key the fake Microsoft shows, trusted in the prefix.
fs::path microsoftCertificate();
fs::path microsoftKey();
// Why these tests can't run here (no Wine, no Windows build), or "" when they can.
std::string whyNotRunnable();
// Makes the prefix unless it is ready for this Wine; "" on success, else what went wrong.
std::string makePrefix();

// How a Linux path reads on Windows under Wine (drive Z: is the Linux root).
std::string windowsPath(const fs::path& path);
// The environment of every Wine program: the prefix, headless, quiet.
std::map<std::string, std::string> wineEnvironment();
// `wine PROGRAM ARGS...`
std::vector<std::string> wineCommand(const fs::path& program, const std::vector<std::string>& args = {});
Finished runWine(const fs::path& program, const std::vector<std::string>& args = {},
                 std::chrono::milliseconds timeout = 60s);
// Ends the prefix's wineserver and every Windows program of it, and waits until it is gone.
void endWineServer();

// The text with every line ending in CR LF, as a Windows program writes it.
std::string crlf(const std::string& text);

inline const std::string copierGreeting = "220 ferrovane ESMTP Service Ready\r\n";
inline const std::string swaksPath = "/usr/bin/swaks";
inline const std::string queuedReply = "250 2.0.0 OK: queued";
// The test build's sender tries again after a second instead of a minute.
inline const std::map<std::string, std::string> senderTick = {{"FERROVANE_TEST_SENDER_TICK_MS", "1000"}};

class WineTest : public ::testing::Test {
protected:
    void SetUp() override;     // a ready prefix, no wineserver, no data folder, Microsoft on HTTPS
    void TearDown() override;  // the program and the wineserver are ended

    // The fake Microsoft on 127.0.0.1:18443 over HTTPS, speaking TLS up to `maxVersion` (0: any).
    void startMicrosoft(int maxVersion = 0);
    // Starts `argv` (by default the test build's console) and waits until it listens for
    // copiers and its setup page answers.
    void start(std::vector<std::string> argv = {}, std::map<std::string, std::string> env = {});
    // Ends the program at once, as TerminateProcess or a power cut does.
    void kill9();
    // A copier's scan with swaks to port 25, from copier@office.example.
    Finished swaks(const std::vector<std::string>& args) const;
    // Signs the mailbox in on the setup page, through the fake's browser flow.
    void signIn();

    fs::path data() const { return prefix() / "drive_c" / "ProgramData" / "Ferrovane"; }
    std::string log() const { return readFile(data() / "log.txt"); }
    size_t logCount(const std::string& text) const { return countOf(log(), text); }
    // The setup page's status document, as curl reads it (null when it does not answer).
    nlohmann::ordered_json statusDocument() const;
    // The messages of the queue folder: name (without .eml) to its bytes.
    std::map<std::string, std::string> queued() const;
    size_t filesIn(const std::string& folder) const;
    // The MIME messages the fake Microsoft accepted that hold `marker`.
    std::vector<std::string> delivered(const std::string& marker) const;

    std::unique_ptr<FakeMicrosoft> ms;
    std::unique_ptr<Child> program;
};

}  // namespace ferrovane::testing::wine
