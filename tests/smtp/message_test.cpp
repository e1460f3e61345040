// Messages: DATA with dot-stuffing and the size limit, BDAT chunks, pipelining.

#include "smtp/harness.h"

namespace ferrovane::smtp::testing {
namespace {

// Each test gets a fresh fixture and so a fresh `record`, but every connection opened within one
// test adds to that same record. Tests that loop over cases therefore look at `back()` or compare
// sizes before and after.
class MessageTest : public ServerTest {
protected:
    // A client inside a transaction, ready for DATA or BDAT.
    std::unique_ptr<Client> transaction() {
        // The checks here are EXPECT, as gtest allows ASSERT only in functions returning void.
        // `cmd` also reads the whole multi-line EHLO reply; left unread, it would be taken for the
        // answer to MAIL.
        auto c = connect();
        c->cmd("EHLO copier");
        EXPECT_EQ(c->cmd("MAIL FROM:<scan@copier>"), "250 2.0.0 Roger, accepting mail from <scan@copier>\r\n");
        EXPECT_EQ(c->cmd("RCPT TO:<desk@example.com>"), "250 2.0.0 I'll make sure <desk@example.com> gets this\r\n");
        return c;
    }
    // What the session's reads have handed out so far (with traceReads).
    std::string readSoFar() {
        // Joins the recorded reads, so the result does not depend on how the bytes were split:
        // "read chu" and "read nk " give "chunk " just as one read does. Empty until the session
        // has read something.
        std::string out;
        for (const auto& e : record.eventList()) {
            if (e.rfind("read ", 0) == 0) out += e.substr(5);
        }
        return out;
    }
    // `wire` must hold the closing dot line itself. Without it the server goes on waiting for data
    // and the final `reply` gets no answer to the message.
    std::string sendData(Client& c, const std::string& wire) {
        EXPECT_EQ(c.cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
        c.send(wire);
        return c.reply();
    }
};

TEST_F(MessageTest, DotStuffingIsUndoneAndLineEndingsKept) {
    start();
    struct Case {
        const char* name;
        std::string wire;  // after DATA, up to and including the closing dot line
        std::string body;  // what the session receives
    };
    // One leading dot is dropped from a line that goes on after it, so ".." becomes "." and ".x"
    // becomes "x". A dot followed by CR but no LF does not end the message: the dot goes and the
    // CR stays. In the lone dot case NOOP is already a command, so the server answers it too.
    const Case cases[] = {
        {"plain", "Subject: x\r\n\r\nhello\r\n.\r\n", "Subject: x\r\n\r\nhello\r\n"},
        {"stuffed dots", "..leading\r\n.x\r\n..\r\n. \r\nend\r\n.\r\n", ".leading\r\nx\r\n.\r\n \r\nend\r\n"},
        {"bare line feeds kept", "a\nb\r\nc\n.\r\n", "a\nb\r\nc\n"},
        {"a lone dot ended by LF ends it", "a\n.\nNOOP\r\n", "a\n"},
        {"dot and CR inside a line", "x.\r\n.\ry\r\n.\r\n", "x.\r\n\ry\r\n"},
        {"empty message", ".\r\n", ""},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        auto c = transaction();
        // The record is read right after this reply with no waiting, which relies on the session
        // having stored the message before the server says "queued".
        EXPECT_EQ(sendData(*c, tc.wire), "250 2.0.0 OK: queued\r\n");
        auto messages = record.messageList();
        ASSERT_FALSE(messages.empty());
        // In the case that carries its own NOOP, this reads the answer to that earlier one. Both
        // answers are the same text, so the check holds, and the spare reply goes with the
        // connection.
        EXPECT_EQ(messages.back().body, tc.body);
        // Still in step with the client.
        EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    }
}

TEST_F(MessageTest, TwoMessagesOnOneConnectionEachEndWithReset) {
    start();
    auto c = transaction();
    EXPECT_EQ(sendData(*c, "one\r\n.\r\n"), "250 2.0.0 OK: queued\r\n");
    // Shows that the sender was cleared along with the recipients; the second message below must
    // list only its own two.
    EXPECT_EQ(c->cmd("RCPT TO:<x@y>"), "502 5.5.1 Missing MAIL FROM command.\r\n") << "the transaction is over";
    c->cmd("MAIL FROM:<>");
    c->cmd("RCPT TO:<a@x>");
    c->cmd("RCPT TO:<b@x>");
    EXPECT_EQ(sendData(*c, "two\r\n.\r\n"), "250 2.0.0 OK: queued\r\n");
    auto m = record.messageList();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].from, "scan@copier");
    EXPECT_EQ(m[0].rcpts, std::vector<std::string>{"desk@example.com"});
    EXPECT_EQ(m[1].body, "two\r\n");
    EXPECT_EQ(m[1].rcpts, (std::vector<std::string>{"a@x", "b@x"}));
    // One reset for each finished message. The connection is still open here, so its ending cannot
    // have added to the count.
    EXPECT_EQ(record.count("reset"), 2);
}

TEST_F(MessageTest, SizeLimitAtTheBoundary) {
    start();  // the limit is 1000 bytes
    // A message of exactly n bytes in lines of at most 80, the last one ended by CR LF.
    auto body = [](size_t n) {
        // Builds full 80-byte lines, then a last line from what remains: for 999 that is 12 lines
        // (960 bytes), then 37 letters and CR LF. The remainder must be at least 2, or the
        // unsigned subtraction wraps, so n must not be 0 or leave 1 when divided by 80. No line
        // starts with a dot, so nothing needs stuffing.
        std::string s;
        while (n - s.size() > 80) s += std::string(78, 'a') + "\r\n";
        return s + std::string(n - s.size() - 2, 'b') + "\r\n";
    };
    struct Case {
        size_t bytes;
        std::string reply;
    };
    // The limit itself is already too much: 999 bytes pass and 1000 are refused. The largest case
    // runs far past the limit, so the server has a lot left to read before the next command.
    const Case cases[] = {
        {999, "250 2.0.0 OK: queued\r\n"},
        {1000, "552 5.3.4 Maximum message size exceeded\r\n"},
        {200000, "552 5.3.4 Maximum message size exceeded\r\n"},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.bytes);
        size_t before = record.messageList().size();
        auto c = transaction();
        std::string b = body(tc.bytes);
        ASSERT_EQ(b.size(), tc.bytes);
        // The closing dot line does not count towards the size: the 999-byte case puts 1002 bytes
        // on the wire and is still accepted.
        EXPECT_EQ(sendData(*c, b + ".\r\n"), tc.reply);
        bool stored = record.messageList().size() > before;
        EXPECT_EQ(stored, tc.bytes < 1000);
        // After a refusal this shows that the rest of the message was read past and not taken for
        // commands.
        EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    }
}

TEST_F(MessageTest, SizeIsCountedAfterUnstuffing) {
    start();
    auto c = transaction();
    // 333 lines ".." + CRLF: 1332 bytes on the wire, 999 after unstuffing.
    std::string wire;
    for (int i = 0; i < 333; ++i) wire += "..\r\n";
    // Counting bytes as they come over the wire would refuse this message, as 1332 is above the
    // limit of 1000.
    EXPECT_EQ(sendData(*c, wire + ".\r\n"), "250 2.0.0 OK: queued\r\n");
    ASSERT_EQ(record.messageList().size(), 1u);
    EXPECT_EQ(record.messageList()[0].body.size(), 999u);
}

TEST_F(MessageTest, WhatTheSessionLeavesUnreadIsDiscarded) {
    start();
    record.refuseData = true;
    auto c = transaction();
    // The session returns without a single read, so the server has to skip the message by itself.
    // Its lines are real commands on purpose: were QUIT acted on, the NOOP below would get no
    // proper answer.
    EXPECT_EQ(sendData(*c, "QUIT\r\nRSET\r\n.\r\n"), "451 4.0.0 Not signed in yet\r\n");
    EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    EXPECT_TRUE(record.messageList().empty());

    record.refuseData = false;
    // Now the session takes at most 4 bytes and accepts. The reply is then "queued" although no
    // message is added to the record, and the remaining bytes, QUIT included, must still be
    // dropped.
    record.partialRead = true;
    c->cmd("MAIL FROM:<>");
    c->cmd("RCPT TO:<a@x>");
    EXPECT_EQ(sendData(*c, "0123456789\r\nQUIT\r\n.\r\n"), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
}

TEST_F(MessageTest, PipelinedCommandsAreAnsweredInOrder) {
    start();
    auto c = connect();
    c->send("EHLO x\r\nMAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nRCPT TO:<e@f>\r\nDATA\r\n");
    // The 16 characters are "250-Hello x", CR LF and the next line's "250", which proves a second
    // line without fixing which extensions it names. `reply` has still consumed every line, so the
    // next call starts at the MAIL answer.
    EXPECT_EQ(c->reply().substr(0, 16), "250-Hello x\r\n250");
    EXPECT_EQ(c->reply(), "250 2.0.0 Roger, accepting mail from <a@b>\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 I'll make sure <c@d> gets this\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 I'll make sure <e@f> gets this\r\n");
    EXPECT_EQ(c->reply(), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    // The message, a second transaction and QUIT in one write.
    c->send("first\r\n.\r\nMAIL FROM:<>\r\nRCPT TO:<g@h>\r\nDATA\r\nsecond\r\n.\r\nQUIT\r\n");
    // Whatever followed the first dot line in that write must be kept and handled as commands. The
    // second message is also on its way before its 354 has been read.
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 Roger, accepting mail from <>\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 I'll make sure <g@h> gets this\r\n");
    EXPECT_EQ(c->reply(), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(c->reply(), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(c->closedByServer());
    auto m = record.messageList();
    ASSERT_EQ(m.size(), 2u);
    EXPECT_EQ(m[0].body, "first\r\n");
    EXPECT_EQ(m[0].rcpts, (std::vector<std::string>{"c@d", "e@f"}));
    EXPECT_EQ(m[1].body, "second\r\n");
}

TEST_F(MessageTest, ChunksAreJoinedAsSent) {
    start();
    auto c = transaction();
    // The count covers exactly what follows the command line: "line one" is 8 bytes, CR LF 2 and
    // the two dots 2, making 12.
    c->send("BDAT 12\r\nline one\r\n..");
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    // These 5 bytes open with a dot and CR LF, which in DATA could end the message or lose its
    // dot. Here they join the two dots before them to make "...".
    c->send("BDAT 5 LAST\r\n.\r\nxy");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    auto m = record.messageList();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, "line one\r\n...\r\nxy") << "BDAT data is taken as it is";
    EXPECT_EQ(c->cmd("RCPT TO:<a@x>"), "502 5.5.1 Missing MAIL FROM command.\r\n");

    c->cmd("MAIL FROM:<>");
    c->cmd("RCPT TO:<a@x>");
    // A last chunk of no bytes is valid even as the only one, and gives an empty message rather
    // than an error.
    EXPECT_EQ(c->cmd("BDAT 0 LAST"), "250 2.0.0 OK: queued\r\n");
    EXPECT_EQ(record.messageList().back().body, "");
}

TEST_F(MessageTest, RefusedChunksAreStillReadPast) {
    start();
    auto c = connect();
    // The payload "QUIT" with CR LF is exactly 6 bytes. If a refused chunk were not skipped, it
    // would run as a command and close the connection before the next step. The same payload is
    // tried before EHLO, before MAIL and before RCPT.
    c->send("BDAT 6\r\nQUIT\r\n");
    EXPECT_EQ(c->reply(), "502 5.5.1 Please introduce yourself first.\r\n");
    c->cmd("EHLO x");
    c->send("BDAT 6\r\nQUIT\r\n");
    EXPECT_EQ(c->reply(), "502 5.5.1 Missing MAIL FROM command.\r\n");
    c->cmd("MAIL FROM:<>");
    c->send("BDAT 6\r\nQUIT\r\n");
    EXPECT_EQ(c->reply(), "502 5.5.1 Missing RCPT TO command.\r\n");
    c->cmd("RCPT TO:<a@x>");

    // 600 + 400 bytes reach the 1000-byte limit: refused, and the transaction ends.
    c->send("BDAT 600\r\n" + std::string(600, 'a'));
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    // The refused DATA must leave the open chunks alone, as the next chunk is still counted on top
    // of the 600 bytes.
    EXPECT_EQ(c->cmd("DATA"), "503 5.5.1 DATA is not allowed once BDAT chunks have come\r\n");
    // "QUIT" with CR LF and 394 letters make up the announced 400 bytes, so the payload again
    // looks like a command if it is not read past.
    c->send("BDAT 400 LAST\r\nQUIT\r\n" + std::string(394, 'b'));
    EXPECT_EQ(c->reply(), "552 5.3.4 Maximum message size exceeded\r\n");
    EXPECT_EQ(c->cmd("RCPT TO:<a@x>"), "502 5.5.1 Missing MAIL FROM command.\r\n");
    EXPECT_EQ(c->cmd("NOOP"), "250 2.0.0 I have successfully done nothing\r\n");
    // The session stores a message only once `readAll` has succeeded, so the 600 bytes accepted
    // earlier leave nothing behind.
    EXPECT_TRUE(record.messageList().empty());
}

TEST_F(MessageTest, MalformedBDATEndsTheConnection) {
    start();
    auto c = transaction();
    // Without a readable count there is no telling where chunk data would end and the next command
    // begin, so this error closes the connection, unlike the refusals above.
    EXPECT_EQ(c->cmd("BDAT many"), "501 5.5.4 Malformed BDAT command\r\n");
    EXPECT_TRUE(c->closedByServer());
}

TEST_F(MessageTest, MessageDataMustArriveWithinTheReadTimeout) {
    // Must be set before `start`, which builds the Server from `options`.
    options.readTimeout = 2s;
    start();
    auto c = transaction();
    EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    c->send("Subject: slow\r\n");
    // The client's own read deadline is 30 seconds, well beyond the 2 seconds after which the
    // server should give up.
    EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
    EXPECT_TRUE(c->closedByServer());
    EXPECT_TRUE(record.messageList().empty());
}

TEST_F(MessageTest, ChunksReachTheSessionAsTheyCome) {
    // Makes the session record every read as it happens; with `readAll` nothing would show until
    // the whole message was in.
    record.traceReads = true;
    start();
    auto c = transaction();
    c->send("BDAT 6\r\nchunk ");
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    // The first chunk is with the session before the last one is even sent.
    EXPECT_TRUE(eventually([&] { return readSoFar() == "chunk "; })) << readSoFar();
    // Sent only after the first chunk was seen in the session, so a server that held chunks back
    // until LAST would fail the check above.
    c->send("BDAT 3 LAST\r\ntwo");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
    auto m = record.messageList();
    ASSERT_EQ(m.size(), 1u);
    EXPECT_EQ(m[0].body, "chunk two");
}

TEST_F(MessageTest, CommandsBetweenChunks) {
    start();
    struct Case {
        const char* command;
        std::string reply;
        bool messageGoesOn;  // else the message is given up
    };
    // The refused commands must leave the message intact, while RSET and EHLO drop it along with
    // its sender and recipients.
    const Case cases[] = {
        {"NOOP", "250 2.0.0 I have successfully done nothing\r\n", true},
        {"MAIL FROM:<other@copier>", "503 5.5.1 Nested MAIL command\r\n", true},
        {"RCPT TO:<late@example.com>", "503 5.5.1 RCPT is not allowed once BDAT chunks have come\r\n", true},
        {"RSET", "250 2.0.0 Session reset\r\n", false},
        {"EHLO again", "250-Hello again\r\n", false},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.command);
        size_t before = record.messageList().size();
        auto c = transaction();
        c->send("BDAT 6\r\nchunk ");
        EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
        // Only the start is compared, as the EHLO reply goes on with further lines after its
        // greeting.
        EXPECT_EQ(c->cmd(tc.command).substr(0, tc.reply.size()), tc.reply);
        if (tc.messageGoesOn) {
            c->send("BDAT 3 LAST\r\ntwo");
            EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");
            ASSERT_EQ(record.messageList().size(), before + 1);
            EXPECT_EQ(record.messageList().back().body, "chunk two");
        } else {
            EXPECT_EQ(record.messageList().size(), before);
            EXPECT_EQ(c->cmd("RCPT TO:<a@x>"), "502 5.5.1 Missing MAIL FROM command.\r\n") << "the transaction is over";
        }
        EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    }

    // QUIT between chunks ends it all, and nothing is taken.
    size_t before = record.messageList().size();
    // The count is compared after the connection has closed, when the session can get no more of
    // the message.
    auto c = transaction();
    c->send("BDAT 6\r\nchunk ");
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    EXPECT_EQ(c->cmd("QUIT"), "221 2.0.0 Bye\r\n");
    EXPECT_TRUE(c->closedByServer());
    EXPECT_EQ(record.messageList().size(), before);
}

// Message time: a client on a slow link that keeps sending is never cut off, whatever the
// message takes; one that stops sending is, and so is one still sending at the cap.
class MessageTimeTest : public MessageTest {
protected:
    // gtest runs this before the test body and so before `start`, which is when the options have
    // to be in place.
    void SetUp() override {
        options.readTimeout = 30s;  // commands alone would never time out here
        options.messageIdleTimeout = 1s;
    }
    // Sends `piece` every 250 ms, `times` times, each well within the idle limit. Write
    // errors are ignored: the server may have hung up.
    static void trickle(Client& c, const std::string& piece, int times) {
        for (int i = 0; i < times; ++i) {
            (void)c.conn().write(piece);
            // Each piece, the last included, is followed by a pause, so 4 pieces take about 1
            // second and the caller resumes 250 ms after the last byte.
            std::this_thread::sleep_for(250ms);
        }
    }
};

TEST_F(MessageTimeTest, ProgressKeepsAMessageAlivePastTheIdleLimit) {
    start();
    auto c = transaction();
    EXPECT_EQ(c->cmd("DATA"), "354 Go ahead. End your data with <CR><LF>.<CR><LF>\r\n");
    // Three times the idle limit of 1 second, so a limit counted from the start of the message
    // would cut this off.
    trickle(*c, "line\r\n", 12);  // 3 seconds in all
    c->send(".\r\n");
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");

    c->cmd("MAIL FROM:<>");
    c->cmd("RCPT TO:<a@x>");
    c->send("BDAT 12\r\n");
    // Four pieces of 3 bytes fill the 12 announced.
    trickle(*c, "abc", 4);
    EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
    // `trickle` already ended with a 250 ms pause, so about 750 ms pass without data, still under
    // the 1 second limit. A longer sleep here could tip the test over.
    std::this_thread::sleep_for(500ms);  // a pause between chunks, within the limit
    c->send("BDAT 12 LAST\r\n");
    trickle(*c, "def", 4);
    EXPECT_EQ(c->reply(), "250 2.0.0 OK: queued\r\n");

    auto m = record.messageList();
    ASSERT_EQ(m.size(), 2u);
    // Twelve lines of 6 bytes each, CR LF included; the closing dot is not part of the body.
    EXPECT_EQ(m[0].body.size(), 12u * 6);
    EXPECT_EQ(m[1].body, "abcabcabcabcdefdefdefdef");
}

TEST_F(MessageTimeTest, AStalledMessageIsCutOff) {
    start();
    struct Case {
        const char* name;
        std::vector<std::string> wire;  // sent one by one, each waiting for a reply but the last
    };
    // The idle limit has to hold in each place a message can stall, including after a complete
    // chunk, when the server is waiting for a command rather than for data.
    const Case cases[] = {
        {"DATA", {"DATA\r\n", "Subject: stalls\r\n"}},
        {"inside a chunk", {"BDAT 100\r\nonly part of it"}},
        {"between chunks", {"BDAT 4\r\nfour"}},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.name);
        // This text comes from the session, which records the error its read returned. It proves
        // that `data` was woken with an error and not left waiting when the client went quiet.
        int before = record.count("data error nothing more of the message came for 1 second");
        auto c = transaction();
        for (size_t i = 0; i < tc.wire.size(); ++i) {
            c->send(tc.wire[i]);
            // For DATA this takes the 354 out of the way. The chunk cases have one piece each, so
            // nothing is read here.
            if (i + 1 < tc.wire.size()) c->reply();
        }
        if (std::string(tc.name) == "between chunks") {
            // This chunk arrived whole, so it is acknowledged first and the timeout follows as a
            // second reply.
            EXPECT_EQ(c->reply(), "250 2.0.0 Continue\r\n");
        }
        EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
        EXPECT_TRUE(c->closedByServer());
        EXPECT_EQ(record.count("data error nothing more of the message came for 1 second"), before + 1);
    }
    EXPECT_TRUE(record.messageList().empty());
}

TEST_F(MessageTimeTest, NoMessageTakesLongerThanTheCap) {
    options.messageTimeout = 2s;
    start();
    const std::string cut = "data error the message was still coming in after 2 seconds";
    // The loop variable hides the fixture's `start()`, so the server has to be started before the
    // loop. The 900-byte chunk cannot fill up: at most 40 pieces of 6 bytes are sent, 240 in all,
    // so only the cap can end it.
    for (const char* start : {"DATA\r\n", "BDAT 900 LAST\r\n"}) {
        SCOPED_TRACE(start);
        int before = record.count(cut);
        auto c = transaction();
        c->send(start);
        // Only DATA is answered before the message; a BDAT gets its reply after the chunk, so
        // waiting here would stall the test.
        if (std::string(start) == "DATA\r\n") c->reply();
        // Never idle for long, but on and on, until the cap cuts it.
        for (int i = 0; i < 40 && record.count(cut) == before; ++i) {
            (void)c->conn().write(std::string("line\r\n"));
            // Four pieces a second keep clear of the 1 second idle limit. The cap should come
            // after about 8 of them, and the 40 rounds stop the loop after about 10 seconds if it
            // never does.
            std::this_thread::sleep_for(250ms);
        }
        EXPECT_EQ(record.count(cut), before + 1);
        EXPECT_EQ(c->reply(), "421 4.4.2 Idle timeout, bye bye\r\n");
        EXPECT_TRUE(c->closedByServer());
    }
    EXPECT_TRUE(record.messageList().empty());
}

}  // namespace
}  // namespace ferrovane::smtp::testing
