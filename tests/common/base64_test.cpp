// Base64 as an SMTP client's response must be (exactly), and base64url as JOSE and PKCE use it
// (no padding, nothing else taken).

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/base64.h"

namespace ferrovane {
namespace {

TEST(Base64Test, DecodesOnlyExactBase64) {
    struct Case {
        std::string text;
        std::optional<std::string> data;
    };
    const Case cases[] = {
        {"", std::string()},
        {"dXNlcg==", std::string("user")},
        {"AHUAcA==", std::string("\0u\0p", 4)},
        {"YWJj", std::string("abc")},
        {"YWI=", std::string("ab")},
        {"dXNlcg", std::nullopt},
        {"dXN lcg==", std::nullopt},
        {"dXNlcg=x", std::nullopt},
        {"%%%%", std::nullopt},
        {"====", std::nullopt},
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(decodeBase64Exact(tc.text), tc.data) << tc.text;
    }
    EXPECT_EQ(encodeBase64("Username:"), "VXNlcm5hbWU6");
    EXPECT_EQ(encodeBase64(""), "");
    EXPECT_EQ(*decodeBase64Exact(encodeBase64(std::string("\0\xff\x10 bytes", 9))), std::string("\0\xff\x10 bytes", 9));
}

TEST(Base64urlTest, TakesOnlyUnpaddedBase64url) {
    struct Case {
        std::string text;
        std::string data;  // "" for a refusal
    };
    const Case cases[] = {
        {"dXNlcg", "user"},
        {"YWJj", "abc"},
        {"YWI", "ab"},
        {"-_8", "\xfb\xff"},
        {"dXNlcg==", ""},  // padded
        {"+/8", ""},       // the standard alphabet
        {"dXN lcg", ""},
        {"dXNlc", ""},     // a length no bytes have
        {"e30.e30", ""},   // two parts of a token, not one
    };
    for (const auto& tc : cases) {
        EXPECT_EQ(decodeBase64url(tc.text), tc.data) << tc.text;
    }
    const std::string bytes("\0\xfb\xff\x10 bytes?", 11);
    EXPECT_EQ(base64url(bytes).find_first_of("+/="), std::string::npos) << base64url(bytes);
    EXPECT_EQ(decodeBase64url(base64url(bytes)), bytes);
}

}  // namespace
}  // namespace ferrovane
