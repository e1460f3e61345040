// Scans from copiers end up in the queue exactly as sent: real clients (swaks, Python's
// smtplib) and raw SMTP with the habits of real copiers.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <random>

#include "common/time.h"

#include "e2e/intake_fixture.h"

namespace ferrovane::testing {
namespace {

// Encodes three bytes at a time into four characters, pads the remainder with '=', then wraps at
// 76 characters. One leftover byte gives two characters and two pads ("M" becomes "TQ=="), two
// leftover bytes give three and one ("Ma" becomes "TWE="). Empty input gives an empty string.
std::string base64Lines(const std::string& bytes) {
    static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string flat;
    size_t i = 0;
    // Written as i + 2 < size() because size() - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        // The uint8_t casts matter: where char is signed, a byte of 0x80 or more would sign-extend
        // and overwrite the bits of its neighbours.
        uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
        for (int k = 18; k >= 0; k -= 6) flat += abc[(v >> k) & 63];
    }
    if (i < bytes.size()) {
        uint32_t v = uint8_t(bytes[i]) << 16;
        if (i + 1 < bytes.size()) v |= uint8_t(bytes[i + 1]) << 8;
        flat += abc[(v >> 18) & 63];
        flat += abc[(v >> 12) & 63];
        flat += i + 1 < bytes.size() ? abc[(v >> 6) & 63] : '=';
        flat += '=';
    }
    std::string out;
    // substr stops at the end of the string, so the last line may be short but still gets its CR
    // LF. scanMessage relies on that when it puts the closing boundary straight after this text.
    for (size_t at = 0; at < flat.size(); at += 76) out += flat.substr(at, 76) + "\r\n";
    return out;
}

// NAME: nanoseconds since 1970 (19 digits), a hyphen, a sequence number (6 digits).
bool nameShaped(const std::string& name) {
    // The length is checked first, so name[19] is in range: 19 digits + 1 hyphen + 6 digits = 26.
    if (name.size() != 26 || name[19] != '-') return false;
    for (size_t i = 0; i < name.size(); i++) {
        if (i != 19 && (name[i] < '0' || name[i] > '9')) return false;
    }
    return true;
}

// A copier's scan: a short text part (with lines that need dot-stuffing) and a PDF.
std::string scanMessage(size_t pdfBytes) {
    // A fixed seed gives the same bytes on every run, so a failure can be repeated.
    std::mt19937 gen(42);
    std::string pdf = "%PDF-1.4\n";
    while (pdf.size() < pdfBytes) pdf += static_cast<char>(gen() & 0xFF);
    // The trailer comes on top of pdfBytes: asking for 153600 bytes gives a PDF of 153607.
    pdf += "\n%%EOF\n";
    // The message has no line end after its closing boundary. Its lone "." line would end the DATA
    // phase early if the client did not double it.
    return "From: Copier <copier@office.example>\r\n"
           "To: someone@example.com\r\n"
           "Subject: Scan from MFP-3F\r\n"
           "MIME-Version: 1.0\r\n"
           "Content-Type: multipart/mixed; boundary=\"scanboundary\"\r\n"
           "\r\n"
           "--scanboundary\r\n"
           "Content-Type: text/plain; charset=us-ascii\r\n"
           "\r\n"
           "Scanned document attached.\r\n"
           ".a line that starts with a dot\r\n"
           "..and one with two\r\n"
           ".\r\n"
           "\r\n"
           "--scanboundary\r\n"
           "Content-Type: application/pdf; name=\"scan.pdf\"\r\n"
           "Content-Transfer-Encoding: base64\r\n"
           "Content-Disposition: attachment; filename=\"scan.pdf\"\r\n"
           "\r\n" +
           base64Lines(pdf) + "--scanboundary--";
}

class ScanTest : public IntakeTest {};

TEST_F(ScanTest, SwaksScanWithPdfIsQueuedByteForByte) {
    start();
    const std::string message = scanMessage(150 * 1024);
    TempDir work;
    writeFile(work.path() / "scan.eml", message);
    Finished sent = runProgram({swaks, "--server", "127.0.0.1:25", "--from", "copier@office.example", "--to",
                                "someone@example.com", "--data", "@" + (work.path() / "scan.eml").string()},
                               {}, "", 120s);
    // Stops the test here with swaks' own output, since the queue checks below mean nothing if the
    // scan was not delivered.
    ASSERT_EQ(sent.exitCode, 0) << sent.out << sent.err;
    EXPECT_NE(sent.out.find("<-  250 2.0.0 OK: queued"), std::string::npos) << sent.out;

    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    // swaks ends the data with CR LF before the closing dot; the dots it doubled are single again.
    EXPECT_TRUE(spooled[0].eml == message + "\r\n") << "stored " << spooled[0].eml.size() << " bytes";
    EXPECT_TRUE(nameShaped(spooled[0].name)) << spooled[0].name;
    // The JSON is compared as text around the one part that varies, the time. Key order and the
    // absence of spaces are therefore part of what is checked.
    const std::string head = R"({"rcpts":["someone@example.com"],"received":")", tail = R"(","tries":0})";
    const std::string& json = spooled[0].json;
    // Strictly greater, so there is at least one character of time between head and tail, and the
    // length subtraction below cannot wrap around.
    ASSERT_GT(json.size(), head.size() + tail.size()) << json;
    EXPECT_EQ(json.substr(0, head.size()), head) << json;
    EXPECT_EQ(json.substr(json.size() - tail.size()), tail) << json;
    auto received = Time::parseRFC3339(json.substr(head.size(), json.size() - head.size() - tail.size()));
    ASSERT_TRUE(received) << json;
    EXPECT_LT(Time::now().since(*received), std::chrono::minutes(5));
    // Only the owner may read or write a stored scan.
    EXPECT_EQ(fileMode(data() / "queue" / (spooled[0].name + ".eml")), 0600);

    // The + 2 is the CR LF that swaks adds to the message. The division drops the remainder, which
    // is why the tiny scans in the other tests are logged as 0 KB.
    const std::string line = "Received a scan from 127.0.0.1 for someone@example.com (" +
                             std::to_string((message.size() + 2) / 1024) + " KB)";
    EXPECT_TRUE(logHas(line)) << log();
    // Polled, because the settings may be written after the client has had its 250.
    ASSERT_TRUE(eventually([&] { return config().find("\"last_copier\"") != std::string::npos; }));
    auto settings = nlohmann::json::parse(config());
    EXPECT_EQ(settings["last_copier"], "127.0.0.1");
    EXPECT_NE(settings["last_received"], "0001-01-01T00:00:00Z");
    EXPECT_EQ(settings["account"], "scans@example.com");  // the rest of the settings is kept
}

TEST_F(ScanTest, TwoMessagesOnOneConnectionAreTwoScans) {
    start();
    // In a raw string the \r\n escapes reach Python as written. "sent" is printed only if no
    // smtplib call raised an exception.
    Finished r = runPython(R"(
import smtplib
s = smtplib.SMTP('127.0.0.1', 25, timeout=60)
s.ehlo('MFP-3F')
s.sendmail('scanner@copier', ['a@example.com', 'b@example.com'], b'Subject: one\r\n\r\nfirst\r\n')
s.sendmail('scanner@copier', ['c@example.com'], b'Subject: two\r\n\r\nsecond\r\n')
s.quit()
print('sent')
)");
    ASSERT_EQ(r.out, "sent\n") << r.err;
    auto spooled = queue();
    // Two entries for three recipients: a scan is queued once with its whole recipient list, not
    // once per recipient. The checks below also need queue() to return them in order of arrival.
    ASSERT_EQ(spooled.size(), 2u);
    EXPECT_EQ(spooled[0].eml, "Subject: one\r\n\r\nfirst\r\n");
    EXPECT_NE(spooled[0].json.find(R"("rcpts":["a@example.com","b@example.com"])"), std::string::npos);
    EXPECT_EQ(spooled[1].eml, "Subject: two\r\n\r\nsecond\r\n");
    EXPECT_NE(spooled[1].json.find(R"("rcpts":["c@example.com"])"), std::string::npos);
    EXPECT_EQ(logCount("Received a scan from 127.0.0.1 for a@example.com, b@example.com (0 KB)"), 1u);
    EXPECT_EQ(logCount("Received a scan from 127.0.0.1 for c@example.com (0 KB)"), 1u);
}

TEST_F(ScanTest, NotSignedInRefusesEveryScanAndKeepsNothing) {
    start({.signedIn = false});
    auto c = connect();
    EXPECT_EQ(c->cmd("EHLO MFP-3F").substr(0, 17), "250-Hello MFP-3F\r");
    EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
    EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
    // The second round shows that the session survives a refusal. It needs its own MAIL and RCPT,
    // because the first DATA ended the transaction opened above.
    for (int i = 0; i < 2; i++) {
        if (i == 1) {
            c->cmd("MAIL FROM:<scanner@copier>");
            c->cmd("RCPT TO:<desk@example.com>");
        }
        // DATA is still accepted; the refusal comes only after the closing dot.
        EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
        EXPECT_EQ(c->cmd("Subject: scan\r\n\r\nbody\r\n."),
                  "451 4.0.0 Ferrovane isn't signed in yet; open http://localhost:2526\r\n");
    }
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_EQ(logCount("Refused a scan from 127.0.0.1: not signed in to Microsoft 365 yet"), 2u) << log();
    EXPECT_EQ(queueFiles(), 0u);
    // A refused scan must not be recorded as the last one received.
    EXPECT_EQ(config().find("last_copier"), std::string::npos);
}

// "copier" is the name the service fills in when EHLO brings none. The size limit is 60 * 1024 *
// 1024 = 62914560 bytes.
const std::string ehloReply =
    "250-Hello copier\r\n"
    "250-PIPELINING\r\n"
    "250-8BITMIME\r\n"
    "250-ENHANCEDSTATUSCODES\r\n"
    "250-CHUNKING\r\n"
    "250-AUTH PLAIN LOGIN\r\n"
    "250-AUTH=PLAIN LOGIN\r\n"
    "250-SIZE 62914560\r\n"
    "250 LIMITS RCPTMAX=100\r\n";

TEST_F(ScanTest, CarelessCopierCommandsAreRepaired) {
    start();
    auto c = connect();
    EXPECT_EQ(c->cmd("EHLO"), ehloReply);
    EXPECT_EQ(c->cmd("HELO   "), "250 2.0.0 Hello copier\r\n");
    struct Case {
        std::string mail;
        std::string reply;
    };
    // In turn: lower case with a space after the colon and no brackets, parameters after a bare
    // name, a missing closing bracket, and a well-formed address for comparison.
    for (const Case& tc : std::vector<Case>{
             {"mail from: copier SIZE=99", "250 2.0.0 Roger, accepting mail from <>\r\n"},
             {"MAIL FROM:<copier> BODY=8BITMIME SIZE=1200000", "250 2.0.0 Roger, accepting mail from <>\r\n"},
             {"MAIL FROM:<copier SIZE=5", "250 2.0.0 Roger, accepting mail from <>\r\n"},
             {"MAIL FROM:<scanner@office.example>", "250 2.0.0 Roger, accepting mail from <>\r\n"},
         }) {
        EXPECT_EQ(c->cmd(tc.mail), tc.reply) << tc.mail;
        // Drops the sender just accepted, so that the next case starts a new transaction.
        EXPECT_EQ(c->cmd("RSET"), "250 2.0.0 Session reset\r\n");
    }
    // A bare line feed ends a copier's MAIL line as well.
    c->send("MAIL FROM:copier\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 Roger, accepting mail from <>\r\n");
    EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
    EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    // Message text that looks like commands is message text: nothing in it is changed.
    const std::string body = "Subject: STARTTLS\r\n\r\nEHLO\r\nMAIL FROM:<someone> BODY=8BITMIME\r\nstarttls now\r\n";
    // body already ends in CR LF, so the dot stands on a line of its own and ends the data without
    // becoming part of the message.
    EXPECT_EQ(c->cmd(body + "."), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].eml, body);
}

TEST_F(ScanTest, PipelinedCopierDeliversInOneWrite) {
    start();
    auto c = connect();
    const std::string body = "Subject: pipelined\r\n\r\nMAIL FROM:<inside>\r\nSTARTTLS\r\n";
    // Both the bare EHLO and the careless MAIL line must be repaired while further commands wait
    // behind them in the same write. The replies must still come one per command and in order.
    c->send("EHLO\r\nmail from: copier SIZE=99\r\nRCPT TO:<desk@example.com>\r\nDATA\r\n");
    EXPECT_EQ(c->reply(), ehloReply);
    EXPECT_EQ(c->reply(), "250 2.0.0 Roger, accepting mail from <>\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
    EXPECT_EQ(c->reply(), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    // QUIT travels with the end of the data, so the service must stop the message at the dot and
    // treat what follows as a command again.
    c->send(body + ".\r\nQUIT\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->reply(), "221 2.0.0 Bye\r\n");
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].eml, body);
    EXPECT_TRUE(eventually([&] { return logHas("Received a scan from 127.0.0.1 for desk@example.com (0 KB)"); }));
}

TEST_F(ScanTest, ChunkedMessageIsNeverRepaired) {
    start();
    auto c = connect();
    // Comparing up to and including the CR proves that the name ends there; a given name is kept
    // and not replaced by "copier".
    EXPECT_EQ(c->cmd("EHLO printer").substr(0, 18), "250-Hello printer\r");
    EXPECT_EQ(c->cmd("MAIL FROM:<scanner@copier>"), "250 2.0.0 Roger, accepting mail from <>\r\n");
    EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
    // BDAT counts bytes, here 19 and then 40, and has no closing dot. A repair inside a chunk
    // would alter the stored text and could shift where the chunk ends.
    const std::string first = "Subject: chunks\r\n\r\n";
    const std::string second = "EHLO\r\nMAIL FROM:<x> BODY=8BITMIME\r\nend\r\n";
    // The second chunk's header and a few of its bytes go with the first chunk; the rest,
    // which starts like copier commands, comes after the server has answered the first.
    c->send("BDAT " + std::to_string(first.size()) + "\r\n" + first + "BDAT " + std::to_string(second.size()) +
            " LAST\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    // All 40 bytes arrive in a write of their own that begins with "EHLO", so only the announced
    // count tells the service that this is message text.
    c->send(second);
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    auto spooled = queue();
    ASSERT_EQ(spooled.size(), 1u);
    EXPECT_EQ(spooled[0].eml, first + second);
}

}  // namespace
}  // namespace ferrovane::testing
