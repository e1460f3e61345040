/*
 * Runs pairs of a Windows proxy string and bypass list through proxyFromWindowsForm and compares
 * the address and no-proxy list that come out.
 */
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
        std::string noProxy;
    };
    // In the last case *.contoso.com loses its star, while <local> and 10.* are left out, which
    // gives .contoso.com,intranet.
    const std::vector<Case> cases = {
        {"proxy.contoso.com:8080", "", "proxy.contoso.com:8080", ""},
        {"http=web:80;https=secure:8443", "", "secure:8443", ""},
        {"HTTPS=secure:8443 http=web:80", "", "secure:8443", ""},
        {"http=web:80", "", std::nullopt, ""},  // nothing for HTTPS: direct
        {"", "", std::nullopt, ""},
        {"proxy:3128", "*.contoso.com;<local>;10.*;intranet", "proxy:3128", ".contoso.com,intranet"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.proxy) + " | " + c.bypass);
        auto setting = proxyFromWindowsForm(c.proxy, c.bypass);
        // This has to stop the test on a mismatch, because *c.address below may only be read when
        // both sides hold a value.
        ASSERT_EQ(setting.has_value(), c.address.has_value());
        if (!setting) continue;
        EXPECT_EQ(setting->address, *c.address);
        EXPECT_EQ(setting->bypass, c.noProxy);
    }
}

}  // namespace
}  // namespace ferrovane::platform
