/*
 * Prepares a Wine prefix, runs Windows programs in it and gives each test case a clean start.
 * SetUp checks the build, has makePrefix reuse or rebuild the prefix, ends any wineserver, clears
 * the data and starts the fake Microsoft. A case then calls start(), and signIn() needs both the
 * fake and the started program. The helpers read results back from the log, the status page, the
 * folders on disk and the fake's record of sent mail. Every Wine call shares wineEnvironment(), so
 * they all meet at one prefix and one wineserver.
 */
#include "wine/wine_fixture.h"

#include <csignal>
#include <cstdio>

namespace ferrovane::testing::wine {

namespace {

const std::string wine = "/usr/bin/wine";
const std::string wineserver = "/usr/bin/wineserver";

// The header `name` of curl's `-i` output, or "".
std::string headerOf(const std::string& reply, const std::string& name) {
    // The blank line ends the headers, so text in the body can't match. Without one, end is npos
    // and the whole reply is searched.
    size_t end = reply.find("\r\n\r\n");
    std::string head = reply.substr(0, end);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        size_t colon = head.find(':', at + 2);
        size_t next = head.find("\r\n", at + 2);
        // A colon beyond next belongs to a later line. On the last header next is npos, which no
        // colon exceeds.
        if (colon == std::string::npos || colon > next) continue;
        if (strcasecmp(head.substr(at + 2, colon - at - 2).c_str(), name.c_str()) != 0) continue;
        size_t value = head.find_first_not_of(' ', colon + 1);
        return head.substr(value, next == std::string::npos ? std::string::npos : next - value);
    }
    return "";
}

}  // namespace

fs::path windowsProgram(const std::string& relative) { return fs::path(FERROVANE_WINDOWS_BUILD) / relative; }

fs::path prefix() { return FERROVANE_WINE_PREFIX; }
fs::path microsoftCertificate() { return prefix() / "microsoft-tls" / "cert.pem"; }
fs::path microsoftKey() { return prefix() / "microsoft-tls" / "key.pem"; }

std::string windowsPath(const fs::path& path) {
    // Made absolute first, so that a slash follows the drive: /tmp/a.pem gives Z:\tmp\a.pem, while
    // "Z:a.pem" would depend on the drive's current folder.
    std::string out = "Z:" + fs::absolute(path).string();
    for (char& c : out) {
        if (c == '/') c = '\\';
    }
    return out;
}

std::map<std::string, std::string> wineEnvironment() {
    return {{"WINEPREFIX", prefix().string()},
            {"WINEDEBUG", "-all"},
            // No Mono or Gecko offered; no window can open; msvcrt reads TZ in a form of its own.
            {"WINEDLLOVERRIDES", "mscoree,mshtml="},
            {"DISPLAY", "<unset>"},
            {"WAYLAND_DISPLAY", "<unset>"},
            {"TZ", "<unset>"}};
}

std::vector<std::string> wineCommand(const fs::path& program, const std::vector<std::string>& args) {
    // Arguments pass through unchanged, so a caller that names a file for a Windows program
    // converts it with windowsPath first.
    std::vector<std::string> argv{wine, program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
}

Finished runWine(const fs::path& program, const std::vector<std::string>& args, std::chrono::milliseconds timeout) {
    return runProgram(wineCommand(program, args), wineEnvironment(), "", timeout);
}

void endWineServer() {
    // Results are ignored because SetUp calls this whether or not a server is running.
    runProgram({wineserver, "-k"}, wineEnvironment(), "", 60s);
    runProgram({wineserver, "-w"}, wineEnvironment(), "", 60s);
}

std::string whyNotRunnable() {
    if (!fs::exists(wine)) return "Wine is not installed (apt-get install wine64)";
    for (const fs::path& p : {shippedExe(), fakeMsExe(), promptExe(), trustRootExe()}) {
        if (!fs::exists(p)) {
            return "there is no " + p.string() +
                   ": build the Windows programs first (scripts/build-windows -DFERROVANE_TESTS=ON)";
        }
    }
    return "";
}

std::string makePrefix() {
    if (std::string why = whyNotRunnable(); !why.empty()) return why;
    // Made again when Wine changes.
    Finished version = runProgram({wine, "--version"}, wineEnvironment());
    if (version.exitCode != 0) return "wine --version failed: " + version.err;
    const fs::path ready = prefix() / ".ferrovane-ready";
    // The stamp holds the whole output of `wine --version`, so any difference in it rebuilds the
    // prefix.
    if (readFile(ready) == version.out && fs::exists(microsoftCertificate())) return "";

    std::error_code ec;
    // This deletes the stamp too, so a rebuild that fails halfway is started over by the next
    // call.
    fs::remove_all(prefix(), ec);
    fs::create_directories(prefix().parent_path());
    Finished boot = runProgram({"/usr/bin/wineboot", "--init"}, wineEnvironment(), "", 300s);
    if (boot.exitCode != 0) return "wineboot --init failed: " + boot.out + boot.err;
    fs::create_directories(microsoftCertificate().parent_path());
    // Clients match an IP address against subjectAltName, not the common name. -nodes leaves the
    // key without a passphrase, so nothing has to prompt for one.
    Finished made = runProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-subj",
                                "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1", "-days", "3650", "-keyout",
                                microsoftKey().string(), "-out", microsoftCertificate().string()});
    if (made.exitCode != 0) return "openssl req failed: " + made.err;
    Finished trusted = runWine(trustRootExe(), {windowsPath(microsoftCertificate())});
    if (trusted.exitCode != 0) return "trust-root.exe failed: " + trusted.out + trusted.err;
    // The registry is saved when the server ends with its last program.
    runProgram({wineserver, "-w"}, wineEnvironment(), "", 60s);
    // Written last, so the stamp exists only once the certificate is trusted and the wait for the
    // server is over.
    writeFile(ready, version.out);
    return "";
}

std::string crlf(const std::string& text) {
    std::string out;
    for (char c : text) {
        // Expects bare LF: "a\n" becomes "a\r\n", but text that already has CR LF would get a
        // second CR.
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

void WineTest::SetUp() {
    if (std::string why = whyNotRunnable(); !why.empty()) GTEST_SKIP() << "Ferrovane.exe isn't tested under Wine: " << why;
    ASSERT_EQ(makePrefix(), "");
    // A server of an earlier case would make our sockets in its namespace.
    endWineServer();
    // A PC where Ferrovane has neither data nor a program folder yet.
    std::error_code ec;
    // Removed only after the wineserver has ended, so no Windows program of the prefix is still
    // writing here.
    fs::remove_all(data(), ec);
    fs::remove_all(prefix() / "drive_c" / "Program Files" / "Ferrovane", ec);
    startMicrosoft();
}

void WineTest::TearDown() {
    // GoogleTest runs TearDown even after SetUp has skipped.
    if (IsSkipped()) return;
    kill9();
    endWineServer();
    if (HasFailure()) std::fprintf(stderr, "The activity log:\n%s\n", log().c_str());
}

void WineTest::startMicrosoft(int maxVersion) {
    // Destroys the old fake before the new one is built, since both use port 18443. Assignment
    // alone would have them alive together.
    ms.reset();
    ms = std::make_unique<FakeMicrosoft>(
        18443, MsTls{microsoftCertificate().string(), microsoftKey().string(), maxVersion});
}

void WineTest::start(std::vector<std::string> argv, std::map<std::string, std::string> env) {
    if (argv.empty()) argv = wineCommand(fakeMsExe(), {"console"});
    // insert keeps an existing key, so the caller's values win over the Wine defaults.
    for (const auto& [name, value] : wineEnvironment()) env.insert({name, value});
    const std::string listeningLine = "Listening for the copier on port ";
    // Counted before the launch because the log may hold lines of an earlier run in the same case:
    // after one start the count is 1, and a restart waits for 2.
    size_t listening = logCount(listeningLine);
    program = std::make_unique<Child>(argv, env);
    // A failed ASSERT returns from start() only; the calling case goes on unless it checks for the
    // failure.
    ASSERT_TRUE(eventually(
        [&] { return logCount(listeningLine) > listening && !statusDocument().is_null(); },
        60s))
        << log() << program->out() << program->err();
}

void WineTest::kill9() {
    if (!program) return;
    program->signal(SIGKILL);
    program->wait(30s);
    // With program empty again, the call from TearDown does nothing after a case has used kill9()
    // itself.
    program.reset();
}

Finished WineTest::swaks(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{swaksPath, "--server", "127.0.0.1:25", "--from", "copier@office.example"};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProgram(argv, {}, "", 120s);
}

void WineTest::signIn() {
    HttpReply login = action("/api/login");
    std::string authorize = login.json().value("auth_url", "");
    // rfind from position 0 tests for a prefix. The added slash keeps a longer port, such as
    // 184430, from matching 18443.
    ASSERT_EQ(authorize.rfind(ms->base() + "/", 0), 0u) << login.raw;
    // The browser, which trusts Microsoft's certificate as Windows does.
    Finished visit = runProgram({curlPath, "-s", "-i", "--max-time", "30", "--cacert",
                                 microsoftCertificate().string(), authorize});
    const std::string page = "http://localhost:2526";
    // curl runs without -L, so the redirect stays visible here and is followed by hand below.
    std::string back = headerOf(visit.out, "Location");
    ASSERT_EQ(back.rfind(page + "/", 0), 0u) << visit.out << visit.err;
    // Cutting off the 21 characters of page leaves the path with its query, which carries the
    // sign-in's answer back.
    ASSERT_EQ(request({"GET", back.substr(page.size()), {"Host: localhost:2526"}}).status, 303);
    ASSERT_TRUE(eventually([&] { return statusDocument().value("account", "") == mailbox; }, 30s))
        << statusDocument().dump(2);
}

nlohmann::ordered_json WineTest::statusDocument() const {
    HttpReply r = get("/api/status");
    if (r.status != 200) return nullptr;
    auto doc = r.json();
    // A body that fails to parse is discarded, which is not null, so it is turned into null for
    // the is_null() check in start().
    return doc.is_discarded() ? nlohmann::ordered_json() : doc;
}

std::map<std::string, std::string> WineTest::queued() const {
    std::map<std::string, std::string> out;
    std::error_code ec;
    // With ec, a missing queue folder gives an empty map instead of an exception.
    for (const auto& e : fs::directory_iterator(data() / "queue", ec)) {
        if (e.path().extension() == ".eml") out[e.path().stem().string()] = readFile(e.path());
    }
    return out;
}

size_t WineTest::filesIn(const std::string& folder) const {
    size_t n = 0;
    std::error_code ec;
    // Counts every entry directly in the folder, subfolders included. A missing folder gives 0,
    // and an error on the way ends the count without throwing.
    for (auto it = fs::directory_iterator(data() / folder, ec); !ec && it != fs::directory_iterator();
         it.increment(ec))
        n++;
    return n;
}

std::vector<std::string> WineTest::delivered(const std::string& marker) const {
    std::vector<std::string> out;
    for (const auto& mime : ms->sentMime()) {
        // Searches the raw MIME text, so a marker inside a base64 part isn't found.
        if (mime.find(marker) != std::string::npos) out.push_back(mime);
    }
    return out;
}

}  // namespace ferrovane::testing::wine
