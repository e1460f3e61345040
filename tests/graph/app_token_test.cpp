// The unattended sign-in against a fake Microsoft that checks the client assertion for real:
// its header and claims as Microsoft's page on certificate credentials gives them, the cached
// token, what each refusal tells people, what the token's roles allow, and a renewal that takes
// over only once Microsoft accepts it.
#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "auth_fixture.h"
#include "common/base64.h"
#include "graph/app_token.h"
#include "graph/certificate.h"
#include "graph/device_login.h"
#include "graph/sign_in_mode.h"
#include "support/unattended.h"

namespace ferrovane::graph {
namespace {

using namespace std::chrono_literals;
using authtest::ManualClock;
using testing::MsRoute;

nlohmann::json part(const std::string& jwt, int index) {
    size_t from = 0;
    for (int i = 0; i < index; ++i) from = jwt.find('.', from) + 1;
    size_t to = jwt.find('.', from);
    return nlohmann::json::parse(decodeBase64url(jwt.substr(from, to == std::string::npos ? to : to - from)), nullptr,
                                 false);
}

// A random UUID as RFC 4122 writes one: version 4, the RFC's variant, lower-case hex.
bool isRandomUUID(const std::string& text) {
    if (text.size() != 36) return false;
    for (size_t i = 0; i < text.size(); ++i) {
        bool dash = i == 8 || i == 13 || i == 18 || i == 23;
        bool hex = (text[i] >= '0' && text[i] <= '9') || (text[i] >= 'a' && text[i] <= 'f');
        if (dash ? text[i] != '-' : !hex) return false;
    }
    return text[14] == '4' && std::string_view("89ab").find(text[19]) != std::string_view::npos;
}

// The x5t#S256 of a stored certificate: base64url of the SHA-256 of its DER.
std::string x5tOf(const std::string& stored) {
    std::string der = certificateDER(stored);
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_Digest(der.data(), der.size(), digest, &len, EVP_sha256(), nullptr);
    return base64url(std::string(reinterpret_cast<char*>(digest), len));
}

class AppTokenTest : public ::testing::Test {
protected:
    void SetUp() override {
        clock.install();
        ms.setClock([] { return Time::now().unixSeconds(); });
        setEndpointsForTest(ms.base(), ms.base());
        setAppIDForTest(authtest::testAppID);
        store::resetConfigForTest();
        store::resetLogForTest();
        store::loadConfig();
        dropToken();
        ASSERT_FALSE(testing::setUpUnattended(ms));
    }
    void TearDown() override {
        dropToken();
        setClock(nullptr);
    }

    std::string assertionOf(size_t request) {
        auto sent = ms.requests(MsRoute::token);
        return request < sent.size() ? sent[request].form["client_assertion"] : "";
    }
    std::string logText() { return testing::readFile(data.data() / "log.txt"); }

    ManualClock clock;
    testing::DataFolder data;
    testing::FakeMicrosoft ms;
};

TEST_F(AppTokenTest, TheAssertionIsTheOneMicrosoftsPageDescribes) {
    auto access = token();
    ASSERT_TRUE(access) << access.error().text();
    EXPECT_EQ(*access, ms.issuedAppTokens().at(0));

    auto sent = ms.requests(MsRoute::token);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].path, "/" + testing::unattendedDomain + "/oauth2/v2.0/token");
    std::map<std::string, std::string> form = sent[0].form;
    std::string assertion = form["client_assertion"];
    form.erase("client_assertion");
    EXPECT_EQ(form, (std::map<std::string, std::string>{
                        {"client_assertion_type", "urn:ietf:params:oauth:client-assertion-type:jwt-bearer"},
                        {"client_id", testing::unattendedAppID},
                        {"grant_type", "client_credentials"},
                        {"scope", "https://graph.microsoft.com/.default"}}));

    EXPECT_EQ(part(assertion, 0), nlohmann::json({{"alg", "PS256"},
                                                  {"typ", "JWT"},
                                                  {"x5t#S256", x5tOf(store::getConfig().Certificate)}}));
    nlohmann::json claims = part(assertion, 1);
    const int64_t now = clock.now().unixSeconds();
    EXPECT_EQ(claims["aud"], ms.base() + "/" + testing::unattendedDomain + "/oauth2/v2.0/token");
    EXPECT_EQ(claims["iss"], testing::unattendedAppID);
    EXPECT_EQ(claims["sub"], testing::unattendedAppID);
    EXPECT_EQ(claims["nbf"], now);
    EXPECT_EQ(claims["iat"], now);
    EXPECT_EQ(claims["exp"], now + 600);
    std::string jti = claims["jti"];
    EXPECT_TRUE(isRandomUUID(jti)) << jti;
    EXPECT_EQ(claims.size(), 7u) << claims.dump();

    // The next one is another assertion, with a jti of its own.
    clock.advance(1h);
    ASSERT_TRUE(token());
    EXPECT_NE(part(assertionOf(1), 1)["jti"], jti);
}

TEST_F(AppTokenTest, TheTokenIsKeptUntilTwoMinutesBeforeItExpires) {
    ASSERT_TRUE(token());
    ASSERT_TRUE(token());
    EXPECT_EQ(ms.count(MsRoute::token), 1u);
    clock.advance(std::chrono::seconds(3599 - 120 - 1));
    ASSERT_TRUE(token());
    EXPECT_EQ(ms.count(MsRoute::token), 1u);
    clock.advance(2s);
    ASSERT_TRUE(token());
    EXPECT_EQ(ms.count(MsRoute::token), 2u);
    // A success is recorded for the daily check and the summary.
    EXPECT_EQ(store::getConfig().LastRefresh, clock.now());
    EXPECT_EQ(store::getConfig().SignInError, "");
}

// Each refusal comes from the fake's own checks, not a scripted reply: the certificate, the
// clock, the app and the tenant as Microsoft would find them. Scans then wait (signed out).
// {T} in `says` stands for the thumbprint of the certificate made for the case.
struct RefusalCase {
    const char* name;  // the test's name
    std::function<void(testing::FakeMicrosoft& ms, ManualClock& clock)> arrange;
    std::string says;
};

std::vector<RefusalCase> refusalCases() {
    return {
        {"NotUploaded",
         [](testing::FakeMicrosoft& ms, ManualClock&) {
             ms.removeCertificate(testing::unattendedAppID, certificateDER(store::getConfig().Certificate));
         },
         "Microsoft 365 doesn't know this PC's certificate (thumbprint {T}): it hasn't been uploaded to the app registration " + testing::unattendedAppID +
             " yet, or it was removed. Upload it there under Certificates & secrets"},
        {"ThePCsClockThreeHoursBehind",
         [](testing::FakeMicrosoft& ms, ManualClock&) { ms.setClock([] { return Time::now().unixSeconds() + 3 * 3600; }); },
         "Microsoft 365 refused the sign-in because this PC's clock is off"},
        {"Ended", [](testing::FakeMicrosoft&, ManualClock& clock) { clock.advance(2 * 366 * 24h); },
         "Microsoft 365 no longer accepts this PC's certificate (thumbprint {T}): it ended on "},
        {"AnotherApp",
         [](testing::FakeMicrosoft&, ManualClock&) {
             store::updateConfig([](store::Config& c) { c.AppID = "1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1"; });
         },
         "Microsoft 365 doesn't know the app registration 1c2d3e4f-5061-7283-94a5-b6c7d8e9f0a1 in the tenant "
         "contoso.onmicrosoft.com. Check both IDs under step 1 of the setup page."},
        {"UnknownTenant",
         [](testing::FakeMicrosoft&, ManualClock&) {
             store::updateConfig([](store::Config& c) { c.Tenant = "fabrikam.com"; });
         },
         "Microsoft 365 doesn't know the tenant fabrikam.com. Check the directory (tenant) ID under step 1"},
        // The registration people sign in to with a code: it allows public client flows.
        {"AnAppThatAllowsPublicClientFlows",
         [](testing::FakeMicrosoft& ms, ManualClock&) {
             testing::MsApp app = testing::unattendedApp();
             app.publicClient = true;
             app.certificates = {certificateDER(store::getConfig().Certificate)};
             ms.registerApp(app);
         },
         "Microsoft 365 refuses a certificate from the app registration " + testing::unattendedAppID +
             " because it allows public client flows (AADSTS700025). In the Entra admin center"},
    };
}

class AppTokenRefusalTest : public AppTokenTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(AppTokenRefusalTest, SaysWhatToDoAndScansWait) {
    GetParam().arrange(ms, clock);
    auto access = token();
    ASSERT_FALSE(access);
    EXPECT_TRUE(access.error().is(ErrorKind::signedOut));
    std::string recorded = store::getConfig().SignInError;
    std::string says = GetParam().says;
    if (size_t at = says.find("{T}"); at != std::string::npos)
        says.replace(at, 3, certificateInfo(store::getConfig().Certificate)->sha1);
    EXPECT_EQ(recorded.find(says), 0u) << recorded;
    EXPECT_EQ(access.error().text(), "signed out: " + recorded);
    EXPECT_EQ(store::getConfig().SignInErrorAt, clock.now());
}

INSTANTIATE_TEST_SUITE_P(EveryRefusal, AppTokenRefusalTest, ::testing::ValuesIn(refusalCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AppTokenTest, TheTokensRolesDecideWhetherLargeScansMayGo) {
    struct Case {
        std::set<std::string> consented;
        bool large;
    };
    // Consented Mail.Send without Mail.ReadWrite says no; with nothing consented the rights are
    // Exchange Online role assignments, which no token shows: Graph's answer decides.
    for (const Case& c : {Case{{}, true}, Case{{"Mail.Send"}, false}, Case{{"Mail.Send", "Mail.ReadWrite"}, true}}) {
        SCOPED_TRACE(::testing::PrintToString(c.consented));
        testing::MsApp app = testing::unattendedApp();
        app.appRoles = c.consented;
        app.certificates = {certificateDER(store::getConfig().Certificate)};
        ms.registerApp(app);
        dropToken();
        ASSERT_TRUE(token());
        EXPECT_EQ(store::getConfig().LargeGranted, c.large);
        EXPECT_EQ(appTokenGrants("Mail.Send"), c.consented.count("Mail.Send") > 0);
    }
}

TEST_F(AppTokenTest, ARenewalTakesOverOnlyOnceMicrosoftAcceptsIt) {
    ASSERT_TRUE(token());
    const std::string first = store::getConfig().Certificate;
    ASSERT_FALSE(makeNewCertificate());
    const std::string renewal = store::getConfig().NewCertificate;
    ASSERT_FALSE(renewal.empty());
    EXPECT_EQ(store::getConfig().Certificate, first);
    EXPECT_EQ(testing::readFile(certificateFile()), certificateDER(renewal)) << "the file is the one to upload";

    // Not uploaded yet: the current certificate goes on signing in, and nothing is refused.
    clock.advance(1h);
    ASSERT_TRUE(token());
    auto x5t = [&](size_t n) { return part(assertionOf(n), 0)["x5t#S256"].get<std::string>(); };
    ASSERT_EQ(ms.count(MsRoute::token), 3u);
    EXPECT_EQ(x5t(1), x5tOf(renewal)) << "the new one is tried first";
    EXPECT_EQ(x5t(2), x5tOf(first));
    EXPECT_EQ(store::getConfig().SignInError, "");
    EXPECT_EQ(store::getConfig().NewCertificate, renewal);

    // Uploaded: the next sign-in uses it, and from then on it is the one in use.
    ms.addCertificate(testing::unattendedAppID, certificateDER(renewal));
    clock.advance(1h);
    ASSERT_TRUE(token());
    EXPECT_EQ(x5t(3), x5tOf(renewal));
    EXPECT_EQ(store::getConfig().Certificate, renewal);
    EXPECT_EQ(store::getConfig().NewCertificate, "");
    EXPECT_EQ(store::getConfig().NewCertificateKey, "");
    EXPECT_NE(logText().find("Microsoft 365 accepted the new certificate (thumbprint " +
                             certificateInfo(renewal)->sha1),
              std::string::npos)
        << logText();
    EXPECT_NE(logText().find("The previous one (thumbprint " + certificateInfo(first)->sha1 + ") can be removed"),
              std::string::npos)
        << logText();

    // The old one can go from the app registration.
    ms.removeCertificate(testing::unattendedAppID, certificateDER(first));
    clock.advance(1h);
    ASSERT_TRUE(token());
    EXPECT_EQ(ms.count(MsRoute::token), 5u);
}

TEST_F(AppTokenTest, ARenewalNeverUploadedIsWhatToDoOnceTheOldOneEnds) {
    ASSERT_FALSE(makeNewCertificate());
    clock.advance(2 * 366 * 24h);
    auto access = token();
    ASSERT_FALSE(access);
    EXPECT_EQ(store::getConfig().SignInError.rfind("Microsoft 365 doesn't know this PC's certificate (thumbprint " +
                                                   certificateInfo(store::getConfig().NewCertificate)->sha1,
                                                   0),
              0u)
        << store::getConfig().SignInError;
}

TEST_F(AppTokenTest, SwitchingTheWayInDropsTheTokenAndSignsTheOtherWayOut) {
    ASSERT_TRUE(token());
    useDelegated();
    store::Config c = store::getConfig();
    EXPECT_EQ(c.Mode, "");
    EXPECT_EQ(c.Mailbox, "");
    EXPECT_EQ(c.Account, "");
    EXPECT_FALSE(c.Certificate.empty()) << "the certificate stays for later";
    auto access = token();
    ASSERT_FALSE(access);
    EXPECT_TRUE(access.error().is(ErrorKind::signedOut));
    EXPECT_EQ(ms.count(MsRoute::token), 1u);

    // Back again, with a delegated sign-in in between that the switch ends.
    store::updateConfig([](store::Config& c) {
        c.Account = "person@contoso.onmicrosoft.com";
        c.RefreshToken = "c2VhbGVk";
    });
    ASSERT_FALSE(useCertificate(testing::unattendedMailbox));
    c = store::getConfig();
    EXPECT_EQ(c.Mode, "certificate");
    EXPECT_EQ(c.Account, testing::unattendedMailbox);
    EXPECT_EQ(c.RefreshToken, "");
    EXPECT_NE(logText().find("so it signed person@contoso.onmicrosoft.com out"), std::string::npos) << logText();
    ASSERT_TRUE(token());
    EXPECT_EQ(ms.count(MsRoute::token), 2u);
}

// A sign-in as a mailbox neither starts nor, when it was under way, counts while Ferrovane sends
// unattended: the configured mailbox stays what "signed in" means.
TEST_F(AppTokenTest, ASignInAsAMailboxDoesntStartOrCountWhileUnattended) {
    auto started = startLogin();
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), sendsUnattended);
    tokenResp late;
    late.AccessToken = "late-access";
    late.RefreshToken = "late-refresh";
    late.ExpiresIn = 3600;
    Error err = saveTokens(late, signInApp(store::getConfig()));
    EXPECT_EQ(err.text(), sendsUnattended);
    EXPECT_EQ(store::getConfig().RefreshToken, "");
    EXPECT_EQ(store::getConfig().Account, testing::unattendedMailbox);
    auto access = token();
    ASSERT_TRUE(access);
    EXPECT_NE(*access, "late-access");
}

TEST_F(AppTokenTest, UnattendedNeedsTheOrganizationsOwnAppAndAMailbox) {
    useDelegated();
    store::updateConfig([](store::Config& c) { c.Tenant.clear(); });
    Error err = useCertificate(testing::unattendedMailbox);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text().rfind("Sending unattended with a certificate needs your organization's own app registration", 0),
              0u);
    EXPECT_EQ(store::getConfig().Mode, "");
    for (const char* bad : {"", "scans", "scans@contoso", "sc\"ans@contoso.com", "a b@contoso.com", "$x@contoso.com"}) {
        EXPECT_FALSE(cleanMailbox(bad)) << bad;
    }
    EXPECT_EQ(*cleanMailbox("  Scans@Contoso.COM "), "scans@contoso.com");
    EXPECT_EQ(*cleanMailbox("o'brien@contoso.com"), "o'brien@contoso.com");
}

}  // namespace
}  // namespace ferrovane::graph
