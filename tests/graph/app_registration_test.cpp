// The two IDs of an organization's own app registration as people type them.
#include "graph/app_registration.h"

#include <gtest/gtest.h>

namespace ferrovane::graph {
namespace {

TEST(AppRegistration, IDsAreCheckedTrimmedAndLowerCased) {
    struct Case {
        const char* text;
        bool tenant;  // else the app ID
        const char* want;  // nullptr: refused
    };
    const Case cases[] = {
        {"0B1C2D3E-4F50-6172-8394-A5B6C7D8E9F0", false, "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"},
        {"  0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0\n", false, "0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0"},
        {"", false, ""},
        {"0b1c2d3e4f5061728394a5b6c7d8e9f0", false, nullptr},     // no dashes
        {"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f", false, nullptr},  // 35 characters
        {"{0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0}", false, nullptr},
        {"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9fz", false, nullptr},
        {"0b1c2d3e-4f50-6172-8394-a5b6c7d8e9f0 x", false, nullptr},
        {"7F3E9A10-2B4C-4D5E-8F60-718293A4B5C6", true, "7f3e9a10-2b4c-4d5e-8f60-718293a4b5c6"},
        {"Contoso.OnMicrosoft.com", true, "contoso.onmicrosoft.com"},
        {"office-1.example.co.uk", true, "office-1.example.co.uk"},
        {"organizations", true, ""},
        {" Organizations ", true, ""},
        {"", true, ""},
        {"contoso", true, nullptr},
        {"common", true, nullptr},
        {"contoso..com", true, nullptr},
        {".contoso.com", true, nullptr},
        {"-contoso.com", true, nullptr},
        {"contoso-.com", true, nullptr},
        {"contoso.com/oauth2", true, nullptr},
        {"con toso.com", true, nullptr},
        {"..", true, nullptr},
        {"contoso.com%2F", true, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto got = c.tenant ? cleanTenant(c.text) : cleanAppID(c.text);
        if (c.want == nullptr) {
            ASSERT_FALSE(got.has_value());
            EXPECT_NE(got.error().text().find(c.tenant ? "directory (tenant) ID" : "application (client) ID"),
                      std::string::npos);
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().text();
            EXPECT_EQ(*got, c.want);
        }
    }
    // A label of 64 characters, and a name longer than 253, are no domain names.
    EXPECT_FALSE(cleanTenant(std::string(64, 'a') + ".com").has_value());
    EXPECT_TRUE(cleanTenant(std::string(63, 'a') + ".com").has_value());
    std::string longName;
    while (longName.size() < 254) longName += "abcdefghi.";
    EXPECT_FALSE(cleanTenant(longName + "com").has_value());
}

}  // namespace
}  // namespace ferrovane::graph
