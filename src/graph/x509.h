#pragma once
// What the certificates Ferrovane makes have in common, the copiers' for TLS and the app's for
// signing in: OpenSSL's objects freed when they go, OpenSSL's words for a failure, an X.509
// extension added, and a certificate's time read.

#include <memory>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509v3.h>

#include "common/error.h"
#include "common/time.h"

namespace ferrovane::graph {

struct OpenSSLFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(X509_EXTENSION* p) const { X509_EXTENSION_free(p); }
    void operator()(GENERAL_NAMES* p) const { GENERAL_NAMES_free(p); }
    void operator()(GENERAL_NAME* p) const { GENERAL_NAME_free(p); }
    void operator()(ASN1_OCTET_STRING* p) const { ASN1_OCTET_STRING_free(p); }
    void operator()(PKCS8_PRIV_KEY_INFO* p) const { PKCS8_PRIV_KEY_INFO_free(p); }
};
template <class T>
using OpenSSLOwned = std::unique_ptr<T, OpenSSLFree>;

// "`what`: " and OpenSSL's own words for what just failed, its error queue emptied.
Error opensslError(const std::string& what, ErrorKind kind = ErrorKind::none);

// Adds the extension written as OpenSSL's configuration writes it ("critical,CA:FALSE").
bool addExtension(X509* cert, int nid, const char* value);

// A certificate's time (notBefore, notAfter) in UTC; the zero time when it can't be read.
Time timeOf(const ASN1_TIME* t);

}  // namespace ferrovane::graph
