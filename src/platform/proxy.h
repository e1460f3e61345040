#pragma once
// The proxy that requests to Microsoft and the webhook go through when the system names one.
// On Linux that is the environment (http_proxy, https_proxy, no_proxy), which libcurl reads
// itself. Windows keeps it in its own settings: the machine's WinHTTP proxy (`netsh winhttp
// set proxy`, what a service uses), else the signed-in person's Internet Options.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ferrovane::platform {

struct ProxySetting {
    std::string address;              // "host:port", as libcurl's CURLOPT_PROXY takes it
    std::vector<std::string> bypass;  // the hosts that go direct, in Windows' form (bypassesProxy)
};

// The system's proxy for HTTPS requests, when there is one that libcurl would not find in
// the environment by itself.
std::optional<ProxySetting> systemProxy();

// Windows' form of a proxy setting, as WinHTTP and Internet Options give it: "host:port", or
// per scheme "http=host:port;https=host:port", and a bypass list "*.contoso.com;10.*;<local>".
// Nothing when it names no proxy for HTTPS.
std::optional<ProxySetting> proxyFromWindowsForm(const std::string& proxy, const std::string& bypass);

// True when a request to `host` (a URL's host, with its port when the URL names one) goes
// direct: an entry of the bypass list names it, letter case aside, where * stands for any
// characters ("*.contoso.com", "10.*", "192.168.1.*") and "<local>" for every name without a
// dot ("intranet"). A scheme or port in an entry is not looked at. libcurl's own list has no
// form for the last two.
bool bypassesProxy(const ProxySetting& proxy, std::string_view host);

// Tests: `proxy` stands in for the system's setting in this process; nothing gives the
// system's back.
void setSystemProxyForTest(std::optional<ProxySetting> proxy);

}  // namespace ferrovane::platform
