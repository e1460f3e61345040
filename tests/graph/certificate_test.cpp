// This PC's certificate for the unattended sign-in: what it says, that its key is kept only
// protected, and that it signs as JOSE's PS256 says (a salt of the digest's length, which is
// not OpenSSL's default).
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include "auth_fixture.h"
#include "common/base64.h"
#include "graph/certificate.h"

namespace ferrovane::graph {
namespace {

using authtest::ManualClock;

std::string hexDigest(const EVP_MD* md, const std::string& data) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), out, &len, md, nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) hex += format("%02X", out[i]);
    return hex;
}

X509* parse(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    return d2i_X509(nullptr, &p, static_cast<long>(der.size()));
}

// Verifies an RSASSA-PSS SHA-256 signature with the given salt length.
bool verifiesWithSalt(X509* cert, const std::string& data, const std::string& signature, int salt) {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* settings = nullptr;
    bool ok = EVP_DigestVerifyInit(ctx, &settings, EVP_sha256(), nullptr, X509_get0_pubkey(cert)) == 1 &&
              EVP_PKEY_CTX_set_rsa_padding(settings, RSA_PKCS1_PSS_PADDING) == 1 &&
              EVP_PKEY_CTX_set_rsa_mgf1_md(settings, EVP_sha256()) == 1 &&
              EVP_PKEY_CTX_set_rsa_pss_saltlen(settings, salt) == 1 &&
              EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(signature.data()), signature.size(),
                               reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
    EVP_MD_CTX_free(ctx);
    return ok;
}

class AppCertificateTest : public ::testing::Test {
protected:
    void SetUp() override { clock.install(); }
    void TearDown() override { setClock(nullptr); }

    ManualClock clock;
    testing::DataFolder data;
};

TEST_F(AppCertificateTest, NamesFerrovaneAndTheComputerAndLastsTwoYears) {
    auto made = makeAppCertificate("OFFICE-PC");
    ASSERT_TRUE(made) << made.error().text();
    std::string der = certificateDER(made->certificate);
    X509* cert = parse(der);
    ASSERT_NE(cert, nullptr);

    auto info = certificateInfo(made->certificate);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_NE(info->subject.find("CN=Ferrovane on OFFICE-PC"), std::string::npos) << info->subject;
    EXPECT_EQ(info->notAfter, addYears(clock.now(), 2));
    EXPECT_EQ(info->notBefore, clock.now().add(-std::chrono::hours(1)));
    EXPECT_EQ(info->sha1, hexDigest(EVP_sha1(), der));
    EXPECT_EQ(info->sha256, hexDigest(EVP_sha256(), der));
    // Its own key signed it, and that key is RSA of 2048 bits or more.
    EXPECT_EQ(X509_verify(cert, X509_get0_pubkey(cert)), 1);
    EXPECT_EQ(EVP_PKEY_get_base_id(X509_get0_pubkey(cert)), EVP_PKEY_RSA);
    EXPECT_GE(EVP_PKEY_get_bits(X509_get0_pubkey(cert)), 2048);
    X509_free(cert);

    // Each one is new.
    auto second = makeAppCertificate("OFFICE-PC");
    ASSERT_TRUE(second);
    EXPECT_NE(certificateInfo(second->certificate)->sha256, info->sha256);
}

TEST_F(AppCertificateTest, TheKeyIsKeptOnlyProtected) {
    auto made = makeAppCertificate("OFFICE-PC");
    ASSERT_TRUE(made);
    std::string sealed = decodeBase64(made->key);
    ASSERT_FALSE(sealed.empty());
    // As stored, no key parser makes anything of it ...
    const auto* p = reinterpret_cast<const unsigned char*>(sealed.data());
    EVP_PKEY* asStored = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(sealed.size()));
    EXPECT_EQ(asStored, nullptr);
    EVP_PKEY_free(asStored);
    // ... while unprotected it is the certificate's own key.
    auto plain = store::unprotect(sealed);
    ASSERT_TRUE(plain);
    p = reinterpret_cast<const unsigned char*>(plain->data());
    EVP_PKEY* key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(plain->size()));
    ASSERT_NE(key, nullptr);
    X509* cert = parse(certificateDER(made->certificate));
    EXPECT_EQ(EVP_PKEY_eq(key, X509_get0_pubkey(cert)), 1);
    EXPECT_EQ(sealed.find(*plain), std::string::npos);
    EVP_PKEY_free(key);
    X509_free(cert);
}

TEST_F(AppCertificateTest, SignsAsPS256WithASaltAsLongAsTheDigest) {
    auto made = makeAppCertificate("OFFICE-PC");
    ASSERT_TRUE(made);
    const std::string data = "eyJhbGciOiJQUzI1NiJ9.eyJzdWIiOiJ4In0";
    auto signature = signPS256(made->key, data);
    ASSERT_TRUE(signature) << signature.error().text();
    X509* cert = parse(certificateDER(made->certificate));
    EXPECT_EQ(signature->size(), 256u);
    EXPECT_TRUE(verifiesWithSalt(cert, data, *signature, 32));
    // OpenSSL's own choice when nobody sets one, which JOSE verifiers refuse.
    EXPECT_FALSE(verifiesWithSalt(cert, data, *signature, RSA_PSS_SALTLEN_MAX));
    EXPECT_FALSE(verifiesWithSalt(cert, data + "x", *signature, 32));
    X509_free(cert);
}

TEST_F(AppCertificateTest, WhatIsNoCertificateOrKeyIsRefusedInWords) {
    for (const std::string& stored : {std::string(), std::string("bm90IGEgY2VydGlmaWNhdGU="), std::string("%%%")}) {
        auto info = certificateInfo(stored);
        ASSERT_FALSE(info) << stored;
        EXPECT_NE(info.error().text().find("make a new one on the setup page"), std::string::npos);
    }
    auto signature = signPS256(encodeBase64("damaged"), "data");
    ASSERT_FALSE(signature);
    EXPECT_EQ(signature.error().text().rfind("This PC can't read the private key of its certificate", 0), 0u)
        << signature.error().text();
}

}  // namespace
}  // namespace ferrovane::graph
