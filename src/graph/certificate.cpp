#include "graph/certificate.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "common/base64.h"
#include "common/text.h"
#include "graph/x509.h"
#include "store/protect.h"

namespace ferrovane::graph {

namespace {

template <class T>
using Owned = OpenSSLOwned<T>;

std::string hexOf(const unsigned char* bytes, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += format("%02X", bytes[i]);
    return out;
}

std::string digestHex(const EVP_MD* md, const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, md, nullptr) != 1) return "";
    return hexOf(digest, len);
}

Result<Owned<X509>> selfSigned(EVP_PKEY* key, const std::string& computer) {
    Owned<X509> cert(X509_new());
    if (!cert || X509_set_version(cert.get(), X509_VERSION_3) != 1)
        return fail(opensslError("couldn't start the certificate"));
    unsigned char serial[16];
    if (RAND_bytes(serial, sizeof serial) != 1) return fail(opensslError("couldn't draw a serial number"));
    serial[0] &= 0x7f;  // a positive number
    BIGNUM* number = BN_bin2bn(serial, sizeof serial, nullptr);
    bool serialSet = number != nullptr && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert.get())) != nullptr;
    BN_free(number);
    if (!serialSet) return fail(opensslError("couldn't set the serial number"));

    X509_NAME* name = X509_get_subject_name(cert.get());
    std::string common = "Ferrovane on " + computer;
    auto entry = [&](const char* field, const std::string& value) {
        return X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(value.data()),
                                          static_cast<int>(value.size()), -1, 0) == 1;
    };
    if (!entry("CN", common) || !entry("O", "Ferrovane") || X509_set_issuer_name(cert.get(), name) != 1)
        return fail(opensslError("couldn't name the certificate"));

    Time now = Time::now();
    if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), static_cast<time_t>(now.unixSeconds() - 3600)) == nullptr ||
        ASN1_TIME_set(X509_getm_notAfter(cert.get()), static_cast<time_t>(addYears(now, 2).unixSeconds())) == nullptr)
        return fail(opensslError("couldn't set the validity"));
    if (X509_set_pubkey(cert.get(), key) != 1) return fail(opensslError("couldn't add the public key"));
    if (!addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash"))
        return fail(opensslError("couldn't add the key usage"));
    if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return fail(opensslError("couldn't sign the certificate"));
    return cert;
}

Result<std::string> derOf(X509* cert) {
    unsigned char* out = nullptr;
    int n = i2d_X509(cert, &out);
    if (n <= 0) return fail(opensslError("couldn't encode the certificate"));
    std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_free(out);
    return der;
}

Result<store::Secret> pkcs8Of(EVP_PKEY* key) {
    Owned<PKCS8_PRIV_KEY_INFO> info(EVP_PKEY2PKCS8(key));
    unsigned char* out = nullptr;
    int n = info ? i2d_PKCS8_PRIV_KEY_INFO(info.get(), &out) : 0;
    if (n <= 0) return fail(opensslError("couldn't encode the private key"));
    store::Secret der;
    der.text.assign(reinterpret_cast<char*>(out), static_cast<size_t>(n));
    OPENSSL_clear_free(out, static_cast<size_t>(n));
    return der;
}

const char* unreadableKey =
    "This PC can't read the private key of its certificate: the settings were made on another computer, or damaged. "
    "Make a new certificate under step 1 of the setup page and upload it to the app registration.";

}  // namespace

Result<StoredCertificate> makeAppCertificate(const std::string& computer) {
    ERR_clear_error();
    Owned<EVP_PKEY> key(EVP_RSA_gen(2048));
    if (!key) return fail(opensslError("couldn't make the RSA key"));
    auto cert = selfSigned(key.get(), computer);
    if (!cert) return fail(cert.error());
    auto der = derOf(cert->get());
    if (!der) return fail(der.error());
    auto pkcs8 = pkcs8Of(key.get());
    if (!pkcs8) return fail(pkcs8.error());
    auto sealed = store::protectSetting(pkcs8->text);
    if (!sealed) return fail(Error::wrap("couldn't protect the certificate's private key: ", sealed.error()));
    return StoredCertificate{encodeBase64(*der), *sealed};
}

std::string certificateDER(const std::string& stored) { return decodeBase64(stored); }

Result<CertificateInfo> certificateInfo(const std::string& stored) {
    std::string der = certificateDER(stored);
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    Owned<X509> cert(der.empty() ? nullptr : d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) {
        ERR_clear_error();
        return fail("the stored certificate isn't one Ferrovane can read; make a new one on the setup page");
    }
    CertificateInfo info;
    info.sha1 = digestHex(EVP_sha1(), der);
    info.sha256 = digestHex(EVP_sha256(), der);
    char name[512];
    X509_NAME_oneline(X509_get_subject_name(cert.get()), name, sizeof name);
    info.subject = name;
    info.notBefore = timeOf(X509_get0_notBefore(cert.get()));
    info.notAfter = timeOf(X509_get0_notAfter(cert.get()));
    return info;
}

Result<std::string> signPS256(const std::string& storedKey, std::string_view data) {
    store::Secret pkcs8 = store::unprotectSetting(storedKey);
    if (pkcs8.text.empty()) return fail(unreadableKey);
    const auto* p = reinterpret_cast<const unsigned char*>(pkcs8.text.data());
    Owned<EVP_PKEY> key(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(pkcs8.text.size())));
    if (!key) {
        ERR_clear_error();
        return fail(unreadableKey);
    }
    Owned<EVP_MD_CTX> ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* settings = nullptr;  // owned by ctx
    size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(data.data());
    if (!ctx || EVP_DigestSignInit(ctx.get(), &settings, EVP_sha256(), nullptr, key.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(settings, EVP_sha256()) != 1 ||
        // OpenSSL's own default is the longest salt that fits; JOSE fixes it at the digest's length.
        EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_DigestSign(ctx.get(), nullptr, &length, bytes, data.size()) != 1)
        return fail(opensslError("couldn't sign the sign-in request"));
    std::string signature(length, '\0');
    if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length, bytes, data.size()) != 1)
        return fail(opensslError("couldn't sign the sign-in request"));
    signature.resize(length);
    return signature;
}

}  // namespace ferrovane::graph
