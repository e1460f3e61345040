// Real SMTP clients against the engine: Python's smtplib (also over STARTTLS), swaks and
// openssl s_client, the way copiers' own stacks would talk to it.

#include "net/testtls.h"
#include "smtp/harness.h"
#include "support/process.h"

namespace ferrovane::smtp::testing {
namespace {

using ferrovane::testing::runProgram;

// Runs installed mail clients as child processes against the server of the ServerTest fixture and
// checks both ends: the client's exit code or output, and what the server noted in record. The
// Python script here takes the port and a mode as its arguments; the mode picks STARTTLS by its
// start and the sign-in method by its end. Each test looks its program up with which() and skips
// when it is missing. Options have to be set before start(), and the port is passed on to the
// client after it.
const char* pythonClient = R"(
import smtplib, ssl, sys
port, mode = int(sys.argv[1]), sys.argv[2]
s = smtplib.SMTP('127.0.0.1', port, timeout=30)
s.ehlo('copier')
if mode.startswith('tls'):
    ctx = ssl.create_default_context()
    ctx.check_hostname = False
    ctx.verify_mode = ssl.CERT_NONE
    s.starttls(context=ctx)
    s.ehlo('copier')
s.user, s.password = 'scanner', 'secret'
if mode.endswith('login'):
    s.auth('LOGIN', s.auth_login, initial_response_ok=False)
else:
    s.auth('PLAIN', s.auth_plain)
s.sendmail('scan@copier', ['a@example.com', 'b@example.com'], 'Subject: test\r\n\r\n.leading dot\r\nbody\r\n')
s.sendmail('scan@copier', ['c@example.com'], 'Subject: second\r\n\r\nx\r\n')
s.quit()
print('sent')
)";

class ClientsTest : public ServerTest {
protected:
    // The full path of an installed program ("" when missing): the runner takes no search path.
    std::string which(const std::string& program) {
        auto r = runProgram({"/bin/sh", "-c", "command -v " + program});
        // command -v fails for a missing program, which gives "" and makes the tests skip. Its
        // output ends in a line feed that would otherwise become part of the path.
        std::string path = r.exitCode == 0 ? r.out : "";
        while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) path.pop_back();
        return path;
    }
};

TEST_F(ClientsTest, PythonSmtplib) {
    std::string python = which("python3");
    if (python.empty()) GTEST_SKIP() << "python3 is not installed";
    options.tls = ferrovane::testing::selfSignedServerContext();
    start();
    struct Case {
        const char* mode;
        const char* authEvent;
    };
    // The rows share one server that offers STARTTLS; the first leaves it unused. The PLAIN texts
    // start with a slash because smtplib sends an empty authorization name before the user.
    const Case cases[] = {
        {"plain-plain", "auth PLAIN /scanner/secret"},
        {"tls-plain", "auth PLAIN /scanner/secret"},
        {"tls-login", "auth LOGIN scanner secret"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.mode);
        size_t before = record.messageList().size();
        int authsBefore = record.count(tc.authEvent);  // the rows share their sign-in texts
        auto r = runProgram({python, "-c", pythonClient, std::to_string(port), tc.mode});
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        EXPECT_EQ(r.out, "sent\n");
        auto m = record.messageList();
        ASSERT_EQ(m.size(), before + 2);
        // smtplib doubles a dot at the start of a line, so the single dot here shows that the
        // server took one off again. Messages pile up over the rows: in the second, before is 2
        // and this looks at m[2].
        EXPECT_EQ(m[before].body, "Subject: test\r\n\r\n.leading dot\r\nbody\r\n");
        EXPECT_EQ(m[before].rcpts, (std::vector<std::string>{"a@example.com", "b@example.com"}));
        EXPECT_EQ(m[before + 1].rcpts, std::vector<std::string>{"c@example.com"});
        EXPECT_EQ(record.count(tc.authEvent), authsBefore + 1);
    }
}

TEST_F(ClientsTest, SwaksWithPipeliningAndAuth) {
    std::string swaks = which("swaks");
    if (swaks.empty()) GTEST_SKIP() << "swaks is not installed";
    start();
    struct Case {
        std::vector<std::string> extra;
        const char* authEvent;
    };
    const Case cases[] = {
        {{"--pipeline", "--auth", "LOGIN"}, "auth LOGIN u p"},
        {{"--auth", "PLAIN"}, "auth PLAIN /u/p"},
    };
    for (const auto& tc : cases) {
        std::vector<std::string> argv = {swaks, "--server", "127.0.0.1", "--port", std::to_string(port),
                                         "--ehlo", "copier", "--from", "scan@copier", "--to", "desk@example.com",
                                         "--auth-user", "u", "--auth-password", "p",
                                         "--header", "Subject: swaks", "--body", "hello from swaks"};
        argv.insert(argv.end(), tc.extra.begin(), tc.extra.end());
        size_t before = record.messageList().size();
        int authsBefore = record.count(tc.authEvent);
        auto r = runProgram(argv);
        ASSERT_EQ(r.exitCode, 0) << r.out << r.err;
        auto m = record.messageList();
        ASSERT_EQ(m.size(), before + 1) << r.out;
        // Searched rather than compared, since swaks sends headers along with the body.
        EXPECT_NE(m.back().body.find("hello from swaks"), std::string::npos);
        EXPECT_NE(m.back().body.find("\r\n"), std::string::npos);
        EXPECT_EQ(record.count(tc.authEvent), authsBefore + 1) << r.out;
    }
}

TEST_F(ClientsTest, OpensslSClientStartTLS) {
    std::string openssl = which("openssl");
    if (openssl.empty()) GTEST_SKIP() << "openssl is not installed";
    options.tls = ferrovane::testing::selfSignedServerContext();
    start();
    // s_client does EHLO and STARTTLS itself, then sends what it reads on its input.
    auto r = runProgram({openssl, "s_client", "-connect", "127.0.0.1:" + std::to_string(port), "-starttls", "smtp",
                         "-quiet", "-crlf", "-ign_eof"},
                        {}, "EHLO copier\nMAIL FROM:<s@c>\nRCPT TO:<d@e>\nDATA\nover s_client\n.\nQUIT\n");
    // -crlf turns the line feeds of the input into CRLF, and -ign_eof keeps the client reading
    // after its input has ended, so the late replies are still caught.
    EXPECT_NE(r.out.find("250 2.0.0 OK: queued"), std::string::npos) << r.out << r.err;
    EXPECT_NE(r.out.find("221 2.0.0 Bye"), std::string::npos) << r.out;
    auto m = record.messageList();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, "over s_client\r\n");
    std::lock_guard lock(record.mu);
    // The EHLO before STARTTLS has already left an entry, so the last one belongs to the session
    // under TLS. The list is read directly, hence the lock.
    EXPECT_EQ(record.layers.back(), "tls>tcp");
}

}  // namespace
}  // namespace ferrovane::smtp::testing
