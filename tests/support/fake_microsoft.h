#pragma once
// A fake Microsoft for tests: the identity platform (device code, token grants) and the
// Graph v1.0 mail endpoints on one loopback HTTP server.
//
// Without scripting it behaves like a healthy tenant: every grant returns fresh tokens,
// /me names "scanner@contoso.example", sendMail accepts a base64 MIME message, drafts get
// ids, upload sessions hand out an upload URL on this same server and the chunks are
// assembled into the draft's attachment. Each route can be scripted (a default reply, a
// queue of replies consumed in order first, or a handler), and every request is recorded.
//
// Point the program at it with
//   graph::setEndpointsForTest(fake.base(), fake.base());
//   graph::setAppIDForTest("00000000-test-app");

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace ferrovane::testing {

enum class MsRoute {
    devicecode,     // POST /{tenant}/oauth2/v2.0/devicecode
    token,          // POST /{tenant}/oauth2/v2.0/token (every grant)
    me,             // GET  /v1.0/me
    // The mail routes also answer under /v1.0/users/{address} instead of /v1.0/me (see mailbox).
    sendMail,       // POST /v1.0/me/sendMail
    createDraft,    // POST /v1.0/me/messages
    attachment,     // POST /v1.0/me/messages/{id}/attachments
    uploadSession,  // POST /v1.0/me/messages/{id}/attachments/createUploadSession
    upload,         // PUT  /upload/{n} (the uploadUrl handed out)
    sendDraft,      // POST /v1.0/me/messages/{id}/send
    deleteDraft,    // DELETE /v1.0/me/messages/{id}
    authorize,      // GET  /{tenant}/oauth2/v2.0/authorize (the browser's visit)
    other,          // anything else: 404 unless scripted
};
const char* routeName(MsRoute route);

// One scripted reply.
struct MsReply {
    int status = 200;
    std::string body;
    std::string contentType = "application/json";
    std::chrono::milliseconds delay{0};  // waited before replying (cut short when the fake stops)
    std::vector<std::pair<std::string, std::string>> headers;

    static MsReply json(int status, const nlohmann::json& body, std::chrono::milliseconds delay = {});
    static MsReply text(int status, const std::string& body, const std::string& contentType = "text/plain");
    // An identity-platform failure: {"error":..., "error_description":...}, status 400 by default.
    static MsReply oauthError(const std::string& error, const std::string& description, int status = 400);
    // A Graph failure: {"error":{"code":...,"message":...}}.
    static MsReply graphError(int status, const std::string& code, const std::string& message);
    // A browser redirect (302) to `location`.
    static MsReply redirect(const std::string& location);
    // A successful token reply. An empty refresh token or scope leaves that key out.
    static MsReply tokens(const std::string& accessToken, const std::string& refreshToken, int64_t expiresIn = 3600,
                          const std::string& scope = "https://graph.microsoft.com/Mail.Send "
                                                     "https://graph.microsoft.com/User.Read");
};

// One request as received.
struct MsRequest {
    MsRoute route = MsRoute::other;
    std::string method;
    std::string target;  // path with query, as sent
    std::string path;    // path without query, decoded
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::map<std::string, std::string> form;  // the decoded form (or, for authorize, query) of identity requests
    std::string mime;                         // sendMail: the base64-decoded body
    std::string id;                           // the message id or upload number in the path
    std::string mailbox;                      // mail routes: "me", or the {address} of /users/{address}, lower case
    std::string tenant;                       // identity requests: the tenant segment of the path
    std::string clientID;                     // identity requests: client_id of the form or query
    std::chrono::steady_clock::time_point at;

    // The first header of that name (any letter case), or "".
    std::string header(const std::string& name) const;
    bool hasHeader(const std::string& name) const;
};

struct MsAttachment {
    std::string name;
    std::string contentType;
    std::string bytes;
    bool uploaded = false;  // through an upload session rather than one POST
};

struct MsDraft {
    std::string id;
    std::string mailbox;     // of the path it was made under, as MsRequest::mailbox
    nlohmann::json message;  // the JSON the draft was created with
    std::vector<MsAttachment> attachments;
    bool sent = false;
    bool deleted = false;
};

// An app registration the fake knows. With none registered every client ID is taken at any
// tenant; once one is, identity requests are refused as Microsoft refuses them: AADSTS90002 for
// a tenant it doesn't know, AADSTS700016 for a client ID that isn't registered in the tenant
// asked, AADSTS50194 for a single-tenant app at "organizations" or "common", AADSTS50011 on the
// authorize page for a redirect URI not registered, AADSTS7000218 for a device-code grant while
// public client flows are off.
struct MsApp {
    std::string clientID;
    std::string tenantID;              // the home tenant's directory ID (a GUID)
    std::vector<std::string> domains;  // the home tenant's verified domains
    bool multiTenant = false;          // registrations made in a tenant today are single-tenant
    bool publicClient = true;          // "Allow public client flows"
    std::vector<std::string> redirectURIs = {"http://localhost:2526/auth/callback"};
    // The certificates uploaded under Certificates & secrets (DER): a client-credentials grant
    // must sign its assertion with the key of one of them while it is valid.
    std::vector<std::string> certificates{};
    // Application permissions an admin consented to ("Mail.Send", "Mail.ReadWrite"): the app
    // token's roles, which let it act on every mailbox.
    std::set<std::string> appRoles{};
    // RBAC for Applications in Exchange Online: per mailbox (lower case), the application roles
    // assigned to the app scoped to it. They are not in the token; Graph applies them per request.
    std::map<std::string, std::set<std::string>> mailboxRoles{};
};

// What the signed-in user may do with another mailbox (a shared one), as an Exchange admin
// gave it under the mailbox's Delegation.
struct MsMailboxRights {
    bool sendAs = false;      // "Send as"
    bool fullAccess = false;  // "Read and manage (Full Access)"
};

// HTTPS instead of HTTP, as Microsoft serves: the certificate and key (PEM files) it shows,
// and the newest TLS version it speaks (0: any; TLS1_2_VERSION: a peer that offers only
// TLS 1.2).
struct MsTls {
    std::string certFile;
    std::string keyFile;
    int maxVersion = 0;
};

class FakeMicrosoft {
public:
    // Listens on 127.0.0.1:port (0 = any free port), over TLS when `tls` is given. Throws
    // std::runtime_error when it can't.
    explicit FakeMicrosoft(int port = 0, const std::optional<MsTls>& tls = std::nullopt);
    ~FakeMicrosoft();
    FakeMicrosoft(const FakeMicrosoft&) = delete;
    FakeMicrosoft& operator=(const FakeMicrosoft&) = delete;

    int port() const { return port_; }
    std::string base() const;  // "http://127.0.0.1:<port>", or https

    // Scripting. Queued replies are consumed in order; then the route's handler or default
    // reply answers; without either the built-in behaviour does.
    void reply(MsRoute route, MsReply reply);
    void replyOnce(MsRoute route, MsReply reply);
    void replySequence(MsRoute route, const std::vector<MsReply>& replies);
    void handle(MsRoute route, std::function<MsReply(const MsRequest&)> handler);
    void restoreDefault(MsRoute route);  // drops the route's script and queue

    // The redirect that the authorize page sends the browser back with: the request's
    // redirect_uri with these query parameters, plus its state unless `params` has one.
    static MsReply redirectBack(const MsRequest& authorize, std::vector<std::pair<std::string, std::string>> params);

    // Registers an app (see MsApp); a second one with the same client ID replaces the first.
    void registerApp(const MsApp& app);
    // Uploads a certificate (DER) to a registered app, or removes it, as an admin does.
    void addCertificate(const std::string& clientID, const std::string& der);
    void removeCertificate(const std::string& clientID, const std::string& der);
    // The clock the identity platform checks assertions and certificates against (Unix
    // seconds); the system's by default.
    void setClock(std::function<int64_t()> unixSeconds);
    // App-only tokens (client credentials) handed out, oldest first.
    std::vector<std::string> issuedAppTokens() const;

    // Built-in behaviour. The authorize page signs the user straight in: it hands out a code
    // bound to the request's PKCE challenge, redirect_uri and scope, which the token
    // endpoint then redeems once, only with the matching verifier.
    void setMailbox(const std::string& mail, const std::string& userPrincipalName);
    // The scope that built-in token replies grant; by default the Graph permissions asked for
    // (for the device grant: those of its device-code request), else Mail.Send and User.Read.
    void setGrantedScope(const std::string& scope);
    // While held, device-code grants answer "authorization_pending", as Microsoft does until
    // the user has entered the code; released, the next poll gets tokens.
    void holdDeviceSignIns(bool held);
    // Graph answers 401 to every access token issued so far.
    void revokeAccessTokens();
    // Another mailbox Graph knows, with the signed-in user's rights on it; /users/ of an address
    // it doesn't know is answered 404 ErrorInvalidUser. Sending as such a mailbox is refused as
    // Graph refuses it to a delegated sign-in: without Mail.Send.Shared in the access token
    // (403 ErrorAccessDenied), without Send as (403 ErrorSendAsDenied), through its own
    // sendMail also without Full Access (403 ErrorAccessDenied), and with a From that names
    // another mailbox (ErrorSendAsDenied). Its messages (drafts, attachments, upload sessions)
    // are never open to a delegated sign-in that holds only the scopes Ferrovane asks for:
    // 403 ErrorAccessDenied. A draft in the signed-in mailbox whose "from" names the mailbox
    // goes out with Send as and Mail.Send.Shared.
    void setMailboxRights(const std::string& address, MsMailboxRights rights);
    // Access and refresh tokens the fake has handed out, oldest first.
    std::vector<std::string> issuedAccessTokens() const;
    std::vector<std::string> issuedRefreshTokens() const;

    // Graph's time to answer: every Graph reply (not the identity platform's) waits this long
    // unless its script sets its own delay.
    void setGraphLatency(std::chrono::milliseconds latency);
    // The most Graph requests that were being answered at once.
    int peakGraphRequests() const;

    // What was received.
    std::vector<MsRequest> requests() const;
    std::vector<MsRequest> requests(MsRoute route) const;
    size_t count(MsRoute route) const;
    // Waits until at least n requests reached the route (its reply may still be on the way).
    bool waitFor(MsRoute route, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    void clearRequests();

    // MIME messages accepted by sendMail, and the drafts, in order of arrival.
    std::vector<std::string> sentMime() const;
    std::vector<MsDraft> drafts() const;

private:
    struct Script {
        std::vector<MsReply> queue;
        std::unique_ptr<MsReply> fixed;
        std::function<MsReply(const MsRequest&)> handler;
    };
    struct Upload {
        std::string draftID;
        std::string name, contentType;
        int64_t size = 0;
        std::string bytes;
        bool done = false;
    };

    void serve(const std::string& method, const void* req, void* res);
    MsReply builtIn(MsRequest& request);  // under mu_
    MsReply identity(MsRequest& request);
    MsReply graphRoute(MsRequest& request);
    MsReply tokenReply(const std::string& scopeAsked);
    // The refusal Graph gives a request of the signed-in user's token that sends as, or reaches
    // into, another mailbox than its own, if any (under mu_).
    std::optional<MsReply> otherMailboxRefusal(const MsRequest& request, const std::string& token) const;
    bool ownAddress(const std::string& address) const;  // under mu_
    // The client-credentials grant: the assertion checked as Microsoft checks it (under mu_).
    MsReply appTokenReply(const MsRequest& request);
    // Graph's answer to an app-only token that may not act on the request's mailbox, if any (under mu_).
    std::optional<MsReply> appAccessRefusal(const MsRequest& request, const std::string& clientID,
                                            const std::set<std::string>& roles) const;
    // The refusal Microsoft gives for the request's tenant and client ID, if any (under mu_).
    std::optional<MsReply> appRefusal(const MsRequest& request) const;
    void noteTokens(const MsReply& reply);  // under mu_

    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    bool tls_ = false;

    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    std::map<MsRoute, Script> scripts_;
    std::vector<MsRequest> requests_;
    std::string mail_ = "scanner@contoso.example";
    std::string upn_ = "scanner@contoso.example";
    std::string grantedScope_;
    std::map<std::string, std::string> deviceScopes_;
    std::vector<MsApp> apps_;
    bool deviceHeld_ = false;
    std::chrono::milliseconds graphLatency_{0};
    int graphRequests_ = 0, peakGraphRequests_ = 0;
    struct AuthCode {
        std::string challenge, redirectURI, scope;
        bool used = false;
    };
    std::map<std::string, AuthCode> authCodes_;
    std::vector<std::string> accessTokens_, refreshTokens_;
    std::map<std::string, std::string> tokenScopes_;  // access token -> the scope its reply granted
    std::map<std::string, MsMailboxRights> mailboxes_;  // lower-cased address -> the user's rights
    std::set<std::string> revoked_;
    struct AppToken {
        std::string clientID;
        std::set<std::string> roles;
    };
    std::map<std::string, AppToken> appTokens_;
    std::vector<std::string> appTokenOrder_;
    std::set<std::string> usedAssertionIDs_;
    std::function<int64_t()> clock_;
    std::vector<std::string> sentMime_;
    std::vector<MsDraft> drafts_;
    std::map<std::string, Upload> uploads_;
    int counter_ = 0;
};

}  // namespace ferrovane::testing
