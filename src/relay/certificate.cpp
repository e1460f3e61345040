#include "relay/certificate.h"

#include <ctime>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "common/time.h"
#include "graph/x509.h"
#include "platform/platform.h"
#include "platform/socket.h"

namespace ferrovane::relay {

namespace {

// TLS 1.2 and below, in the order the server prefers them: the ECDHE suites with
// authenticated encryption (GCM, ChaCha20) first, so every client that can use one gets
// one; then the ECDHE CBC suites, then RSA key exchange for older copiers.
// Security level 0 lets TLS 1.0 and SHA-1 handshakes through on this context only.
constexpr const char* copierCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-CHACHA20-POLY1305:ECDHE-ECDSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES128-SHA:ECDHE-RSA-AES256-SHA:"
    "AES128-GCM-SHA256:AES256-GCM-SHA384:AES128-SHA:AES256-SHA:@SECLEVEL=0";

constexpr int64_t day = 24 * 60 * 60;

template <class T>
using Owned = graph::OpenSSLOwned<T>;
using graph::addExtension;

Error certError(const std::string& what) { return graph::opensslError(what, ErrorKind::certificate); }

bool addDNSName(GENERAL_NAMES* names, const std::string& name) {
    Owned<GENERAL_NAME> gen(GENERAL_NAME_new());
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    if (!gen || text == nullptr) {
        ASN1_IA5STRING_free(text);
        return false;
    }
    if (ASN1_STRING_set(text, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(text);
        return false;
    }
    GENERAL_NAME_set0_value(gen.get(), GEN_DNS, text);
    if (sk_GENERAL_NAME_push(names, gen.get()) == 0) return false;
    gen.release();
    return true;
}

// An address that is not an IP address text is left out rather than failing the certificate.
bool addIPAddress(GENERAL_NAMES* names, const std::string& address) {
    auto raw = platform::parseIP(address);
    if (!raw) return true;
    Owned<GENERAL_NAME> gen(GENERAL_NAME_new());
    Owned<ASN1_OCTET_STRING> octets(ASN1_OCTET_STRING_new());
    if (!gen || !octets || ASN1_OCTET_STRING_set(octets.get(), raw->data(), static_cast<int>(raw->size())) != 1)
        return false;
    GENERAL_NAME_set0_value(gen.get(), GEN_IPADD, octets.release());
    if (sk_GENERAL_NAME_push(names, gen.get()) == 0) return false;
    gen.release();
    return true;
}

Result<Owned<X509>> makeCertificate(EVP_PKEY* key, const std::string& host, const std::vector<std::string>& ips) {
    Owned<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1) return fail(certError("couldn't start the certificate"));

    // A random serial below 2^62.
    unsigned char bytes[8];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return fail(certError("couldn't draw a serial number"));
    uint64_t serial = 0;
    for (unsigned char b : bytes) serial = (serial << 8) | b;
    serial &= (uint64_t(1) << 62) - 1;
    if (ASN1_INTEGER_set_uint64(X509_get_serialNumber(cert.get()), serial) != 1)
        return fail(certError("couldn't set the serial number"));

    X509_NAME* name = X509_get_subject_name(cert.get());
    auto entry = [&](const char* field) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_ASC,
                                          reinterpret_cast<const unsigned char*>("Ferrovane"), -1, -1, 0) == 1;
    };
    if (!entry("O") || !entry("CN") || X509_set_issuer_name(cert.get(), name) != 1)
        return fail(certError("couldn't name the certificate"));

    // A day of slack before now covers copiers whose clock runs behind.
    int64_t now = Time::now().unixSeconds();
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now - day)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(addYears(Time::fromUnix(now), 20).unixSeconds())) == nullptr)
        return fail(certError("couldn't set the validity"));

    if (X509_set_pubkey(cert.get(), key) != 1) return fail(certError("couldn't add the public key"));

    if (!addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth"))
        return fail(certError("couldn't add the key usage"));

    Owned<GENERAL_NAMES> names(sk_GENERAL_NAME_new_null());
    bool ok = names && addDNSName(names.get(), host) && addDNSName(names.get(), "localhost");
    for (const auto& ip : ips) ok = ok && addIPAddress(names.get(), ip);
    if (!ok || X509_add1_ext_i2d(cert.get(), NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1)
        return fail(certError("couldn't add the names and addresses"));

    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail(certError("couldn't sign the certificate"));
    if (i2d_X509(cert.get(), nullptr) <= 0) return fail(certError("couldn't encode the certificate"));
    return cert;
}

}  // namespace

Result<TLSConfig> makeCopierTLS(const std::string& host, const std::vector<std::string>& ips) {
    ERR_clear_error();
    Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
    if (!key) return fail(certError("couldn't make the RSA key"));

    auto cert = makeCertificate(key.get(), host, ips);
    if (!cert) return fail(cert.error());

    TLSConfig ctx(SSL_CTX_new(TLS_server_method()), SSL_CTX_free);
    if (!ctx) return fail(certError("couldn't set up TLS"));
    if (SSL_CTX_use_certificate(ctx.get(), cert->get()) != 1 || SSL_CTX_use_PrivateKey(ctx.get(), key.get()) != 1 ||
        SSL_CTX_check_private_key(ctx.get()) != 1)
        return fail(certError("couldn't load the certificate"));
    if (SSL_CTX_set_min_proto_version(ctx.get(), TLS1_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx.get(), TLS1_3_VERSION) != 1)
        return fail(certError("couldn't set the TLS versions"));
    if (SSL_CTX_set_cipher_list(ctx.get(), copierCiphers) != 1) return fail(certError("couldn't set the cipher suites"));
    SSL_CTX_set_options(ctx.get(), SSL_OP_CIPHER_SERVER_PREFERENCE);
    return ctx;
}

Result<TLSConfig> copierTLS() {
    // Made once: the RSA key takes a moment, and a failure is final for the process.
    static const Result<TLSConfig> made = makeCopierTLS(platform::hostname(), platform::localIPs());
    return made;
}

}  // namespace ferrovane::relay
