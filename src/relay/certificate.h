#pragma once
// The TLS configuration for copiers: a self-signed RSA certificate made in memory at the
// first use, valid for this PC's name and LAN addresses, with the old protocol versions
// and cipher suites that copiers still speak. The legacy settings live on this context
// only; nothing else in the process (outgoing HTTPS above all) is loosened by it.

#include <memory>
#include <string>
#include <vector>

#include <openssl/ssl.h>

#include "common/error.h"

namespace ferrovane::relay {

using TLSConfig = std::shared_ptr<SSL_CTX>;

// The one configuration for copier TLS. The first call makes the key, the certificate and
// the context; every later call returns the same result, configuration or error, for the
// life of the process. Errors have the kind `certificate`.
Result<TLSConfig> copierTLS();

// Makes a new key, certificate and context for these DNS names ("localhost" is added
// after `host`) and IP addresses. copierTLS calls it once with hostname() and localIPs();
// tests call it directly.
Result<TLSConfig> makeCopierTLS(const std::string& host, const std::vector<std::string>& ips);

}  // namespace ferrovane::relay
