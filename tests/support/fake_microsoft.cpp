#include "support/fake_microsoft.h"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <sstream>
#include <stdexcept>

#include "common/time.h"
#include "graph/x509.h"
#include "support/exclusive_port.h"

namespace ferrovane::testing {

namespace {

using Json = nlohmann::json;

// Both outer slashes belong to the infix, so the tenant before it and the endpoint after it come
// out without slashes.
const std::string authInfix = "/oauth2/v2.0/";

// "/{tenant}/oauth2/v2.0/{endpoint}": the tenant and the endpoint, or two empty texts.
std::pair<std::string, std::string> identityPath(const std::string& path) {
    // For "/contoso/oauth2/v2.0/token" the infix stands at 8, the tenant is the 7 characters from
    // 1, and the endpoint is "token". An infix below 2 means that no tenant stands between the
    // first slash and it.
    size_t infix = path.find(authInfix);
    if (path.size() < 2 || path[0] != '/' || infix == std::string::npos || infix < 2) return {};
    std::string tenant = path.substr(1, infix - 1);
    std::string endpoint = path.substr(infix + authInfix.size());
    // A further slash on either side means a deeper path than the two-part form, so serve must not
    // take it for an identity route.
    if (tenant.find('/') != std::string::npos || endpoint.find('/') != std::string::npos) return {};
    return {tenant, endpoint};
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// bytes above 127 are where char is signed.
std::string lower(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

// The trace lines Microsoft puts after the first line of every description.
const std::string trace =
    "\r\nTrace ID: 0000aaaa-11bb-cccc-dd33-eeeeee333333\r\nCorrelation ID: aaaa0000-bb11-2222-33cc-444444dddddd"
    "\r\nTimestamp: 2026-12-30 10:00:00Z";
// Serves both as the prefix that marks a scope as a Graph permission and as the start of the
// scopes built here, such as the ".default" one that appTokenReply demands.
const std::string graphScope = "https://graph.microsoft.com/";

// Strict standard base64 (line breaks allowed between groups); false for anything else.
bool decodeBase64(const std::string& text, std::string& out) {
    // Line breaks are dropped first, so the length check below counts base64 characters alone and
    // a MIME body wrapped into lines passes.
    std::string compact;
    compact.reserve(text.size());
    for (char c : text) {
        if (c == '\r' || c == '\n') continue;
        // Checked here because OpenSSL's decoder is more lenient: it skips white space and takes
        // '-' for the end of the input.
        bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '/' || c == '=';
        if (!ok) return false;
        compact += c;
    }
    // Base64 comes in groups of four. An empty text passes and decodes to nothing with true, which
    // is why sendMail tests for an empty body itself.
    if (compact.size() % 4 != 0) return false;
    // Four characters give at most three bytes, so 8 characters need 9; three more are spare. The
    // resize at the end cuts the buffer to what was really written: "TWE=" leaves 2 bytes.
    out.assign(compact.size() / 4 * 3 + 3, '\0');
    EVP_ENCODE_CTX* ctx = EVP_ENCODE_CTX_new();
    EVP_DecodeInit(ctx);
    int n = 0, tail = 0;
    // The decoder returns 1 or 0 on success, 0 meaning that it has seen the end of the data, and
    // -1 on bad input. Testing for 1 would refuse good padded text.
    int rc = EVP_DecodeUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &n,
                              reinterpret_cast<const unsigned char*>(compact.data()), static_cast<int>(compact.size()));
    if (rc >= 0) rc = EVP_DecodeFinal(ctx, reinterpret_cast<unsigned char*>(out.data()) + n, &tail);
    EVP_ENCODE_CTX_free(ctx);
    if (rc < 0) return false;
    out.resize(static_cast<size_t>(n + tail));
    return true;
}

// The PKCE S256 challenge of a verifier: SHA-256, base64url without padding.
std::string s256(const std::string& verifier) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(verifier.data(), verifier.size(), digest, &len, EVP_sha256(), nullptr);
    // EVP_EncodeBlock also writes a closing zero byte, hence the extra 1: 32 digest bytes need 44
    // characters and so a buffer of 45. Without the one '=' the challenge has 43 characters, the
    // length identity demands of code_challenge.
    std::string out(4 * ((len + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), digest, static_cast<int>(len));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Splits at '&' and '=' before decoding, so that an encoded "%26" or "%3D" inside a value stays
// part of it. When a key is repeated the last value wins. Serves form bodies and the query of the
// authorize request alike.
std::map<std::string, std::string> parseForm(const std::string& body) {
    std::map<std::string, std::string> form;
    std::istringstream in(body);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        // Empty pieces, as in "a=1&&b=2", are skipped rather than stored under an empty key.
        if (pair.empty()) continue;
        auto eq = pair.find('=');
        // Without an '=', find gives npos and substr takes the whole piece as the key, whose value
        // is then empty.
        std::string key = pair.substr(0, eq);
        std::string value = eq == std::string::npos ? "" : pair.substr(eq + 1);
        // The second argument turns '+' into a space, as form encoding has it; a scope list sent
        // as "a+b" becomes two scopes.
        form[httplib::detail::decode_url(key, true)] = httplib::detail::decode_url(value, true);
    }
    return form;
}

// The Graph permissions in a scope request, as Microsoft echoes them in a token reply.
std::string grantedFrom(const std::string& asked) {
    // Scopes are separated by white space. Those without the Graph prefix, such as offline_access,
    // are left out of the answer, so the granted text can be shorter than the one asked for.
    std::istringstream in(asked);
    std::string item, out;
    while (in >> item) {
        if (item.rfind(graphScope, 0) != 0) continue;
        if (!out.empty()) out += ' ';
        out += item;
    }
    // With no Graph scope asked for, as in a refresh that sends no scope, the reply grants
    // Mail.Send and User.Read.
    return out.empty() ? graphScope + "Mail.Send " + graphScope + "User.Read" : out;
}

// Returns the token of the Authorization header, or an empty text when the header is missing or
// doesn't start with exactly "Bearer " (7 characters). graphRoute treats both as a missing token.
std::string bearer(const MsRequest& request) {
    std::string auth = request.header("Authorization");
    if (auth.rfind("Bearer ", 0) != 0) return "";
    return auth.substr(7);
}

// The addresses of every From field of a MIME header, lower-cased: the part in angle
// brackets, or the whole unfolded value.
std::vector<std::string> fromAddresses(const std::string& mime) {
    std::vector<std::string> out;
    // The header ends at the first blank line; without one find gives npos and the whole text
    // counts as header. The added line break makes sure the last line ends in one too, so the
    // search for eol in the loop below can't fail.
    std::string header = mime.substr(0, mime.find("\r\n\r\n")) + "\r\n";
    std::vector<std::string> fields;
    size_t at = 0;
    while (at < header.size()) {
        size_t eol = header.find("\r\n", at);
        std::string line = header.substr(at, eol - at);
        // A line that starts with a space or tab continues the field before it, so it is joined to
        // that field. At the very start there is no field to join, and the line becomes one of its
        // own.
        if (!line.empty() && (line[0] == ' ' || line[0] == '\t') && !fields.empty()) {
            fields.back() += line;
        } else {
            fields.push_back(line);
        }
        at = eol + 2;
    }
    for (const std::string& field : fields) {
        // Field names ignore case, so "FROM:" and "from:" count too. The colon belongs to the
        // comparison, which keeps out longer names that merely begin with "From".
        if (lower(field.substr(0, 5)) != "from:") continue;
        std::string value = field.substr(5);
        // Searching from the end passes over a '<' inside the display name: "Name <A@B>" gives
        // "A@B". Without a proper pair the whole value is kept.
        size_t open = value.rfind('<'), close = value.rfind('>');
        if (open != std::string::npos && close != std::string::npos && close > open) {
            value = value.substr(open + 1, close - open - 1);
        }
        size_t first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
        // A blank From still adds an empty entry, so that it counts when otherMailboxRefusal asks
        // for exactly one address.
        out.push_back(first == std::string::npos ? "" : lower(value.substr(first, last - first + 1)));
    }
    return out;
}

// Only the start of Content-Type is compared, so "application/json; charset=utf-8" passes. The
// parser is told not to throw; bad JSON, and JSON that isn't an object, give false.
bool isJSON(const MsRequest& request, Json& parsed) {
    if (request.header("Content-Type").rfind("application/json", 0) != 0) return false;
    parsed = Json::parse(request.body, nullptr, false);
    return !parsed.is_discarded() && parsed.is_object();
}

// A key that is missing, null or not a string reads as empty, so callers can test for a missing
// and an empty value in one step.
std::string text(const Json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

// Unpadded base64url of raw bytes. The buffer has one place more than the text because
// EVP_EncodeBlock ends it with a zero byte: a single byte gives 4 characters, of which 2 are '='
// and are stripped.
std::string base64urlOf(const std::string& bytes) {
    std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    out.resize(static_cast<size_t>(n));
    while (!out.empty() && out.back() == '=') out.pop_back();
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

// Unpadded base64url, strictly; false for anything else.
bool decodeBase64url(const std::string& text, std::string& out) {
    std::string standard;
    for (char c : text) {
        // These three belong to standard base64 and not to the unpadded URL form. Letting them
        // through would accept texts that the translation below would make valid.
        if (c == '+' || c == '/' || c == '=') return false;
        standard += c == '-' ? '+' : c == '_' ? '/' : c;
    }
    // A last group of one character carries 6 bits, too few for a byte, so no encoder makes such a
    // length. Otherwise the padding is put back: "TWE" becomes "TWE=" and decodes to "Ma".
    if (standard.size() % 4 == 1) return false;
    while (standard.size() % 4 != 0) standard += '=';
    return decodeBase64(standard, out);
}

// Returns the hash as raw bytes, not as text; callers encode it themselves. The length comes from
// OpenSSL, so the same code fits any digest it is given.
std::string digest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), len);
}

std::string hexOf(const std::string& bytes) {
    std::string out;
    char buf[3];
    // Read as unsigned char so that a byte such as FF is printed as two digits and not
    // sign-extended into more than the buffer of 3 can hold. The bytes 0A FF give "0AFF".
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02X", c);
        out += buf;
    }
    return out;
}

// Lets unique_ptr release a certificate with X509_free, which OpenSSL requires in place of delete.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Certificate = std::unique_ptr<X509, X509Free>;

// d2i_X509 moves the pointer it is given past the data it has read, so it gets a local copy. Bytes
// that are not a certificate give a null result, which appTokenReply then refuses like a key that
// isn't registered.
Certificate parseCertificate(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return Certificate(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

int64_t unixOf(const ASN1_TIME* t) { return graph::timeOf(t).unixSeconds(); }

// "02/07/2021 17:00:39", as Microsoft writes a key's dates in its refusals.
std::string keyDate(int64_t unixSeconds) {
    CivilTime c = Time::fromUnix(unixSeconds).civil();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%02d/%02d/%04lld %02d:%02d:%02d", c.month, c.day, static_cast<long long>(c.year),
                  c.hour, c.minute, c.second);
    return buf;
}

// "2024-05-01T10:40:00.0000000Z", as Microsoft writes times in AADSTS700024.
std::string assertionTime(int64_t unixSeconds) {
    CivilTime c = Time::fromUnix(unixSeconds).civil();
    char buf[48];
    std::snprintf(buf, sizeof buf, "%04lld-%02d-%02dT%02d:%02d:%02d.0000000Z", static_cast<long long>(c.year), c.month,
                  c.day, c.hour, c.minute, c.second);
    return buf;
}

// A JOSE PS256 signature: RSASSA-PSS, SHA-256, MGF1 with SHA-256, a salt of exactly 32 bytes.
bool verifyPS256(X509* cert, const std::string& signed_, const std::string& signature) {
    // The key is borrowed from the certificate and must not be freed here; the certificate has to
    // outlive the check.
    EVP_PKEY* key = X509_get0_pubkey(cert);
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    // EVP_DigestVerifyInit sets this to a context that belongs to ctx, so freeing ctx below
    // releases both.
    EVP_PKEY_CTX* settings = nullptr;
    // The steps depend on one another: the PSS settings can be made only after the init call and
    // must be in place before the verification. The chain stops at the first failure, so a null
    // key, a key that isn't RSA and a wrong signature all end as false.
    bool ok = key != nullptr && ctx != nullptr &&
              EVP_DigestVerifyInit(ctx, &settings, EVP_sha256(), nullptr, key) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(settings, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, 32) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(signed_.data()), signed_.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

const std::string certificateDocs = "Review the documentation at https://learn.microsoft.com/entra/identity-platform/"
                                    "certificate-credentials .";

// Which application permission a Graph request needs of an app-only token.
std::string roleFor(MsRoute route) {
    // Sending needs Mail.Send, while making, filling or deleting a draft needs Mail.ReadWrite. An
    // app that sends a large message through a draft therefore needs both.
    switch (route) {
        case MsRoute::sendMail:
        case MsRoute::sendDraft: return "Mail.Send";
        case MsRoute::createDraft:
        case MsRoute::attachment:
        case MsRoute::uploadSession:
        case MsRoute::deleteDraft: return "Mail.ReadWrite";
        default: return "User.Read.All";
    }
}

}  // namespace

// The switch has no default, so a compiler can warn when a route is added without a name. The "?"
// is reached only by a value outside the enumeration.
const char* routeName(MsRoute route) {
    switch (route) {
        case MsRoute::devicecode: return "devicecode";
        case MsRoute::token: return "token";
        case MsRoute::me: return "me";
        case MsRoute::sendMail: return "sendMail";
        case MsRoute::createDraft: return "createDraft";
        case MsRoute::attachment: return "attachment";
        case MsRoute::uploadSession: return "uploadSession";
        case MsRoute::upload: return "upload";
        case MsRoute::sendDraft: return "sendDraft";
        case MsRoute::deleteDraft: return "deleteDraft";
        case MsRoute::authorize: return "authorize";
        case MsRoute::other: return "other";
    }
    return "?";
}

// Leaves the content type at MsReply's own default. dump throws on strings that are not valid
// UTF-8, so replies must be built from UTF-8 text.
MsReply MsReply::json(int status, const nlohmann::json& body, std::chrono::milliseconds delay) {
    MsReply r;
    r.status = status;
    r.body = body.dump();
    r.delay = delay;
    return r;
}

// With both body and contentType empty, serve sets no content at all; the 202 and 204 replies of
// the Graph routes are made that way.
MsReply MsReply::text(int status, const std::string& body, const std::string& contentType) {
    MsReply r;
    r.status = status;
    r.body = body;
    r.contentType = contentType;
    return r;
}

// error_codes stays empty and the time is fixed, so the AADSTS number of a refusal stands only in
// the description, where a client has to look for it.
MsReply MsReply::oauthError(const std::string& error, const std::string& description, int status) {
    Json body = {{"error", error}, {"error_description", description}, {"error_codes", Json::array()},
                 {"timestamp", "2024-05-01 10:00:00Z"}};
    return json(status, body);
}

// Builds {"error": {"code": ..., "message": ...}}, the nested form of Graph's errors. oauthError
// differs: there "error" is a plain string.
MsReply MsReply::graphError(int status, const std::string& code, const std::string& message) {
    return json(status, {{"error", {{"code", code}, {"message", message}}}});
}

MsReply MsReply::redirect(const std::string& location) {
    MsReply r;
    r.status = 302;
    // Emptied along with the body, so that serve sends just the status and the Location header.
    r.contentType = "";
    r.headers = {{"Location", location}};
    return r;
}

// Makes the redirect that ends a browser sign-in. A handler can also call it with parameters of
// its own, such as an error, to play a sign-in that fails.
MsReply FakeMicrosoft::redirectBack(const MsRequest& authorize,
                                    std::vector<std::pair<std::string, std::string>> params) {
    auto field = [&](const char* key) {
        auto it = authorize.form.find(key);
        return it == authorize.form.end() ? std::string() : it->second;
    };
    // The request's state is added unless the caller gave one, so a test can return a wrong state
    // on purpose. A request without a state gets none back.
    bool hasState = std::any_of(params.begin(), params.end(), [](const auto& p) { return p.first == "state"; });
    if (!hasState && !field("state").empty()) params.emplace_back("state", field("state"));
    std::string location = field("redirect_uri");
    // The first parameter follows '?', the others '&': code x and state s give "?code=x&state=s"
    // after the redirect_uri. This takes the redirect_uri to have no query of its own.
    char sep = '?';
    for (const auto& [key, value] : params) {
        location += sep + httplib::detail::encode_query_param(key) + "=" + httplib::detail::encode_query_param(value);
        sep = '&';
    }
    return MsReply::redirect(location);
}

MsReply MsReply::tokens(const std::string& accessToken, const std::string& refreshToken, int64_t expiresIn,
                        const std::string& scope) {
    Json body = {{"token_type", "Bearer"}, {"access_token", accessToken}, {"expires_in", expiresIn},
                 {"ext_expires_in", expiresIn}};
    // An empty refresh token or scope leaves its key out of the JSON altogether, so a test can
    // play a reply that lacks it.
    if (!refreshToken.empty()) body["refresh_token"] = refreshToken;
    if (!scope.empty()) body["scope"] = scope;
    return json(200, body);
}

namespace {
// HTTP header names ignore case. The sizes are compared first because this form of std::equal
// reads as many characters of b as a has.
bool sameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}
}  // namespace

// Gives the value of the first match. A missing header and an empty one both read as empty;
// hasHeader tells them apart.
std::string MsRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return value;
    }
    return "";
}

bool MsRequest::hasHeader(const std::string& name) const {
    for (const auto& [key, value] : headers) {
        if (sameName(key, name)) return true;
    }
    return false;
}

namespace {

// Without TLS settings the server speaks plain HTTP. SSLServer derives from Server, so the rest of
// the class treats both alike.
std::unique_ptr<httplib::Server> makeServer(const std::optional<MsTls>& tls) {
    if (!tls) return std::make_unique<httplib::Server>();
    auto server = std::make_unique<httplib::SSLServer>(tls->certFile.c_str(), tls->keyFile.c_str());
    // A bad certificate or key shows in is_valid, and is thrown at once rather than appearing
    // later as failed handshakes. A maxVersion of 0 leaves the library's highest protocol version;
    // another value caps it, so that a test can offer an old one.
    if (!server->is_valid() ||
        (tls->maxVersion != 0 && SSL_CTX_set_max_proto_version(server->ssl_context(), tls->maxVersion) != 1)) {
        throw std::runtime_error("the fake Microsoft couldn't use the certificate " + tls->certFile);
    }
    return server;
}

}  // namespace

FakeMicrosoft::FakeMicrosoft(int port, const std::optional<MsTls>& tls) : server_(makeServer(tls)), tls_(tls.has_value()) {
    auto bind = [this](const std::string& method) {
        // The request and response travel as untyped pointers, which serve casts back to exactly
        // these two httplib types; the two places must be changed together.
        return [this, method](const httplib::Request& req, httplib::Response& res) { serve(method, &req, &res); };
    };
    // One pattern takes every path of these five methods. The routing is done in serve, so a
    // request to an unknown path is recorded too and gets an answer that names the path.
    server_->Get(".*", bind("GET"));
    server_->Post(".*", bind("POST"));
    server_->Put(".*", bind("PUT"));
    server_->Patch(".*", bind("PATCH"));
    server_->Delete(".*", bind("DELETE"));
    server_->set_keep_alive_max_count(100);
    // A request body that comes slowly (an office line shared by four uploads) is read to its
    // end, as Microsoft's front door does: the library's 5 s between reads would answer 400.
    server_->set_read_timeout(60, 0);
    // Has to be set before the port is bound, as httplib applies the options when it creates the
    // socket.
    server_->set_socket_options(exclusivePort);

    // Port 0 lets the system pick a free port, which keeps test programs that run at the same time
    // apart. The port chosen is kept for base.
    if (port == 0) {
        port_ = server_->bind_to_any_port("127.0.0.1");
        if (port_ <= 0) throw std::runtime_error("the fake Microsoft couldn't listen on 127.0.0.1");
    } else {
        if (!server_->bind_to_port("127.0.0.1", port))
            throw std::runtime_error("the fake Microsoft couldn't listen on 127.0.0.1:" + std::to_string(port));
        port_ = port;
    }
    // Enough threads for the sender's parallel sends with their kept-alive connections, the
    // identity platform and a test's own requests at once. The pool is made here rather than
    // once the server listens on its own thread, so that its threads run before this returns:
    // a test that counts the process's threads counts them before it starts anything.
    auto* pool = new httplib::ThreadPool(16);
    // The same pool is handed out on each call and httplib deletes it when listening ends, so this
    // server can listen only once in its life.
    server_->new_task_queue = [pool] { return pool; };  // the server owns it while it listens
    // The port was bound above on the caller's thread, so a bind failure reaches the caller as an
    // exception. Only the accept loop runs on the new thread.
    thread_ = std::thread([this] { server_->listen_after_bind(); });
    // Waits until the accept loop runs, because httplib's stop acts on a running server: an object
    // destroyed before that point could wait in join for a loop nobody stopped. After 10 s the
    // constructor goes on regardless.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!server_->is_running() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeMicrosoft::~FakeMicrosoft() {
    {
        // Set under the lock so that a reply waiting out its delay in serve can't miss the change
        // between testing stopping_ and going to sleep. Without this step and the notify, join
        // would last until the longest delay had run out.
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    changed_.notify_all();
    server_->stop();
    if (thread_.joinable()) thread_.join();
}

std::string FakeMicrosoft::base() const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_);
}

// Sets the lasting reply of a route and drops its handler. Replies already queued stay and are
// used first.
void FakeMicrosoft::reply(MsRoute route, MsReply reply) {
    std::lock_guard lock(mu_);
    scripts_[route].fixed = std::make_unique<MsReply>(std::move(reply));
    scripts_[route].handler = nullptr;
}

// Queued replies are used up one per request, in the order given, before a handler or a lasting
// reply gets its turn.
void FakeMicrosoft::replyOnce(MsRoute route, MsReply reply) {
    std::lock_guard lock(mu_);
    scripts_[route].queue.push_back(std::move(reply));
}

void FakeMicrosoft::replySequence(MsRoute route, const std::vector<MsReply>& replies) {
    std::lock_guard lock(mu_);
    auto& queue = scripts_[route].queue;
    queue.insert(queue.end(), replies.begin(), replies.end());
}

// Replaces a lasting reply. serve calls the handler on a server thread without holding mu_, so it
// may use this object's methods, but it can run for several requests at once and must guard what
// it shares with the test.
void FakeMicrosoft::handle(MsRoute route, std::function<MsReply(const MsRequest&)> handler) {
    std::lock_guard lock(mu_);
    scripts_[route].handler = std::move(handler);
    scripts_[route].fixed.reset();
}

// Drops the queue, the handler and the lasting reply together; from then on builtIn answers the
// route.
void FakeMicrosoft::restoreDefault(MsRoute route) {
    std::lock_guard lock(mu_);
    scripts_.erase(route);
}

// An empty mail makes the "me" reply carry a null mail, as for an account without one. Both names
// also decide, in ownAddress, which mailboxes count as the user's own.
void FakeMicrosoft::setMailbox(const std::string& mail, const std::string& userPrincipalName) {
    std::lock_guard lock(mu_);
    mail_ = mail;
    upn_ = userPrincipalName;
}

// While this is set, tokenReply grants this text whatever was asked for; an empty text goes back
// to echoing the request.
void FakeMicrosoft::setGrantedScope(const std::string& scope) {
    std::lock_guard lock(mu_);
    grantedScope_ = scope;
}

// While held, device-code polls are answered with authorization_pending; once released, the next
// poll gets its tokens.
void FakeMicrosoft::holdDeviceSignIns(bool held) {
    std::lock_guard lock(mu_);
    deviceHeld_ = held;
}

// Marks the access tokens handed out so far, those of apps included, since noteTokens records
// both. Graph then answers them with 401, while tokens issued later work.
void FakeMicrosoft::revokeAccessTokens() {
    std::lock_guard lock(mu_);
    revoked_.insert(accessTokens_.begin(), accessTokens_.end());
}

// In order of issue. Holds tokens from scripted replies and handlers as well as the built-in ones;
// issuedAppTokens lists just the built-in app tokens.
std::vector<std::string> FakeMicrosoft::issuedAccessTokens() const {
    std::lock_guard lock(mu_);
    return accessTokens_;
}

std::vector<std::string> FakeMicrosoft::issuedRefreshTokens() const {
    std::lock_guard lock(mu_);
    return refreshTokens_;
}

// Returns a copy made under the lock, as the server's threads may add requests while the test
// reads. The other getters do the same.
std::vector<MsRequest> FakeMicrosoft::requests() const {
    std::lock_guard lock(mu_);
    return requests_;
}

std::vector<MsRequest> FakeMicrosoft::requests(MsRoute route) const {
    std::lock_guard lock(mu_);
    std::vector<MsRequest> out;
    for (const auto& r : requests_) {
        if (r.route == route) out.push_back(r);
    }
    return out;
}

size_t FakeMicrosoft::count(MsRoute route) const {
    std::lock_guard lock(mu_);
    return static_cast<size_t>(
        std::count_if(requests_.begin(), requests_.end(), [&](const MsRequest& r) { return r.route == route; }));
}

// Counts the requests recorded since the last clearRequests, including those from before this
// call, and returns false if n haven't come in time. A request is recorded before its delay runs,
// so a test can wait for one whose reply is still held back.
bool FakeMicrosoft::waitFor(MsRoute route, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                                 [&](const MsRequest& r) { return r.route == route; })) >= n;
    });
}

// Forgets the log and with it the counts of count and waitFor. Tokens, drafts, sent messages and
// scripts stay.
void FakeMicrosoft::clearRequests() {
    std::lock_guard lock(mu_);
    requests_.clear();
}

std::vector<std::string> FakeMicrosoft::sentMime() const {
    std::lock_guard lock(mu_);
    return sentMime_;
}

// Deleted and sent drafts stay in the list with their flags set, so a test can see what became of
// each.
std::vector<MsDraft> FakeMicrosoft::drafts() const {
    std::lock_guard lock(mu_);
    return drafts_;
}

// Handles one request on a server thread in three stages: parse and route without the lock, choose
// the reply and record the request under it, then run a handler or wait out a delay without
// blocking other requests.
void FakeMicrosoft::serve(const std::string& method, const void* reqPtr, void* resPtr) {
    const auto& req = *static_cast<const httplib::Request*>(reqPtr);
    auto& res = *static_cast<httplib::Response*>(resPtr);

    MsRequest request;
    request.method = method;
    request.target = req.target;
    request.path = req.path;
    request.body = req.body;
    request.at = std::chrono::steady_clock::now();
    for (const auto& [key, value] : req.headers) {
        // httplib adds these for its own bookkeeping; they were not sent.
        if (key == "REMOTE_ADDR" || key == "REMOTE_PORT" || key == "LOCAL_ADDR" || key == "LOCAL_PORT") continue;
        request.headers.emplace_back(key, value);
    }

    const std::string& path = request.path;
    // "/v1.0/me" or "/v1.0/users/{address}", then what the mail routes have after it.
    std::string mailPath;
    // "/v1.0/me" has 8 characters and must end there or go on with a slash; otherwise
    // "/v1.0/messages", which starts the same way, would count as the user's mailbox.
    if (path.rfind("/v1.0/me", 0) == 0 && (path.size() == 8 || path[8] == '/')) {
        request.mailbox = "me";
        mailPath = path.substr(8);
    } else if (path.rfind("/v1.0/users/", 0) == 0) {
        // "/v1.0/users/" has 12 characters, so the address starts at 12. It is lower-cased because
        // mailbox lookups use lower-case keys; an empty address leaves the mailbox empty and the
        // request without a mail route.
        size_t end = path.find('/', 12);
        request.mailbox = lower(path.substr(12, end == std::string::npos ? std::string::npos : end - 12));
        mailPath = end == std::string::npos ? "" : path.substr(end);
    }
    const bool mail = !request.mailbox.empty();
    // "/messages/{id}" followed by `rest`: the id, or "" when the mail path is not that.
    auto messagePath = [&](const std::string& rest) -> std::string {
        // With `rest` "/send" the path "/messages/AB/send" has 17 characters, 10 of prefix and 5
        // of rest, which leaves the id "AB". The length must exceed prefix plus rest, so an empty
        // id doesn't match.
        const std::string prefix = "/messages/";
        if (!mail || mailPath.size() <= prefix.size() + rest.size() ||
            mailPath.compare(0, prefix.size(), prefix) != 0 ||
            mailPath.compare(mailPath.size() - rest.size(), rest.size(), rest) != 0)
            return "";
        std::string id = mailPath.substr(prefix.size(), mailPath.size() - prefix.size() - rest.size());
        // An id with a slash is a longer path: with an empty `rest`, "/messages/AB/attachments"
        // would otherwise pass as a draft to delete.
        return id.find('/') == std::string::npos ? id : "";
    };
    auto uploadNumber = [&]() -> std::string {
        const std::string prefix = "/upload/";
        if (path.size() <= prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return "";
        std::string n = path.substr(prefix.size());
        return std::all_of(n.begin(), n.end(), [](char c) { return c >= '0' && c <= '9'; }) ? n : "";
    };
    auto route = [&](MsRoute r, std::string id = "") {
        request.route = r;
        request.id = std::move(id);
    };
    // Both are empty when the path isn't an identity path, so the three comparisons with endpoint
    // below simply fail.
    auto [tenant, endpoint] = identityPath(path);
    if (method == "GET" && endpoint == "authorize") {
        route(MsRoute::authorize);
        // The query is cut from the raw target and read by parseForm, so the authorize parameters
        // end up in the same map as the form fields of the POST routes and appRefusal can check
        // both alike.
        size_t q = request.target.find('?');
        if (q != std::string::npos) request.form = parseForm(request.target.substr(q + 1));
    } else if (method == "POST" && endpoint == "devicecode") {
        route(MsRoute::devicecode);
    } else if (method == "POST" && endpoint == "token") {
        route(MsRoute::token);
    } else if (method == "GET" && path == "/v1.0/me") {
        route(MsRoute::me);
    } else if (method == "POST" && mail && mailPath == "/sendMail") {
        route(MsRoute::sendMail);
    } else if (method == "POST" && mail && mailPath == "/messages") {
        route(MsRoute::createDraft);
    } else if (method == "POST" && !messagePath("/attachments").empty()) {
        route(MsRoute::attachment, messagePath("/attachments"));
    } else if (method == "POST" && !messagePath("/attachments/createUploadSession").empty()) {
        route(MsRoute::uploadSession, messagePath("/attachments/createUploadSession"));
    } else if (method == "POST" && !messagePath("/send").empty()) {
        route(MsRoute::sendDraft, messagePath("/send"));
    } else if (method == "DELETE" && !messagePath("").empty()) {
        route(MsRoute::deleteDraft, messagePath(""));
    } else if (method == "PUT" && !uploadNumber().empty()) {
        route(MsRoute::upload, uploadNumber());
    }
    if (request.route == MsRoute::devicecode || request.route == MsRoute::token) request.form = parseForm(request.body);
    if (request.route == MsRoute::devicecode || request.route == MsRoute::token || request.route == MsRoute::authorize) {
        request.tenant = tenant;
        auto client = request.form.find("client_id");
        if (client != request.form.end()) request.clientID = client->second;
    }
    // Decoded up front so that handlers and the request log have the MIME text even when the reply
    // is scripted. The result is ignored here; graphRoute decodes again and refuses a bad body.
    if (request.route == MsRoute::sendMail) decodeBase64(request.body, request.mime);

    const bool graph = request.route != MsRoute::devicecode && request.route != MsRoute::token &&
                       request.route != MsRoute::authorize;
    MsReply reply;
    std::function<MsReply(const MsRequest&)> handler;
    std::chrono::milliseconds latency{0};
    {
        // Choosing the reply, changing the built-in state and recording the request happen in one
        // locked step, so parallel requests can't take the same queued reply or see half a change.
        std::lock_guard lock(mu_);
        if (graph) {
            latency = graphLatency_;
            // Counts this request among those in progress before comparing, so a lone request
            // makes the peak 1.
            peakGraphRequests_ = std::max(peakGraphRequests_, ++graphRequests_);
        }
        auto it = scripts_.find(request.route);
        bool scripted = false;
        if (it != scripts_.end()) {
            Script& script = it->second;
            // The order is queue, handler, lasting reply, built-in. A scripted reply skips builtIn
            // and so changes no state: a scripted 202 for sendMail adds nothing to sentMime_.
            if (!script.queue.empty()) {
                reply = script.queue.front();
                script.queue.erase(script.queue.begin());
                scripted = true;
            } else if (script.handler) {
                // Copied so that it can run after the lock is released, even if the test replaces
                // it meanwhile.
                handler = script.handler;
                scripted = true;
            } else if (script.fixed) {
                reply = *script.fixed;
                scripted = true;
            }
        }
        if (!scripted) reply = builtIn(request);
        // Tokens are noted before the reply leaves, so that their scope is known when the client
        // first uses them. A handler's reply doesn't exist yet and is noted after its call,
        // further down.
        if (!handler && request.route == MsRoute::token) noteTokens(reply);
        requests_.push_back(request);
    }
    changed_.notify_all();
    if (handler) {
        reply = handler(request);
        if (request.route == MsRoute::token) {
            std::lock_guard lock(mu_);
            noteTokens(reply);
        }
    }

    // A reply's own delay takes precedence over the general latency, which stays 0 for the
    // identity routes.
    if (reply.delay.count() == 0) reply.delay = latency;
    {
        std::unique_lock lock(mu_);
        // The wait gives up mu_, so other requests go on meanwhile. Recorded requests also signal
        // changed_, so the condition is checked again at each wake-up and just the destructor cuts
        // the wait short.
        if (reply.delay.count() > 0) changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
        // Lowered after the delay, so replies held back still count as in progress and
        // setGraphLatency makes parallel sends overlap visibly.
        if (graph) graphRequests_--;
    }
    res.status = reply.status;
    for (const auto& [key, value] : reply.headers) res.set_header(key.c_str(), value);
    // An empty body with a content type is still set; with neither, no Content-Type is sent.
    if (!reply.body.empty() || !reply.contentType.empty()) res.set_content(reply.body, reply.contentType.c_str());
}

void FakeMicrosoft::setGraphLatency(std::chrono::milliseconds latency) {
    std::lock_guard lock(mu_);
    graphLatency_ = latency;
}

// The highest number of Graph requests, uploads included, that were in progress at once. Nothing
// here resets it, so it covers the object's whole life.
int FakeMicrosoft::peakGraphRequests() const {
    std::lock_guard lock(mu_);
    return peakGraphRequests_;
}

// Needs mu_ held. Reads the tokens out of the finished reply, so built-in, queued and handler
// replies are recorded alike; an error reply or a body that isn't JSON adds nothing. The scope is
// kept for otherMailboxRefusal.
void FakeMicrosoft::noteTokens(const MsReply& reply) {
    Json body = Json::parse(reply.body, nullptr, false);
    if (body.is_discarded() || !body.is_object()) return;
    std::string access = text(body, "access_token");
    std::string refresh = text(body, "refresh_token");
    if (!access.empty()) accessTokens_.push_back(access);
    if (!refresh.empty()) refreshTokens_.push_back(refresh);
    if (!access.empty()) tokenScopes_[access] = text(body, "scope");
}

// Makes another mailbox known; one that was not set here is answered as nonexistent. The key is
// lower-cased to match the lookup in otherMailboxRefusal.
void FakeMicrosoft::setMailboxRights(const std::string& address, MsMailboxRights rights) {
    std::lock_guard lock(mu_);
    mailboxes_[lower(address)] = rights;
}

bool FakeMicrosoft::ownAddress(const std::string& address) const {
    return address == "me" || lower(address) == lower(mail_) || lower(address) == lower(upn_);
}

// Decides whether a user's token may act for a mailbox that isn't the user's own; an empty result
// means that nothing stands against the request. Needs mu_ held, as it reads drafts_, mailboxes_
// and tokenScopes_.
std::optional<MsReply> FakeMicrosoft::otherMailboxRefusal(const MsRequest& request, const std::string& token) const {
    if (request.mailbox.empty()) return std::nullopt;
    // The mailbox sent as: the one of the path, or for a draft of one's own its "from".
    std::string other;
    if (!ownAddress(request.mailbox)) {
        other = request.mailbox;
    } else if (request.route == MsRoute::sendDraft) {
        // A draft in the user's own mailbox can still name another sender, which matters only when
        // it is sent. The type is tested at each level of from.emailAddress.address because
        // createDraft stores whatever object the client posted.
        for (const auto& d : drafts_) {
            if (d.id != request.id || d.deleted) continue;
            std::string from = d.message.contains("from") && d.message["from"].is_object() &&
                                       d.message["from"].contains("emailAddress") &&
                                       d.message["from"]["emailAddress"].is_object()
                                   ? text(d.message["from"]["emailAddress"], "address")
                                   : "";
            if (!from.empty() && !ownAddress(from)) other = from;
        }
    }
    if (other.empty()) return std::nullopt;
    const MsReply accessDenied =
        MsReply::graphError(403, "ErrorAccessDenied", "Access is denied. Check credentials and try again.");
    const MsReply sendAsDenied = MsReply::graphError(
        403, "ErrorSendAsDenied",
        "The user account which was used to submit this request does not have the right to send mail on behalf of "
        "the specified sending account., Cannot submit message.");
    auto known = mailboxes_.find(lower(other));
    bool inPath = !ownAddress(request.mailbox);
    // An unknown mailbox in the path gives 404, as the address itself can't be resolved; as the
    // sender of a draft it gives the 403 for sending as someone else.
    if (known == mailboxes_.end()) {
        if (inPath) return MsReply::graphError(404, "ErrorInvalidUser", "The requested user '" + other + "' is invalid.");
        return sendAsDenied;
    }
    // Another mailbox's items are open only with Mail.ReadWrite.Shared, and then still not to an
    // upload session with a delegated token: Ferrovane asks for neither.
    if (inPath && request.route != MsRoute::sendMail) return accessDenied;
    // The scope comes from the reply that issued the token. A token that no reply here handed out
    // has no entry and so counts as lacking Mail.Send.Shared.
    auto scope = tokenScopes_.find(token);
    bool shared = scope != tokenScopes_.end() && lower(scope->second).find("mail.send.shared") != std::string::npos;
    if (!shared) return accessDenied;
    if (!known->second.sendAs) return sendAsDenied;
    if (request.route == MsRoute::sendMail) {
        // Sent through the mailbox's own sendMail, the message lands in its Sent Items.
        if (!known->second.fullAccess) return accessDenied;
        // The one From is the mailbox's: a message from anyone else is not its to send.
        std::vector<std::string> froms = fromAddresses(request.mime);
        if (froms.size() != 1 || froms[0] != lower(other)) return sendAsDenied;
    }
    return std::nullopt;
}

// Called with mu_ held, and so are the methods it calls. Codes, tokens, drafts and uploads can
// change here without further locking.
MsReply FakeMicrosoft::builtIn(MsRequest& request) {
    switch (request.route) {
        case MsRoute::devicecode:
        case MsRoute::authorize:
        case MsRoute::token: return identity(request);
        case MsRoute::other:
            return MsReply::graphError(404, "UnknownRoute", "The fake Microsoft has no route for " + request.method +
                                                                " " + request.path + ".");
        default: return graphRoute(request);
    }
}

// counter_ is shared by codes, tokens, drafts, attachments and uploads, so numbers are unique but
// a kind can skip some: after "fake-device-code-7" the next token can be "fake-access-8".
MsReply FakeMicrosoft::tokenReply(const std::string& scopeAsked) {
    ++counter_;
    std::string n = std::to_string(counter_);
    std::string scope = !grantedScope_.empty() ? grantedScope_ : grantedFrom(scopeAsked);
    return MsReply::tokens("fake-access-" + n, "fake-refresh-" + n, 3600, scope);
}

// Registering an app again replaces the old entry with its certificates and roles. The first app
// registered also switches on the checks of appRefusal; until then client ids and tenants are not
// looked at there.
void FakeMicrosoft::registerApp(const MsApp& app) {
    std::lock_guard lock(mu_);
    apps_.erase(std::remove_if(apps_.begin(), apps_.end(), [&](const MsApp& a) { return a.clientID == app.clientID; }),
                apps_.end());
    apps_.push_back(app);
}

// The id has to be spelled as it was registered, and an unknown id changes nothing. Together with
// removeCertificate this lets a test play a key rollover while the server runs.
void FakeMicrosoft::addCertificate(const std::string& clientID, const std::string& der) {
    std::lock_guard lock(mu_);
    for (auto& app : apps_) {
        if (app.clientID == clientID) app.certificates.push_back(der);
    }
}

void FakeMicrosoft::removeCertificate(const std::string& clientID, const std::string& der) {
    std::lock_guard lock(mu_);
    for (auto& app : apps_) {
        // Removes each copy equal to these bytes, so a certificate added twice is gone after one
        // call.
        if (app.clientID == clientID) std::erase(app.certificates, der);
    }
}

// Sets the time used for the certificate's expiry and the assertion's dates; an empty function
// goes back to the system clock. It is called with mu_ held, so it must not call a method of this
// object that locks.
void FakeMicrosoft::setClock(std::function<int64_t()> unixSeconds) {
    std::lock_guard lock(mu_);
    clock_ = std::move(unixSeconds);
}

std::vector<std::string> FakeMicrosoft::issuedAppTokens() const {
    std::lock_guard lock(mu_);
    return appTokenOrder_;
}

// Answers a client_credentials request, in which an app proves itself with a signed assertion
// instead of a user. The checks run in a fixed order and the first that fails decides the refusal;
// nothing is stored until they have all passed.
MsReply FakeMicrosoft::appTokenReply(const MsRequest& request) {
    auto field = [&](const char* key) {
        auto it = request.form.find(key);
        return it == request.form.end() ? std::string() : it->second;
    };
    const MsApp* app = nullptr;
    for (const auto& a : apps_) {
        if (lower(a.clientID) == lower(request.clientID)) app = &a;
    }
    if (app == nullptr)
        return MsReply::oauthError("unauthorized_client",
                                   "AADSTS700016: Application with identifier '" + request.clientID +
                                       "' was not found in the directory '" + request.tenant + "'." + trace);
    // Apps ask for the resource as a whole; single permissions such as Mail.Send are refused here,
    // as their roles come from the registration.
    if (field("scope") != graphScope + ".default")
        return MsReply::oauthError("invalid_scope",
                                   "AADSTS1002012: The provided value for scope " + field("scope") +
                                       " is not valid. Client credential flows must have a scope value with /.default "
                                       "suffixed to the resource identifier (application ID URI)." + trace);
    // An app that allows public client flows is a public client here: it has no credentials.
    if (app->publicClient)
        return MsReply::oauthError("invalid_client",
                                   "AADSTS700025: Client is public so neither 'client_assertion' nor 'client_secret' "
                                   "should be presented." + trace, 401);
    if (field("client_assertion_type") != "urn:ietf:params:oauth:client-assertion-type:jwt-bearer" ||
        field("client_assertion").empty())
        return MsReply::oauthError("invalid_client",
                                   "AADSTS7000218: The request body must contain the following parameter: "
                                   "'client_assertion' or 'client_secret'." + trace, 401);

    // header.claims.signature, each base64url.
    const std::string assertion = field("client_assertion");
    // In "aa.bb.cc" the dots stand at 2 and 5, so the parts are substr(0, 2), substr(3, 2) and
    // substr(6). With no first dot, dot2 is npos as well.
    size_t dot1 = assertion.find('.'), dot2 = dot1 == std::string::npos ? dot1 : assertion.find('.', dot1 + 1);
    std::string headerText, claimsText, signature;
    // The test of dot2 comes first because the substr calls after it count from both dots. A third
    // dot also makes the assertion malformed.
    bool parts = dot2 != std::string::npos && assertion.find('.', dot2 + 1) == std::string::npos &&
                 decodeBase64url(assertion.substr(0, dot1), headerText) &&
                 decodeBase64url(assertion.substr(dot1 + 1, dot2 - dot1 - 1), claimsText) &&
                 decodeBase64url(assertion.substr(dot2 + 1), signature);
    // A null Json stands in when the parts didn't decode. Like a failed parse it isn't an object,
    // so one test below catches both.
    Json header = parts ? Json::parse(headerText, nullptr, false) : Json();
    Json claims = parts ? Json::parse(claimsText, nullptr, false) : Json();
    auto malformed = [&](const std::string& why) {
        return MsReply::oauthError("invalid_client", "AADSTS50027: JWT token is invalid or malformed: " + why + trace, 401);
    };
    if (!header.is_object() || !claims.is_object()) return malformed("it is not three base64url parts of JSON.");
    // Microsoft's current page asks for PS256 with x5t#S256; this fake takes nothing older.
    if (text(header, "alg") != "PS256" || text(header, "typ") != "JWT" || text(header, "x5t#S256").empty())
        return malformed("the header must say alg PS256, typ JWT and x5t#S256.");

    const std::string thumbprint = text(header, "x5t#S256");
    Certificate cert;
    for (const auto& c : app->certificates) {
        // x5t#S256 is the base64url SHA-256 of the certificate's DER bytes, so the registered
        // certificates are hashed the same way and compared as text.
        if (base64urlOf(digest(EVP_sha256(), c)) == thumbprint) cert = parseCertificate(c);
    }
    std::string decoded;
    // The refusals show the thumbprint in hex, while the header carries base64url; one that can't
    // be decoded is shown as it came.
    std::string usedKey = decodeBase64url(thumbprint, decoded) ? hexOf(decoded) : thumbprint;
    if (!cert)
        return MsReply::oauthError(
            "invalid_client",
            "AADSTS700027: The certificate with identifier used to sign the client assertion is not registered on "
            "application. [Reason - The key was not found., Thumbprint of key used by client: '" + usedKey +
                "', Please visit the Azure Portal, Graph Explorer or directly use MS Graph to see configured keys for "
                "app Id '" + app->clientID + "'.]" + trace,
            401);
    const int64_t now = clock_ ? clock_() : static_cast<int64_t>(std::time(nullptr));
    const int64_t start = unixOf(X509_get0_notBefore(cert.get())), end = unixOf(X509_get0_notAfter(cert.get()));
    const std::string found = "Found key 'Start=" + keyDate(start) + ", End=" + keyDate(end) + "'";
    // Tested before the signature, so an expired certificate is reported as expired whatever the
    // signature is. The last second of its life still counts as valid.
    if (now > end)
        return MsReply::oauthError("invalid_client",
                                   "AADSTS700027: Client assertion contains an invalid signature. [Reason - The key "
                                   "used is expired., Thumbprint of key used by client: '" + usedKey + "', " + found +
                                       "]" + trace,
                                   401);
    // What was signed is the encoded text "header.claims" as it came, up to the second dot, and
    // not the decoded JSON.
    if (!verifyPS256(cert.get(), assertion.substr(0, dot2), signature))
        return MsReply::oauthError("invalid_client",
                                   "AADSTS700027: Client assertion contains an invalid signature. [Reason - The "
                                   "provided signature value did not match the expected signature value., Thumbprint "
                                   "of key used by client: '" + usedKey + "', " + found + "]" + trace,
                                   401);
    // The audience must be the very URL this request was sent to, tenant included, so an assertion
    // made for one tenant's path fails on another's.
    if (text(claims, "aud") != base() + request.path)
        return MsReply::oauthError("invalid_client", "AADSTS700023: Client assertion audience claim does not match "
                                                     "Realm issuer. " + certificateDocs + trace, 401);
    // Both are compared with client_id exactly as the request spells it, although the app itself
    // was looked up without regard to case.
    if (text(claims, "iss") != request.clientID || text(claims, "sub") != request.clientID)
        return MsReply::oauthError("invalid_client", "AADSTS700021: Client assertion application identifier doesn't "
                                                     "match 'client_id' parameter. " + certificateDocs + trace, 401);
    // An id counts as used only once its assertion has been accepted, at the insert below; an
    // assertion refused for its dates doesn't use it up.
    const std::string jti = text(claims, "jti");
    if (jti.empty() || usedAssertionIDs_.count(jti))
        return MsReply::oauthError("invalid_client", "AADSTS50013: Assertion is invalid: its jti is missing or was "
                                                     "used before." + trace, 401);
    auto number = [&](const char* key) -> std::optional<int64_t> {
        auto it = claims.find(key);
        // A date written as a string or a fraction counts as missing and is refused below, where
        // the message shows it as 1970.
        if (it == claims.end() || !it->is_number_integer()) return std::nullopt;
        return it->get<int64_t>();
    };
    auto nbf = number("nbf"), exp = number("exp");
    // The start has 300 s of tolerance for clocks that differ, the end has none. At 1000 an nbf of
    // 1300 passes and 1301 fails; an exp of 1001 passes and 1000 fails.
    if (!nbf || !exp || now + 300 < *nbf || now >= *exp)
        return MsReply::oauthError(
            "invalid_client",
            "AADSTS700024: Client assertion is not within its valid time range. Current time: " + assertionTime(now) +
                ", assertion valid from " + assertionTime(nbf.value_or(0)) + ", expiry time of assertion " +
                assertionTime(exp.value_or(0)) + ". " + certificateDocs + trace,
            401);
    usedAssertionIDs_.insert(jti);

    // An access token shaped as Microsoft's: a JWT whose claims name the app and its roles.
    ++counter_;
    // exp agrees with the expires_in of 3599 in the reply. The counter in uti and in the last part
    // makes tokens differ even when issued to one app in the same second, which the map below
    // relies on.
    Json tokenClaims = {{"aud", "https://graph.microsoft.com"}, {"appid", app->clientID}, {"idtyp", "app"},
                        {"tid", app->tenantID}, {"exp", now + 3599}, {"uti", "fake-app-" + std::to_string(counter_)}};
    // An app without roles gets no roles claim at all rather than an empty list, so a client must
    // cope with its absence.
    if (!app->appRoles.empty()) tokenClaims["roles"] = app->appRoles;
    std::string token = base64urlOf(R"({"typ":"JWT","alg":"RS256"})") + "." + base64urlOf(tokenClaims.dump()) +
                        "." + base64urlOf("fake-signature-" + std::to_string(counter_));
    // The roles are copied at issue, so registering the app again with others leaves this token as
    // it is. The roles scoped to single mailboxes are instead read at the time of each request, in
    // appAccessRefusal.
    appTokens_[token] = AppToken{app->clientID, app->appRoles};
    appTokenOrder_.push_back(token);
    return MsReply::json(200, {{"token_type", "Bearer"}, {"expires_in", 3599}, {"ext_expires_in", 3599},
                               {"access_token", token}});
}

// Decides whether an app's token may do what the request asks. An app has no user, so "me" has no
// meaning for it and it must name a mailbox.
std::optional<MsReply> FakeMicrosoft::appAccessRefusal(const MsRequest& request, const std::string& clientID,
                                                       const std::set<std::string>& roles) const {
    if (request.mailbox.empty() || request.mailbox == "me")
        return MsReply::graphError(400, "BadRequest", "/me request is only valid with delegated authentication flow.");
    const std::string role = roleFor(request.route);
    // A role in the token holds for all mailboxes. Failing that, the app may have the role for
    // this one mailbox; its key must be in lower case, as request.mailbox is.
    if (roles.count(role)) return std::nullopt;
    for (const auto& app : apps_) {
        if (app.clientID != clientID) continue;
        auto scoped = app.mailboxRoles.find(request.mailbox);
        if (scoped != app.mailboxRoles.end() && scoped->second.count(role)) return std::nullopt;
    }
    return MsReply::graphError(403, "ErrorAccessDenied", "Access is denied. Check credentials and try again.");
}

// Checks tenant, app, redirect URI and client kind against the registered apps, in that order.
// With none registered it lets everything through, so simple tests needn't set any up.
std::optional<MsReply> FakeMicrosoft::appRefusal(const MsRequest& request) const {
    if (apps_.empty()) return std::nullopt;
    const std::string tenant = lower(request.tenant);
    // These two names stand for no particular tenant, so they count as known, and the app's
    // multiTenant flag decides instead.
    const bool anyOrganization = tenant == "organizations" || tenant == "common";
    auto inTenant = [&](const MsApp& app) {
        if (lower(app.tenantID) == tenant) return true;
        for (const auto& d : app.domains) {
            if (lower(d) == tenant) return true;
        }
        return false;
    };
    // The tenant exists if it is the id or one of the domains of a registered app; there is no
    // separate list of tenants.
    bool knownTenant = anyOrganization;
    for (const auto& app : apps_) knownTenant = knownTenant || inTenant(app);
    // On the authorize page Microsoft shows its refusal itself and sends the browser nowhere.
    auto refuse = [&](int status, const std::string& error, const std::string& description) {
        if (request.route == MsRoute::authorize)
            return MsReply::text(400, "<html><body><h1>Sorry, but we're having trouble signing you in.</h1><p>" +
                                          description + "</p></body></html>",
                                 "text/html; charset=utf-8");
        return MsReply::oauthError(error, description + trace, status);
    };
    if (!knownTenant)
        return refuse(400, "invalid_request",
                      "AADSTS90002: Tenant '" + request.tenant +
                          "' not found. Check to make sure you have the correct tenant ID and are signing into the "
                          "correct cloud. Check with your subscription administrator, this may happen if there are no "
                          "active subscriptions for the tenant.");
    const MsApp* app = nullptr;
    for (const auto& a : apps_) {
        // Through a shared endpoint a single-tenant app is found as well, so that it gets the more
        // precise AADSTS50194 below instead of "not found".
        if (lower(a.clientID) == lower(request.clientID) && (anyOrganization || a.multiTenant || inTenant(a))) app = &a;
    }
    if (app == nullptr)
        return refuse(400, "unauthorized_client",
                      "AADSTS700016: Application with identifier '" + request.clientID +
                          "' was not found in the directory '" + request.tenant +
                          "'. This can happen if the application has not been installed by the administrator of the "
                          "tenant or consented to by any user in the tenant. You may have sent your authentication "
                          "request to the wrong tenant.");
    if (anyOrganization && !app->multiTenant)
        return refuse(400, "invalid_request",
                      "AADSTS50194: Application '" + app->clientID +
                          "'(Ferrovane) is not configured as a multi-tenant application. Usage of the /common "
                          "endpoint is not supported for such applications created after '10/15/2018'. Use a "
                          "tenant-specific endpoint or configure the application to be multi-tenant.");
    auto field = [&](const char* key) {
        auto it = request.form.find(key);
        return it == request.form.end() ? std::string() : it->second;
    };
    // The whole text must equal a registered URI; a different port or a slash at the end is
    // refused.
    if (request.route == MsRoute::authorize &&
        std::find(app->redirectURIs.begin(), app->redirectURIs.end(), field("redirect_uri")) == app->redirectURIs.end())
        return refuse(400, "invalid_request",
                      "AADSTS50011: The redirect URI '" + field("redirect_uri") +
                          "' specified in the request does not match the redirect URIs configured for the "
                          "application '" + app->clientID + "'.");
    // An app that isn't a public client is refused when it redeems the device code, not when it
    // asks for one: the devicecode request itself passes.
    if (request.route == MsRoute::token && !app->publicClient &&
        field("grant_type") == "urn:ietf:params:oauth:grant-type:device_code")
        return refuse(401, "invalid_client",
                      "AADSTS7000218: The request body must contain the following parameter: 'client_assertion' or "
                      "'client_secret'.");
    return std::nullopt;
}

// Answers the sign-in endpoints with mu_ held. The app checks come first, so an unknown app is
// reported even when parameters are missing as well.
MsReply FakeMicrosoft::identity(MsRequest& request) {
    const auto& form = request.form;
    auto field = [&](const char* key) {
        auto it = form.find(key);
        return it == form.end() ? std::string() : it->second;
    };
    if (auto refused = appRefusal(request)) return *refused;
    if (request.route == MsRoute::authorize) {
        // 43 is the length of an unpadded base64url SHA-256, which s256 produces; a challenge of
        // another length could match no verifier.
        if (field("client_id").empty() || field("redirect_uri").empty() || field("response_type") != "code" ||
            field("code_challenge_method") != "S256" || field("code_challenge").size() != 43 || field("scope").empty())
            return MsReply::text(400, "AADSTS900144: the authorize request is missing a parameter.");
        ++counter_;
        std::string code = "fake-auth-code-" + std::to_string(counter_);
        // Kept for the token request, which must present the matching verifier and the same
        // redirect_uri. No page is shown: the sign-in succeeds at once and the browser is sent
        // back with the code.
        authCodes_[code] = AuthCode{field("code_challenge"), field("redirect_uri"), field("scope")};
        return redirectBack(request, {{"code", code}});
    }
    if (request.header("Content-Type").rfind("application/x-www-form-urlencoded", 0) != 0)
        return MsReply::oauthError("invalid_request", "AADSTS900144: The request body must be form-encoded.");
    if (field("client_id").empty())
        return MsReply::oauthError("invalid_request",
                                   "AADSTS900144: The request body must contain the following parameter: 'client_id'.");

    if (request.route == MsRoute::devicecode) {
        if (field("scope").empty())
            return MsReply::oauthError("invalid_request",
                                       "AADSTS900144: The request body must contain the following parameter: 'scope'.");
        ++counter_;
        std::string code = "fake-device-code-" + std::to_string(counter_);
        // The token request of a device sign-in needn't repeat the scope, so it is kept with the
        // code.
        deviceScopes_[code] = field("scope");
        return MsReply::json(200, {{"device_code", code},
                                   {"user_code", "FAKE" + std::to_string(1000 + counter_)},
                                   {"verification_uri", "https://microsoft.com/devicelogin"},
                                   {"expires_in", 900},
                                   {"interval", 5},
                                   {"message", "To sign in, use a web browser to open the page "
                                               "https://microsoft.com/devicelogin and enter the code."}});
    }

    std::string grant = field("grant_type");
    if (grant == "urn:ietf:params:oauth:grant-type:device_code") {
        auto it = deviceScopes_.find(field("device_code"));
        if (field("device_code").empty())
            return MsReply::oauthError("invalid_request", "AADSTS900144: The request body must contain the "
                                                          "following parameter: 'device_code'.");
        if (deviceHeld_)
            return MsReply::oauthError("authorization_pending", "AADSTS70016: OAuth 2.0 device flow error. "
                                                                "Authorization is pending. Continue polling.");
        // A device code that isn't in the map, such as one from a scripted reply, is redeemed too;
        // its empty scope gives the default permissions of grantedFrom.
        return tokenReply(it == deviceScopes_.end() ? "" : it->second);
    }
    if (grant == "authorization_code") {
        if (field("code").empty() || field("redirect_uri").empty() || field("code_verifier").empty())
            return MsReply::oauthError("invalid_request", "AADSTS900144: The request body must contain code, "
                                                          "redirect_uri and code_verifier.");
        auto it = authCodes_.find(field("code"));
        if (it == authCodes_.end() || it->second.used)
            return MsReply::oauthError("invalid_grant", "AADSTS70000: The provided authorization code is invalid.");
        // Marked before the two checks that follow, so an attempt with the wrong redirect_uri or
        // verifier spends the code and the client has to start a new sign-in.
        it->second.used = true;
        if (it->second.redirectURI != field("redirect_uri"))
            return MsReply::oauthError("invalid_grant", "AADSTS50148: The redirect_uri does not match the one "
                                                        "of the authorization request.");
        // Hashes the verifier in the same way as the client did for its challenge; equality shows
        // that both requests come from the same client.
        if (s256(field("code_verifier")) != it->second.challenge)
            return MsReply::oauthError("invalid_grant", "AADSTS501481: The Code_Verifier does not match the "
                                                        "code_challenge supplied in the authorization request.");
        return tokenReply(field("scope"));
    }
    if (grant == "client_credentials") return appTokenReply(request);
    if (grant == "refresh_token") {
        if (field("refresh_token").empty())
            return MsReply::oauthError("invalid_request", "AADSTS900144: The request body must contain the "
                                                          "following parameter: 'refresh_token'.");
        // A refresh token that isn't empty is accepted whatever its text, scripted ones included,
        // and a new one comes back with the access token. A test that wants a refusal scripts it.
        return tokenReply(field("scope"));
    }
    return MsReply::oauthError("unsupported_grant_type", "AADSTS70003: The app requested an unsupported grant type.");
}

// Answers the Graph routes with mu_ held: uploads first, then the token, then the right to the
// mailbox, and last the route itself. A request with a bad token therefore gets 401 even if its
// draft doesn't exist.
MsReply FakeMicrosoft::graphRoute(MsRequest& request) {
    if (request.route == MsRoute::upload) {
        // The upload URL carries its own authorisation; Microsoft refuses a bearer token here.
        if (request.hasHeader("Authorization"))
            return MsReply::graphError(401, "InvalidAudience", "The upload URL must not be sent an Authorization header.");
        auto it = uploads_.find(request.id);
        if (it == uploads_.end() || it->second.done)
            return MsReply::graphError(404, "ErrorItemNotFound", "The upload session doesn't exist.");
        Upload& up = it->second;
        // "bytes FIRST-LAST/TOTAL"
        std::string header = request.header("Content-Range");
        long long first = -1, last = -1, total = -1;
        int used = 0;
        // %n gives the number of characters read, which must be the whole header, so trailing text
        // is refused. sscanf skips spaces and takes plus signs before a number, hence the search
        // for both after the 6 characters of "bytes ".
        bool parsed = std::sscanf(header.c_str(), "bytes %lld-%lld/%lld%n", &first, &last, &total, &used) == 3 &&
                      used == static_cast<int>(header.size()) && header.find_first_of("+ ", 6) == std::string::npos;
        if (!parsed)
            return MsReply::graphError(400, "InvalidContentRange", "The Content-Range header is missing or malformed.");
        // A chunk must start where the stored bytes end and be as long as it says. With 4 of 10
        // bytes stored, "bytes 4-9/10" with a body of 6 fits; a gap, an overlap or another total
        // gets 416.
        if (total != up.size || first != static_cast<int64_t>(up.bytes.size()) || last < first || last >= total ||
            last - first + 1 != static_cast<int64_t>(request.body.size()))
            return MsReply::graphError(416, "InvalidRange", "The chunk doesn't continue the upload: " + header + ".");
        up.bytes += request.body;
        // Until the last byte has come the reply names the next offset expected, such as "4-"
        // after four bytes.
        if (static_cast<int64_t>(up.bytes.size()) < up.size) {
            return MsReply::json(200, {{"expirationDateTime", "2030-01-01T00:00:00Z"},
                                       {"nextExpectedRanges", {std::to_string(up.bytes.size()) + "-"}}});
        }
        // The draft gets its attachment only now, so an upload broken off leaves the draft
        // unchanged. Further chunks for this session get 404.
        up.done = true;
        for (auto& d : drafts_) {
            if (d.id == up.draftID) d.attachments.push_back({up.name, up.contentType, up.bytes, true});
        }
        MsReply done = MsReply::text(201, "", "");
        done.headers.emplace_back("Location", base() + "/v1.0/me/messages/" + up.draftID + "/attachments/att-" +
                                                   request.id);
        return done;
    }

    std::string token = bearer(request);
    if (token.empty()) return MsReply::graphError(401, "InvalidAuthenticationToken", "Access token is empty.");
    if (revoked_.count(token))
        return MsReply::graphError(401, "InvalidAuthenticationToken", "Lifetime validation failed, the token is expired.");

    // Tokens from appTokenReply are held to the app's roles; other tokens count as the signed-in
    // user's. That includes tokens this object didn't issue, so a test can use one of its own
    // making.
    if (auto app = appTokens_.find(token); app != appTokens_.end()) {
        if (auto refused = appAccessRefusal(request, app->second.clientID, app->second.roles)) return *refused;
    } else if (auto refused = otherMailboxRefusal(request, token)) {
        return *refused;
    }

    // Finds a draft that isn't deleted and was created through the same mailbox path: one made
    // under "me" is not found under the user's address. The pointer goes into drafts_ and holds
    // until that list grows.
    auto findDraft = [&](const std::string& id) -> MsDraft* {
        for (auto& d : drafts_) {
            if (d.id == id && !d.deleted && d.mailbox == request.mailbox) return &d;
        }
        return nullptr;
    };
    auto notFound = [] {
        return MsReply::graphError(404, "ErrorItemNotFound", "The specified object was not found in the store.");
    };
    Json body;

    switch (request.route) {
        case MsRoute::me: {
            Json me = {{"userPrincipalName", upn_}, {"id", "00000000-0000-0000-0000-00000000beef"}};
            // Graph gives a null mail for an account without one, and a client must then fall back
            // on userPrincipalName.
            me["mail"] = mail_.empty() ? Json(nullptr) : Json(mail_);
            return MsReply::json(200, me);
        }
        case MsRoute::sendMail: {
            if (request.header("Content-Type").rfind("text/plain", 0) != 0)
                return MsReply::graphError(400, "RequestBodyRead", "A MIME message must be sent as text/plain.");
            std::string mime;
            if (request.body.empty() || !decodeBase64(request.body, mime))
                return MsReply::graphError(400, "ErrorMimeContentInvalidBase64String",
                                           "Invalid base64 string for MIME content.");
            // Stored decoded and only after the checks, so sentMime holds just the messages that
            // were accepted here.
            sentMime_.push_back(mime);
            return MsReply::text(202, "", "");
        }
        case MsRoute::createDraft: {
            if (!isJSON(request, body)) return MsReply::graphError(400, "RequestBodyRead", "The draft isn't JSON.");
            ++counter_;
            MsDraft draft;
            draft.id = "AAMkAGDraft-" + std::to_string(counter_) + "=";
            draft.mailbox = request.mailbox;
            draft.message = body;
            drafts_.push_back(draft);
            // The reply repeats the client's own JSON with the id and the draft mark added, and
            // the stored message stays as it was posted.
            Json reply = body;
            reply["id"] = draft.id;
            reply["isDraft"] = true;
            return MsReply::json(201, reply);
        }
        case MsRoute::attachment: {
            MsDraft* draft = findDraft(request.id);
            if (!draft) return notFound();
            std::string bytes;
            // A missing contentBytes reads as empty text, which decodes to zero bytes, so an empty
            // attachment is accepted; a missing name is not.
            if (!isJSON(request, body) || text(body, "@odata.type") != "#microsoft.graph.fileAttachment" ||
                text(body, "name").empty() || !decodeBase64(text(body, "contentBytes"), bytes))
                return MsReply::graphError(400, "RequestBodyRead", "The attachment is not a valid fileAttachment.");
            // The limit is on the decoded bytes: exactly 3145728 pass and one more is refused,
            // which obliges a client to use an upload session.
            if (bytes.size() > 3 * 1024 * 1024)
                return MsReply::graphError(413, "ErrorAttachmentSizeLimitExceeded",
                                           "The attachment is too large for a single request.");
            // The last value tells how the attachment came: false for a single request, true for
            // an upload session.
            draft->attachments.push_back({text(body, "name"), text(body, "contentType"), bytes, false});
            return MsReply::json(201, {{"id", "att-" + std::to_string(++counter_)}, {"name", text(body, "name")}});
        }
        case MsRoute::uploadSession: {
            MsDraft* draft = findDraft(request.id);
            if (!draft) return notFound();
            if (!isJSON(request, body) || !body.contains("AttachmentItem") || !body["AttachmentItem"].is_object())
                return MsReply::graphError(400, "RequestBodyRead", "The body must hold an AttachmentItem.");
            const Json& item = body["AttachmentItem"];
            // The size must be a whole number above 0, since an upload ends when that many bytes
            // have come.
            if (text(item, "attachmentType") != "file" || text(item, "name").empty() || !item.contains("size") ||
                !item["size"].is_number_integer() || item["size"].get<int64_t>() <= 0)
                return MsReply::graphError(400, "RequestBodyRead", "The AttachmentItem is incomplete.");
            // The number is both the key in uploads_ and the end of the URL, from which serve
            // reads it back as the request's id.
            std::string n = std::to_string(++counter_);
            Upload up;
            up.draftID = draft->id;
            up.name = text(item, "name");
            up.contentType = text(item, "contentType");
            up.size = item["size"].get<int64_t>();
            uploads_[n] = up;
            return MsReply::json(201, {{"uploadUrl", base() + "/upload/" + n},
                                       {"expirationDateTime", "2030-01-01T00:00:00Z"},
                                       {"nextExpectedRanges", {"0-"}}});
        }
        case MsRoute::sendDraft: {
            MsDraft* draft = findDraft(request.id);
            // A sent draft counts as gone, so sending it twice gets 404 and a client that repeats
            // a send can be caught. sentMime_ isn't touched; the test sees the sent mark through
            // drafts.
            if (!draft || draft->sent) return notFound();
            draft->sent = true;
            return MsReply::text(202, "", "");
        }
        case MsRoute::deleteDraft: {
            MsDraft* draft = findDraft(request.id);
            if (!draft) return notFound();
            // Only marked: findDraft passes over it from now on, while drafts still shows it to
            // the test.
            draft->deleted = true;
            return MsReply::text(204, "", "");
        }
        default: return notFound();
    }
}

}  // namespace ferrovane::testing
