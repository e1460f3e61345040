#pragma once
// The proxy that requests to Microsoft and the webhook go through when the system names one.
// On Linux that is the environment (http_proxy, https_proxy, no_proxy), which libcurl reads
// itself. Windows keeps it in its own settings: the machine's WinHTTP proxy (`netsh winhttp
// set proxy`, what a service uses), else the signed-in person's Internet Options.

#include <optional>
#include <string>

namespace ferrovane::platform {

struct ProxySetting {
    std::string address;  // "host:port", as libcurl's CURLOPT_PROXY takes it
    std::string bypass;   // hosts that go direct, as CURLOPT_NOPROXY takes them ("" = none)
};

// The system's proxy for HTTPS requests, when there is one that libcurl would not find in
// the environment by itself.
std::optional<ProxySetting> systemProxy();

// Windows' form of a proxy setting, as WinHTTP and Internet Options give it: "host:port", or
// per scheme "http=host:port;https=host:port", and a bypass list "*.contoso.com;<local>".
// Nothing when it names no proxy for HTTPS.
std::optional<ProxySetting> proxyFromWindowsForm(const std::string& proxy, const std::string& bypass);

}  // namespace ferrovane::platform
