// The pending browser sign-ins: one use per state, ten minutes of life under a test clock,
// and a bound on how many are kept.
#include <gtest/gtest.h>
#include <openssl/sha.h>

#include "common/base64.h"
#include "graph/endpoints.h"
#include "store/config.h"
#include "support/files.h"
#include "web/browser_login.h"

namespace ferrovane::web {
namespace {

std::string stateOf(const std::string& url) {
    size_t at = url.find("&state=");
    return at == std::string::npos ? "" : url.substr(at + 7);
}

class BrowserLoginTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");
        store::loadConfig();
        setClock([this] { return now; });
    }
    void TearDown() override { setClock(nullptr); }

    testing::DataFolder folder;
    Time now = Time::fromUnix(1765000000);
};

bool base64url43(const std::string& text) {
    return text.size() == 43 && text.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") ==
                                    std::string::npos;
}

TEST_F(BrowserLoginTest, PkcePairIsAVerifierAndItsS256Challenge) {
    auto [verifier, challenge] = pkcePair();
    EXPECT_TRUE(base64url43(verifier)) << verifier;
    EXPECT_TRUE(base64url43(challenge)) << challenge;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(verifier.data()), verifier.size(), digest);
    std::string expected = encodeBase64(std::string_view(reinterpret_cast<char*>(digest), sizeof digest));
    expected.pop_back();  // "="
    for (char& c : expected) c = c == '+' ? '-' : c == '/' ? '_' : c;
    EXPECT_EQ(challenge, expected);
    EXPECT_NE(pkcePair().first, verifier);
}

TEST_F(BrowserLoginTest, AStateWorksOnceAndOnlyForTenMinutes) {
    auto first = startBrowserLogin();
    ASSERT_TRUE(first) << first.error().text();
    std::string state = stateOf(*first);
    ASSERT_TRUE(base64url43(state)) << *first;

    now = now.add(std::chrono::minutes(10));
    auto taken = takeState(state);
    ASSERT_TRUE(taken);  // exactly ten minutes old: still good
    EXPECT_TRUE(base64url43(taken->verifier));
    EXPECT_EQ(taken->scope, graph::scopeBasic());
    EXPECT_FALSE(takeState(state)) << "a state can be used once";

    auto second = startBrowserLogin();
    ASSERT_TRUE(second);
    now = now.add(std::chrono::minutes(11));
    EXPECT_FALSE(takeState(stateOf(*second)));
    EXPECT_EQ(pendingAuthCount(), 0u) << "the old entry is gone once asked for";
    EXPECT_FALSE(takeState(""));
}

TEST_F(BrowserLoginTest, OldEntriesArePurgedByTheNextStartAndTheTableIsBounded) {
    auto old = startBrowserLogin();
    ASSERT_TRUE(old);
    now = now.add(std::chrono::minutes(11));
    EXPECT_EQ(pendingAuthCount(), 1u) << "nothing is purged before the next start";
    ASSERT_TRUE(startBrowserLogin());
    EXPECT_EQ(pendingAuthCount(), 1u);

    std::vector<std::string> states;
    for (int i = 0; i < 150; i++) {
        now = now.add(std::chrono::seconds(1));
        auto url = startBrowserLogin();
        ASSERT_TRUE(url);
        states.push_back(stateOf(*url));
    }
    EXPECT_EQ(pendingAuthCount(), maxPendingAuths);
    EXPECT_FALSE(takeState(states[0])) << "the oldest was dropped";
    EXPECT_TRUE(takeState(states.back()));
}

TEST_F(BrowserLoginTest, TheScopeAsksForMailReadWriteWhenLargeScansAreAllowed) {
    store::updateConfig([](store::Config& c) { c.AllowLarge = true; });
    auto url = startBrowserLogin();
    ASSERT_TRUE(url);
    auto taken = takeState(stateOf(*url));
    ASSERT_TRUE(taken);
    EXPECT_EQ(taken->scope, graph::scopeLarge());
}

TEST_F(BrowserLoginTest, NoAppIDNoSignIn) {
    graph::setNoAppIDForTest();
    auto url = startBrowserLogin();
    ASSERT_FALSE(url);
    EXPECT_EQ(url.error().text(), graph::noAppIDError);
}

}  // namespace
}  // namespace ferrovane::web
