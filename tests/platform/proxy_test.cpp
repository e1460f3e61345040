#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "platform/proxy.h"

namespace ferrovane::platform {
namespace {

// Windows' proxy settings as `netsh winhttp set proxy` and Internet Options write them.
TEST(ProxyTest, WindowsFormBecomesWhatLibcurlTakes) {
    struct Case {
        const char* proxy;
        const char* bypass;
        std::optional<std::string> address;
        std::vector<std::string> bypassed;
    };
    const std::vector<Case> cases = {
        {"proxy.contoso.com:8080", "", "proxy.contoso.com:8080", {}},
        {"http=web:80;https=secure:8443", "", "secure:8443", {}},
        {"HTTPS=secure:8443 http=web:80", "", "secure:8443", {}},
        {"http=web:80", "", std::nullopt, {}},  // nothing for HTTPS: direct
        {"", "", std::nullopt, {}},
        {"proxy:3128", "*.contoso.com;<local> 10.*;;intranet", "proxy:3128",
         {"*.contoso.com", "<local>", "10.*", "intranet"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proxy) + " | " + c.bypass);
        auto setting = proxyFromWindowsForm(c.proxy, c.bypass);
        ASSERT_EQ(setting.has_value(), c.address.has_value());
        if (!setting) continue;
        EXPECT_EQ(setting->address, *c.address);
        EXPECT_EQ(setting->bypass, c.bypassed);
    }
}

// A webhook on the local network is reached direct when the bypass list names it the way
// Windows does: wildcards and <local> included.
TEST(ProxyTest, TheBypassListIsReadAsWindowsReadsIt) {
    const auto setting =
        proxyFromWindowsForm("proxy:3128", "*.contoso.com;<local>;10.*;192.168.1.*;https://Files.Example.com:8443");
    ASSERT_TRUE(setting);
    struct Case {
        const char* host;
        bool direct;
    };
    const Case cases[] = {
        {"teams.contoso.com", true},
        {"a.b.contoso.com:8443", true},
        {"contoso.com", false},
        {"teams.contoso.com.example.net", false},
        {"printer", true},
        {"printer:8080", true},
        {"10.1.2.3", true},
        {"10.1.2.3:8080", true},
        {"110.1.2.3", false},
        {"192.168.1.20", true},
        {"192.168.10.20", false},
        {"FILES.example.com", true},
        {"files.example.com.evil.example", false},
        {"graph.microsoft.com", false},
        {"login.microsoftonline.com:443", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(bypassesProxy(*setting, c.host), c.direct);
    }
    EXPECT_FALSE(bypassesProxy({"proxy:3128", {"intranet"}}, "printer"));  // no <local>: names go through it too
    EXPECT_FALSE(bypassesProxy({"proxy:3128", {}}, "printer"));
}

}  // namespace
}  // namespace ferrovane::platform
