#include "smtp/connection.h"

#include <algorithm>
#include <climits>
#include <exception>
#include <vector>

#include "common/base64.h"
#include "common/text.h"
#include "net/tls.h"

namespace ferrovane::smtp {

namespace {

using namespace std::chrono_literals;

// How long, and how much, a closing connection still reads from a client that goes on
// sending after the last reply.
constexpr auto closingWait = 2s;
constexpr size_t closingDrain = 4 * 1024 * 1024;

bool isAsciiLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
        size_t start = i;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
        if (i > start) out.emplace_back(text.substr(start, i - start));
    }
    return out;
}

// A decimal number of digits only; values beyond 64 bits saturate (they are over any
// limit anyway). None when it is not a number.
std::optional<uint64_t> parseNumber(std::string_view text) {
    if (text.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : text) {
        if (!isDigit(c)) return std::nullopt;
        unsigned d = static_cast<unsigned>(c - '0');
        if (v > (UINT64_MAX - d) / 10) return UINT64_MAX;
        v = v * 10 + d;
    }
    return v;
}

// The argument of MAIL or RCPT: the keyword ("FROM:", "TO:"), the path in angle brackets
// (or bare, as careless clients send it) and the parameters after it.
struct PathArg {
    std::string path;
    std::vector<std::string> params;
};

std::optional<PathArg> parsePathArg(const std::string& arg, std::string_view keyword) {
    if (arg.size() < keyword.size() || toUpper(arg.substr(0, keyword.size())) != keyword) return std::nullopt;
    std::string_view rest(arg);
    rest.remove_prefix(keyword.size());
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    PathArg out;
    if (rest.front() == '<') {
        size_t close = rest.find('>');
        if (close == std::string_view::npos) return std::nullopt;
        out.path = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (!rest.empty() && rest.front() != ' ' && rest.front() != '\t') return std::nullopt;
    } else {
        size_t end = rest.find_first_of(" \t");
        out.path = std::string(rest.substr(0, end));
        rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
        if (out.path.find('>') != std::string::npos) return std::nullopt;
    }
    if (out.path.find('<') != std::string::npos) return std::nullopt;
    for (char c : out.path) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return std::nullopt;
    }
    // An old source route ("@relay1,@relay2:user@host") names the mailbox after the colon.
    if (!out.path.empty() && out.path.front() == '@') {
        size_t colon = out.path.find(':');
        if (colon == std::string::npos) return std::nullopt;
        out.path.erase(0, colon + 1);
    }
    out.params = words(rest);
    return out;
}

// The argument of BDAT: the chunk size and whether it is the last chunk. None when it is
// malformed, and then nothing tells the chunk from the next command.
struct ChunkHeader {
    uint64_t size = 0;
    bool last = false;
};

std::optional<ChunkHeader> parseChunkHeader(const std::string& arg) {
    auto w = words(arg);
    std::optional<uint64_t> size = w.empty() ? std::nullopt : parseNumber(w[0]);
    bool last = w.size() == 2 && toUpper(w[1]) == "LAST";
    if (!size || *size == UINT64_MAX || w.size() > 2 || (w.size() == 2 && !last)) return std::nullopt;
    return ChunkHeader{*size, last};
}

// The command word of a line, upper case, and the argument after it.
std::pair<std::string, std::string> splitCommand(const std::string& line) {
    size_t sp = line.find_first_of(" \t");
    std::string verb = toUpper(line.substr(0, sp));
    std::string arg = sp == std::string::npos ? "" : trimSpace(std::string_view(line).substr(sp + 1));
    return {verb, arg};
}

// Puts the reads of one message under the message time limits, and takes them off after.
class MessageClock {
public:
    MessageClock(LineReader& in, const Options& o) : in_(in) {
        in.limitMessageTime(o.messageIdleTimeout.count() > 0 ? o.messageIdleTimeout : o.readTimeout,
                            o.messageTimeout);
    }
    ~MessageClock() { in_.endMessageTime(); }
    MessageClock(const MessageClock&) = delete;
    MessageClock& operator=(const MessageClock&) = delete;

private:
    LineReader& in_;
};

std::optional<EnhancedCode> defaultEnhanced(int code) {
    int cls = code / 100;
    if (cls == 2 || cls == 4 || cls == 5) return EnhancedCode{cls, 0, 0};
    return std::nullopt;
}

}  // namespace

// The chunk data of a BDAT transaction as it comes, so the message never has to be held
// whole. Between chunks it answers "Continue" and reads the next command itself: the next
// BDAT goes on with the message; commands that cannot end the transaction (NOOP, a MAIL or
// DATA out of place, ...) are answered as usual; RSET, QUIT, HELO, EHLO and STARTTLS give
// the message up and are handled by the conversation once the session has let go of it.
class Connection::Chunks : public DataReader {
public:
    Chunks(Connection& c, ChunkHeader first) : c_(c), left_(first.size), last_(first.last), total_(first.size) {}

    Result<size_t> read(char* buf, size_t n) override {
        if (!failure_.empty()) return fail(failure_);
        while (left_ == 0) {
            if (last_) return size_t{0};
            if (!nextChunk()) return fail(failure_);
        }
        auto r = c_.in_.read(buf, static_cast<size_t>(std::min<uint64_t>(n, left_)));
        if (!r) {
            ioError_ = failure_ = r.error();
            return r;
        }
        left_ -= *r;
        return r;
    }

    // Reads and drops what the session left, up to the last chunk.
    void drain() {
        char scratch[16 * 1024];
        for (;;) {
            auto r = read(scratch, sizeof scratch);
            if (!r || *r == 0) return;
        }
    }

    bool tooBig() const { return tooBig_; }
    const Error& ioError() const { return ioError_; }
    // The command that gave the message up, to be handled next; empty when none did.
    const std::string& pending() const { return pending_; }

private:
    bool nextChunk() {
        if (!c_.reply(250, EnhancedCode{2, 0, 0}, "Continue")) return stop(net::closedError());
        for (;;) {
            auto line = c_.readLine();
            if (!line) {
                ioError_ = line.error();
                return stop(line.error());
            }
            auto [verb, arg] = splitCommand(*line);
            if (verb == "BDAT") {
                auto chunk = parseChunkHeader(arg);
                if (!chunk) {
                    c_.reply(501, EnhancedCode{5, 5, 4}, "Malformed BDAT command");
                    c_.ending_ = true;
                    return stop(net::closedError());
                }
                if (c_.o_.maxMessageBytes > 0 && chunk->size >= c_.o_.maxMessageBytes - total_) {
                    // Read past, so its bytes never pass as commands; the transaction ends.
                    if (Error e = c_.skip(chunk->size)) {
                        ioError_ = e;
                        return stop(e);
                    }
                    tooBig_ = true;
                    return stop(messageTooBig());
                }
                left_ = chunk->size;
                last_ = chunk->last;
                total_ += chunk->size;
                return true;
            }
            if (verb == "RSET" || verb == "QUIT" || verb == "HELO" || verb == "EHLO" || verb == "STARTTLS") {
                pending_ = *line;
                return stop(Error("the client gave up the message", ErrorKind::closed));
            }
            c_.handle(*line);
            if (c_.ending_) return stop(net::closedError());
        }
    }

    bool stop(const Error& e) {
        failure_ = e;
        return false;
    }

    Connection& c_;
    uint64_t left_;   // of the current chunk
    bool last_;       // the current chunk is the last one
    uint64_t total_;  // announced so far
    bool tooBig_ = false;
    Error failure_;   // once set, every read fails with it
    Error ioError_;
    std::string pending_;
};

Connection::Connection(const Options& options, std::shared_ptr<net::Conn> conn, std::shared_ptr<StopGate> gate)
    : o_(options), conn_(std::move(conn)), gate_(std::move(gate)), in_(conn_.get()) {
    // A connection that arrives already encrypted (implicit TLS) is not offered STARTTLS.
    encrypted_ = dynamic_cast<net::TlsConn*>(conn_.get()) != nullptr;
}

void Connection::log(const std::string& text) {
    if (o_.errorLog) o_.errorLog(text);
}

void Connection::run() {
    try {
        if (reply(220, std::nullopt, o_.domain + " ESMTP Service Ready")) serveCommands();
    } catch (const std::exception& e) {
        log("smtp: connection from " + conn_->remoteAddr().text() + " ended: " + e.what());
    } catch (...) {
        log("smtp: connection from " + conn_->remoteAddr().text() + " ended by an unknown exception");
    }
    try {
        dropSession();
    } catch (...) {
        log("smtp: a session's logout failed with an exception");
    }
    // A client that is still sending (a line over the limit, pipelined commands after a
    // final reply) must still get that reply: a short, bounded goodbye.
    net::closeGracefully(*conn_, closingWait, closingDrain);
}

void Connection::serveCommands() {
    while (!ending_) {
        auto line = readLine();
        if (!line) {
            readFailed(line.error());
            return;
        }
        if (o_.fixCommand) *line = o_.fixCommand(*conn_, *line);
        if (refused_) {
            afterRefusal(*line);
            return;
        }
        handle(*line);
        if (stopAfterReply_ && !ending_) {
            // The message that was coming in when the server began to stop has its answer;
            // nothing more is taken.
            reply(421, EnhancedCode{4, 3, 2}, "Service shutting down, try again later");
            ending_ = true;
        }
    }
}

bool Connection::beginMessage() {
    if (!gate_ || gate_->beginMessage()) return true;
    reply(421, EnhancedCode{4, 3, 2}, "Service shutting down, try again later");
    ending_ = true;
    return false;
}

Result<std::string> Connection::readLine() {
    auto limit = refused_ ? o_.refusedGrace : o_.readTimeout;
    if (limit.count() > 0) conn_->setReadDeadline(net::after(limit));
    return in_.readLine(o_.maxLineLength);
}

void Connection::afterRefusal(const std::string& line) {
    ending_ = true;
    if (toUpper(line.substr(0, line.find_first_of(" \t"))) == "QUIT") {
        reply(221, EnhancedCode{2, 0, 0}, "Bye");
    } else {
        replyError(*refused_);
    }
}

void Connection::readFailed(const Error& e) {
    ending_ = true;
    if (e.is(ErrorKind::tooBig)) {
        reply(500, EnhancedCode{5, 4, 0}, "Too long line, closing connection");
    } else if (e.is(ErrorKind::timeout)) {
        reply(421, EnhancedCode{4, 4, 2}, "Idle timeout, bye bye");
    } else if (!e.is(ErrorKind::closed)) {
        log("smtp: reading from " + conn_->remoteAddr().text() + ": " + e.text());
    }
}

bool Connection::reply(int code, std::optional<EnhancedCode> enhanced, const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    for (;;) {
        size_t nl = text.find('\n', start);
        lines.push_back(text.substr(start, nl == std::string::npos ? std::string::npos : nl - start));
        if (nl == std::string::npos) break;
        start = nl + 1;
    }
    for (size_t i = 0; i < lines.size(); ++i) {
        bool last = i + 1 == lines.size();
        std::string out = std::to_string(code) + (last ? " " : "-");
        if (last && enhanced) out += format("%d.%d.%d ", (*enhanced)[0], (*enhanced)[1], (*enhanced)[2]);
        // A bare CR (from a client's own words echoed back, as in "Hello <name>") would end
        // the line early for some clients: it goes out as a space.
        std::replace(lines[i].begin(), lines[i].end(), '\r', ' ');
        out += lines[i];
        out += "\r\n";
        // One write per line: a layer beneath may look at each reply line on its own.
        if (o_.writeTimeout.count() > 0) conn_->setWriteDeadline(net::after(o_.writeTimeout));
        auto r = conn_->write(out);
        if (!r) {
            ending_ = true;
            if (!r.error().is(ErrorKind::closed)) {
                log("smtp: writing to " + conn_->remoteAddr().text() + ": " + r.error().text());
            }
            return false;
        }
    }
    return true;
}

bool Connection::replyError(const SMTPError& e) {
    return reply(e.code, e.enhanced ? e.enhanced : defaultEnhanced(e.code), e.text);
}

void Connection::protocolError(int code, EnhancedCode enhanced, const std::string& text) {
    if (!reply(code, enhanced, text)) return;
    if (++errors_ > 3) {
        reply(500, EnhancedCode{5, 5, 1}, "Too many errors. Quiting now");
        ending_ = true;
    }
}

bool Connection::needSession() {
    if (session_) return true;
    reply(502, EnhancedCode{5, 5, 1}, "Please introduce yourself first.");
    return false;
}

void Connection::endTransaction() {
    if (gate_ && gate_->endMessage()) stopAfterReply_ = true;
    if (session_) session_->reset();
    mailGiven_ = false;
    recipients_ = 0;
    chunking_ = false;
}

void Connection::dropSession() {
    if (gate_ && gate_->endMessage()) stopAfterReply_ = true;
    if (session_) {
        session_->logout();
        session_.reset();
    }
    authenticated_ = false;
    mailGiven_ = false;
    recipients_ = 0;
    chunking_ = false;
}

void Connection::handle(const std::string& line) {
    if (line.empty()) {
        protocolError(500, EnhancedCode{5, 5, 2}, "Error: bad syntax");
        return;
    }
    size_t sp = line.find_first_of(" \t");
    std::string verb = line.substr(0, sp);
    std::string arg = sp == std::string::npos ? "" : trimSpace(std::string_view(line).substr(sp + 1));
    for (char c : verb) {
        if (!isAsciiLetter(c)) {
            protocolError(501, EnhancedCode{5, 5, 2}, "Bad command");
            return;
        }
    }
    if (verb.empty()) {
        protocolError(501, EnhancedCode{5, 5, 2}, "Bad command");
        return;
    }
    const std::string cmd = toUpper(verb);

    if (cmd == "HELO" || cmd == "EHLO") {
        greet(cmd, arg);
    } else if (cmd == "MAIL") {
        mail(arg);
    } else if (cmd == "RCPT") {
        rcpt(arg);
    } else if (cmd == "DATA") {
        data(arg);
    } else if (cmd == "BDAT") {
        bdat(arg);
    } else if (cmd == "RSET") {
        rset();
    } else if (cmd == "NOOP") {
        reply(250, EnhancedCode{2, 0, 0}, "I have successfully done nothing");
    } else if (cmd == "QUIT") {
        reply(221, EnhancedCode{2, 0, 0}, "Bye");
        ending_ = true;
    } else if (cmd == "VRFY") {
        reply(252, EnhancedCode{2, 5, 0}, "Cannot VRFY user, but will accept message");
    } else if (cmd == "STARTTLS") {
        startTLS();
    } else if (cmd == "AUTH") {
        auth(arg);
    } else if (cmd == "HELP" || cmd == "EXPN" || cmd == "TURN" || cmd == "SAML" || cmd == "SEND" || cmd == "SOML") {
        reply(502, EnhancedCode{5, 5, 1}, cmd + " command not implemented");
    } else if (cmd == "LHLO") {
        reply(500, EnhancedCode{5, 5, 1}, "This is not a LMTP server");
    } else {
        protocolError(500, EnhancedCode{5, 5, 2}, "Syntax errors, " + cmd + " command unrecognized");
    }
}

void Connection::greet(const std::string& verb, const std::string& arg) {
    std::string name = arg.substr(0, arg.find_first_of(" \t"));
    if (name.empty()) {
        reply(501, EnhancedCode{5, 5, 2}, "Domain/address argument required for " + verb);
        return;
    }
    // A new greeting starts a new session; the old one ends here, also when the new one
    // is refused.
    dropSession();
    auto s = o_.backend ? o_.backend->newSession(ConnectionInfo{*conn_, name, encrypted_})
                        : refuse(421, EnhancedCode{4, 3, 0}, "No mail service available");
    if (!s) {
        if (o_.refusedGrace.count() > 0) refused_ = s.error();
        replyError(s.error());
        return;
    }
    session_ = std::move(*s);

    if (verb == "HELO") {
        reply(250, EnhancedCode{2, 0, 0}, "Hello " + name);
        return;
    }
    std::vector<std::string> lines = {"Hello " + arg, "PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING"};
    if (o_.tls && !encrypted_) lines.push_back("STARTTLS");
    if (encrypted_ || o_.allowInsecureAuth) {
        auto mechanisms = session_->authMechanisms();
        if (!mechanisms.empty()) lines.push_back("AUTH " + join(mechanisms, " "));
    }
    if (o_.maxMessageBytes > 0) lines.push_back("SIZE " + std::to_string(o_.maxMessageBytes));
    if (o_.maxRecipients > 0) lines.push_back("LIMITS RCPTMAX=" + std::to_string(o_.maxRecipients));
    reply(250, std::nullopt, join(lines, "\n"));
}

void Connection::mail(const std::string& arg) {
    if (!needSession()) return;
    if (mailGiven_) {
        reply(503, EnhancedCode{5, 5, 1}, "Nested MAIL command");
        return;
    }
    auto p = parsePathArg(arg, "FROM:");
    if (!p) {
        reply(501, EnhancedCode{5, 5, 2}, "Was expecting MAIL arg syntax of FROM:<address>");
        return;
    }
    MailOptions options;
    for (const auto& param : p->params) {
        size_t eq = param.find('=');
        std::string key = toUpper(param.substr(0, eq));
        std::string value = eq == std::string::npos ? "" : param.substr(eq + 1);
        if (key == "SIZE") {
            auto size = parseNumber(value);
            if (!size) {
                reply(501, EnhancedCode{5, 5, 4}, "Unable to parse SIZE as an integer");
                return;
            }
            if (o_.maxMessageBytes > 0 && *size > o_.maxMessageBytes) {
                reply(552, EnhancedCode{5, 3, 4}, "Max message size exceeded");
                return;
            }
            options.size = *size;
        } else if (key == "BODY") {
            std::string body = toUpper(value);
            if (body != "7BIT" && body != "8BITMIME") {
                reply(501, EnhancedCode{5, 5, 4}, "Unsupported BODY value");
                return;
            }
            options.body = body;
        } else if (key == "AUTH") {
            options.auth = value;
        } else {
            reply(555, EnhancedCode{5, 5, 4}, "Unsupported MAIL FROM parameter " + key);
            return;
        }
    }
    auto st = session_->mail(p->path, options);
    if (!st) {
        replyError(st.error());
        return;
    }
    mailGiven_ = true;
    reply(250, EnhancedCode{2, 0, 0}, "Roger, accepting mail from <" + p->path + ">");
}

void Connection::rcpt(const std::string& arg) {
    if (!needSession()) return;
    if (!mailGiven_) {
        reply(502, EnhancedCode{5, 5, 1}, "Missing MAIL FROM command.");
        return;
    }
    if (chunking_) {
        reply(503, EnhancedCode{5, 5, 1}, "RCPT is not allowed once BDAT chunks have come");
        return;
    }
    auto p = parsePathArg(arg, "TO:");
    if (!p || p->path.empty()) {
        reply(501, EnhancedCode{5, 5, 2}, "Was expecting RCPT arg syntax of TO:<address>");
        return;
    }
    if (!p->params.empty()) {
        std::string param = p->params.front();
        reply(555, EnhancedCode{5, 5, 4}, "Unsupported RCPT TO parameter " + toUpper(param.substr(0, param.find('='))));
        return;
    }
    if (o_.maxRecipients > 0 && recipients_ >= o_.maxRecipients) {
        reply(452, EnhancedCode{4, 5, 3}, "Maximum limit of " + std::to_string(o_.maxRecipients) + " recipients reached");
        return;
    }
    auto st = session_->rcpt(p->path, RcptOptions{});
    if (!st) {
        replyError(st.error());
        return;
    }
    ++recipients_;
    reply(250, EnhancedCode{2, 0, 0}, "I'll make sure <" + p->path + "> gets this");
}

void Connection::data(const std::string& arg) {
    if (!needSession()) return;
    if (!arg.empty()) {
        reply(501, EnhancedCode{5, 5, 4}, "DATA takes no arguments");
        return;
    }
    if (chunking_) {
        reply(503, EnhancedCode{5, 5, 1}, "DATA is not allowed once BDAT chunks have come");
        return;
    }
    if (recipients_ == 0) {
        reply(502, EnhancedCode{5, 5, 1}, "Missing RCPT TO command.");
        return;
    }
    if (!beginMessage()) return;
    if (!reply(354, std::nullopt, "Go ahead. End your data with <CR><LF>.<CR><LF>")) return;

    DotReader reader(in_, o_.maxMessageBytes);
    Status st;
    {
        MessageClock clock(in_, o_);
        st = session_->data(reader);
        // Whatever the session left unread goes, so the next command is read in step.
        if (reader.ioError().empty()) reader.drain();
    }
    if (!reader.ioError().empty()) {
        readFailed(reader.ioError());
        return;
    }
    endTransaction();
    if (reader.tooBig()) {
        reply(552, EnhancedCode{5, 3, 4}, "Maximum message size exceeded");
    } else if (!st) {
        replyError(st.error());
    } else {
        reply(250, EnhancedCode{2, 0, 0}, "OK: queued");
    }
}

void Connection::bdat(const std::string& arg) {
    // The first chunk of a transaction; the ones after it are read by Chunks.
    auto chunk = parseChunkHeader(arg);
    if (!chunk) {
        // Without a size there is no telling the chunk from the next command: stop here.
        reply(501, EnhancedCode{5, 5, 4}, "Malformed BDAT command");
        ending_ = true;
        return;
    }

    // A refused chunk is still read and dropped, so its bytes never pass as commands.
    std::optional<SMTPError> refusal;
    bool tooBig = false;
    if (!session_) {
        refusal = SMTPError{502, EnhancedCode{5, 5, 1}, "Please introduce yourself first."};
    } else if (!mailGiven_) {
        refusal = SMTPError{502, EnhancedCode{5, 5, 1}, "Missing MAIL FROM command."};
    } else if (recipients_ == 0) {
        refusal = SMTPError{502, EnhancedCode{5, 5, 1}, "Missing RCPT TO command."};
    } else if (o_.maxMessageBytes > 0 && chunk->size >= o_.maxMessageBytes) {
        refusal = SMTPError{552, EnhancedCode{5, 3, 4}, "Maximum message size exceeded"};
        tooBig = true;
    }
    if (refusal) {
        if (Error e = skip(chunk->size)) {
            readFailed(e);
            return;
        }
        if (tooBig) endTransaction();
        replyError(*refusal);
        return;
    }
    if (!beginMessage()) return;

    chunking_ = true;
    Chunks reader(*this, *chunk);
    Status st;
    {
        MessageClock clock(in_, o_);
        st = session_->data(reader);
        reader.drain();
    }
    if (!reader.ioError().empty()) {
        readFailed(reader.ioError());
        return;
    }
    if (ending_) return;
    endTransaction();
    if (!reader.pending().empty()) {
        handle(reader.pending());
    } else if (reader.tooBig()) {
        reply(552, EnhancedCode{5, 3, 4}, "Maximum message size exceeded");
    } else if (!st) {
        replyError(st.error());
    } else {
        reply(250, EnhancedCode{2, 0, 0}, "OK: queued");
    }
}

Error Connection::skip(uint64_t n) {
    char buf[16 * 1024];
    while (n > 0) {
        auto r = in_.read(buf, static_cast<size_t>(std::min<uint64_t>(n, sizeof buf)));
        if (!r) return r.error();
        n -= *r;
    }
    return {};
}

void Connection::rset() {
    endTransaction();
    reply(250, EnhancedCode{2, 0, 0}, "Session reset");
}

void Connection::startTLS() {
    if (!needSession()) return;
    if (encrypted_) {
        reply(502, EnhancedCode{5, 5, 1}, "Already running in TLS");
        return;
    }
    if (!o_.tls) {
        reply(502, EnhancedCode{5, 5, 1}, "TLS not supported");
        return;
    }
    if (!reply(220, EnhancedCode{2, 0, 0}, "Ready to start TLS")) return;

    std::shared_ptr<net::TlsConn> tls = net::tlsServer(conn_, o_.tls.get());
    if (o_.readTimeout.count() > 0) tls->setDeadline(net::after(o_.readTimeout));
    if (Error e = tls->handshake()) {
        log("smtp: TLS handshake with " + conn_->remoteAddr().text() + " failed: " + e.text());
        ending_ = true;
        return;
    }
    tls->setDeadline(std::nullopt);
    conn_ = tls;
    in_.switchTo(conn_.get());
    encrypted_ = true;
    // The client starts over with EHLO on the protected channel.
    dropSession();
}

void Connection::auth(const std::string& arg) {
    if (!needSession()) return;
    if (!encrypted_ && !o_.allowInsecureAuth) {
        reply(523, EnhancedCode{5, 7, 10}, "TLS is required");
        return;
    }
    if (authenticated_) {
        reply(503, EnhancedCode{5, 5, 1}, "Already authenticated");
        return;
    }
    if (mailGiven_) {
        reply(503, EnhancedCode{5, 5, 1}, "AUTH is not allowed during a mail transaction");
        return;
    }
    auto w = words(arg);
    if (w.empty() || w.size() > 2) {
        reply(501, EnhancedCode{5, 5, 4}, "Malformed AUTH command");
        return;
    }
    auto server = session_->auth(toUpper(w[0]));
    if (!server) {
        replyError(server.error());
        return;
    }
    std::optional<std::string> response;
    if (w.size() == 2) {
        if (w[1] == "=") {
            response = std::string();  // an empty initial response
        } else {
            response = decodeBase64Exact(w[1]);
            if (!response) {
                reply(501, EnhancedCode{5, 5, 2}, "Invalid base64 data");
                return;
            }
        }
    }
    for (;;) {
        sasl::Step step = (*server)->next(response);
        if (!step.error.empty()) {
            reply(535, EnhancedCode{5, 7, 8}, "Authentication failed: " + step.error.text());
            return;
        }
        if (step.done) {
            authenticated_ = true;
            reply(235, EnhancedCode{2, 0, 0}, "Authentication succeeded");
            return;
        }
        if (!reply(334, std::nullopt, encodeBase64(step.challenge))) return;
        auto line = readLine();
        if (!line) {
            readFailed(line.error());
            return;
        }
        if (*line == "*") {
            reply(501, EnhancedCode{5, 0, 0}, "Negotiation cancelled");
            return;
        }
        response = decodeBase64Exact(trimSpace(*line));
        if (!response) {
            reply(501, EnhancedCode{5, 5, 2}, "Invalid base64 data");
            return;
        }
    }
}

}  // namespace ferrovane::smtp
