// Windows data protection at machine scope, as the stored sign-in uses it.
#include <gtest/gtest.h>

#include <string>

#include "common/text.h"
#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

const std::string token = "0.AXkA-refresh-token-of-the-mailbox.AgABAAEAAADnfolhJpSnRYB1SVj-Hgd8AgDs_wUA9P";

std::string sealed(std::string_view plain) {
    auto s = protect(plain);
    EXPECT_TRUE(s) << (s ? "" : s.error().text());
    return s ? *s : std::string();
}

TEST(WindowsProtection, RoundTrips) {
    const std::string cases[] = {
        token,
        "x",
        std::string("bytes\0with\0zeros\xff\xfe", 18),
        std::string(200000, 'q'),
    };
    for (const auto& plain : cases) {
        SCOPED_TRACE(plain.size());
        std::string s = sealed(plain);
        // A short text can turn up in the protected bytes by chance; a long one must not.
        if (plain.size() >= 8) {
            EXPECT_EQ(s.find(plain.substr(0, 16)), std::string::npos);
        }
        auto back = unprotect(s);
        ASSERT_TRUE(back) << back.error().text();
        EXPECT_EQ(*back, plain);
    }
}

TEST(WindowsProtection, EmptyInGivesEmptyOut) {
    auto p = protect("");
    ASSERT_TRUE(p);
    EXPECT_EQ(*p, "");
    auto u = unprotect("");
    ASSERT_TRUE(u);
    EXPECT_EQ(*u, "");
}

// A config.json from the Linux edition, another computer's or a changed one: the stored
// sign-in cannot be opened, and nothing of it shows in the error.
TEST(WindowsProtection, ChangedOrForeignBytesAreRefused) {
    const std::string longToken = token + std::string(1000, 'z');
    std::string s = sealed(longToken);
    auto flip = [&](size_t i) {
        std::string t = s;
        t[i] = static_cast<char>(t[i] ^ 0x01);
        return t;
    };
    // The Linux edition's form: version 1, a 12-byte nonce, the AES-GCM ciphertext and its tag.
    std::string linuxForm(1, '\x01');
    linuxForm += std::string(12, '\x5a') + std::string(longToken.size(), '\x33') + std::string(16, '\x77');
    struct Case {
        const char* name;
        std::string bytes;
    };
    const Case cases[] = {
        {"ciphertext", flip(s.size() / 2)},
        {"last byte", flip(s.size() - 1)},
        {"cut short", s.substr(0, s.size() - 1)},
        {"half", s.substr(0, s.size() / 2)},
        {"from the Linux edition", linuxForm},
        {"not protected at all", longToken},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto back = unprotect(c.bytes);
        ASSERT_FALSE(back);
        EXPECT_TRUE(startsWith(back.error().text(), "couldn't open the protected data: ")) << back.error().text();
        EXPECT_EQ(back.error().text().find("refresh-token"), std::string::npos);
    }
}

}  // namespace
}  // namespace ferrovane::platform
