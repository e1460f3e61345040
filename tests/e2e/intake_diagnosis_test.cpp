// Copiers that go away without sending get a diagnosis in the activity log, from real
// clients: openssl s_client, swaks and raw SMTP.
#include <gtest/gtest.h>

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

// Makes visits that mostly bring no scan and checks which sentence each one leaves in the log. The
// four text functions build the whole expected sentence for a source address, so a change of
// wording in the service has to be made here too. DiagnosisTest starts the service with TLS off,
// the TLSDiagnosisTest cases with it on. Where one test makes several kinds of visit, each comes
// from its own 127.0.0.x address so their lines can be told apart. Checks that a line is absent
// come after a wait for one that must appear.
std::string sslText(const std::string& a) {
    return "The copier at " + a +
           " tried to connect with SSL/TLS, which Ferrovane doesn't accept with the current settings, so it couldn't "
           "send. In the copier's email settings turn SSL/TLS off, or turn on 'Accept SSL/TLS from copiers' on this "
           "page.";
}
// Expected when the client sends the STARTTLS command on a plain connection; one that opens with a
// TLS handshake gets sslText instead.
std::string startTLSText(const std::string& a) {
    return "The copier at " + a +
           " asked for STARTTLS encryption, which Ferrovane doesn't offer with the current settings, so it couldn't "
           "send. In the copier's email settings turn SSL/TLS/STARTTLS off, or turn on 'Accept SSL/TLS from copiers' "
           "on this page.";
}
// For an unencrypted visit that got its greeting but never sent MAIL.
std::string leftText(const std::string& a) {
    return "The copier at " + a +
           " connected and left without sending a scan. That's normal for a copier's connection test. If a scan from "
           "it didn't arrive, check the copier's error message; a wrong SSL/TLS or port setting is the usual cause.";
}
// The encrypted counterpart of leftText, the same for implicit TLS and STARTTLS. It needs a
// completed handshake; a failed one has its own sentence.
std::string tlsLeftText(const std::string& a) {
    return "The copier at " + a +
           " connected with encryption but didn't send a scan. If its scans aren't arriving, turn off certificate "
           "checking (\"verify server certificate\") in its email settings, or turn SSL/TLS off there.";
}

class DiagnosisTest : public IntakeTest {
protected:
    // Speaks TLS from the first byte unless `extra` changes that. `input` is what s_client reads
    // and sends on; the options in `extra` go after the address.
    Finished sClient(const std::vector<std::string>& extra, const std::string& input = "") {
        std::vector<std::string> argv{openssl, "s_client", "-connect", "127.0.0.1:25"};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return runProgram(argv, {}, input, 60s);
    }
};

TEST_F(DiagnosisTest, SSLWhileTLSIsOffIsRefusedAtOnce) {
    start();
    Finished r = sClient({});
    EXPECT_NE(r.exitCode, 0);
    // Read without polling: the line has to be in the log by the time the client has failed and
    // exited.
    EXPECT_EQ(logCount(sslText("127.0.0.1")), 1u) << log();
    // Nothing else is said about it, and the next attempt within 10 minutes writes nothing.
    EXPECT_EQ(logCount("The copier at"), 1u);
    sClient({});
    // Counts the opening words the diagnoses here share, so a second one in a different wording
    // would show as well.
    EXPECT_EQ(logCount("The copier at"), 1u) << log();
}

TEST_F(DiagnosisTest, StartTLSWhileTLSIsOff) {
    start();
    auto c = connect();
    std::string ehlo = c->cmd("EHLO MFP-3F");
    // STARTTLS is not advertised, so the next command is a copier asking for it regardless. That
    // command is what brings the diagnosis.
    EXPECT_EQ(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
    EXPECT_EQ(c->cmd("STARTTLS"), "502 5.5.1 TLS not supported\r\n");
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(eventually([&] { return logHas(startTLSText("127.0.0.1")); })) << log();
    // The same visit also ended with QUIT and no mail, which alone would earn leftText; only the
    // more specific sentence may appear.
    EXPECT_FALSE(logHas(leftText("127.0.0.1")));
}

TEST_F(DiagnosisTest, PlainVisitsWithoutMail) {
    start();
    {
        // A connection test: greeting, EHLO, QUIT.
        auto c = connect("127.0.0.2");
        c->cmd("EHLO MFP-3F");
        EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
        EXPECT_TRUE(eventually([&] { return logHas(leftText("127.0.0.2")); })) << log();
    }
    {
        // MAIL was sent: whatever happened next, it is not a setup problem.
        auto c = connect("127.0.0.3");
        c->cmd("EHLO MFP-3F");
        EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
        c->close();
    }
    {
        // Gone before the greeting: not a word.
        SmtpClient c("127.0.0.1", 25, "127.0.0.4");
        ASSERT_TRUE(c.ok());
        c.close();
    }
    // A later visit is diagnosed after the two before it have long ended.
    auto c = connect("127.0.0.5");
    c->cmd("QUIT");
    // Waiting for this line also gives a wrong line about the two silent visits time to show up;
    // without it the absence checks below could pass too early.
    EXPECT_TRUE(eventually([&] { return logHas(leftText("127.0.0.5")); })) << log();
    EXPECT_FALSE(logHas("127.0.0.3")) << log();
    EXPECT_FALSE(logHas("127.0.0.4")) << log();
}

// Takes the helpers over unchanged. The class does not turn TLS on: each test must pass acceptTLS
// to start() itself.
class TLSDiagnosisTest : public DiagnosisTest {};

TEST_F(TLSDiagnosisTest, SwaksDeliversOverStartTLSAndImplicitTLS) {
    start({.acceptTLS = true});
    auto c = connect();
    std::string ehlo = c->cmd("EHLO MFP-3F");
    // Matched as one string, so the order of the lines counts as well as their presence.
    EXPECT_NE(ehlo.find("250-CHUNKING\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250-AUTH=PLAIN LOGIN\r\n"), std::string::npos)
        << ehlo;
    c->cmd("QUIT");
    // With --tls swaks upgrades through STARTTLS, with --tlsc it starts TLS on connecting; both
    // have to work on the one port.
    for (const char* mode : {"--tls", "--tlsc"}) {
        Finished r = runProgram({swaks, "--server", "127.0.0.1:25", "--to", "desk@example.com", mode}, {}, "", 120s);
        EXPECT_EQ(r.exitCode, 0) << mode << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find("=== TLS started with cipher"), std::string::npos) << r.out;
        // Matched without the "<-" marker used for plain sessions, because swaks marks encrypted
        // replies differently.
        EXPECT_NE(r.out.find("250 2.0.0 OK: queued"), std::string::npos) << r.out;
    }
    EXPECT_EQ(queue().size(), 2u);
    // The raw visit above sent no mail, so only the two swaks runs count.
    EXPECT_EQ(logCount("Received a scan from 127.0.0.1 for desk@example.com"), 2u);
}

TEST_F(TLSDiagnosisTest, ClientThatRejectsTheCertificate) {
    start({.acceptTLS = true});
    TempDir work;
    const std::string ca = (work.path() / "ca.pem").string();
    // Makes an unrelated CA for the client to trust, so the service's certificate cannot verify
    // against it.
    Finished made = runProgram({openssl, "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                                (work.path() / "ca.key").string(), "-out", ca, "-subj", "/CN=Other CA", "-days", "2"});
    ASSERT_EQ(made.exitCode, 0) << made.err;
    // Without -verify_return_error s_client would report the bad certificate and carry on with the
    // handshake.
    Finished r = sClient({"-verify_return_error", "-CAfile", ca});
    EXPECT_NE(r.exitCode, 0);
    // The sentence is checked in two halves because the TLS error between the brackets varies.
    const std::string start = "An SSL/TLS connection from the copier at 127.0.0.1 failed (";
    const std::string end =
        "). The copier may only support an old TLS version or may be checking the certificate; turn off certificate "
        "checking in its email settings, or turn SSL/TLS off there.";
    ASSERT_TRUE(eventually([&] { return logHas(start); })) << log();
    // Cuts the log down to the one line that begins with `start`, so the ending and the error must
    // belong to the same entry. The ASSERT above guarantees that find() has a match here.
    std::string text = log().substr(log().find(start));
    text = text.substr(0, text.find('\n'));
    EXPECT_NE(text.find(end), std::string::npos) << text;
    EXPECT_NE(text.find("unknown ca"), std::string::npos) << text;  // the TLS error itself
    EXPECT_FALSE(logHas(tlsLeftText("127.0.0.1")));
}

TEST_F(TLSDiagnosisTest, EncryptedVisitsWithoutMail) {
    start({.acceptTLS = true});
    // Implicit TLS, EHLO, QUIT.
    Finished r = sClient({"-quiet", "-crlf"}, "EHLO MFP-3F\nQUIT\n");
    EXPECT_NE(r.out.find("221 2.0.0 Bye"), std::string::npos) << r.out << r.err;
    EXPECT_TRUE(eventually([&] { return logHas(tlsLeftText("127.0.0.1")); })) << log();
    // STARTTLS, EHLO, QUIT, from another copier.
    Finished p = runPython(R"(
import smtplib, ssl
ctx = ssl.create_default_context()
ctx.check_hostname = False
ctx.verify_mode = ssl.CERT_NONE
s = smtplib.SMTP('127.0.0.1', 25, timeout=60, source_address=('127.0.0.2', 0))
s.ehlo('MFP-3F')
s.starttls(context=ctx)
s.ehlo('MFP-3F')
s.quit()
print('done')
)");
    // Printed only if every step, the handshake included, went through without an exception. The
    // script turns certificate checking off so that the handshake can complete.
    EXPECT_EQ(p.out, "done\n") << p.err;
    EXPECT_TRUE(eventually([&] { return logHas(tlsLeftText("127.0.0.2")); })) << log();
    EXPECT_FALSE(logHas("left without sending")) << log();
}

}  // namespace
}  // namespace ferrovane::testing
