#pragma once
// The key pair and self-signed certificate with which Ferrovane signs in as the app when it
// sends unattended, and the signature of the client assertion that proves it holds the key.
// The private key leaves memory only protected with `protect`; the certificate is public.

#include <string>
#include <string_view>

#include "common/error.h"
#include "common/time.h"

namespace ferrovane::graph {

// A certificate as people and Microsoft see it.
struct CertificateInfo {
    std::string sha1;     // thumbprints of the DER in upper-case hex, as the Entra admin center shows them
    std::string sha256;
    std::string subject;  // "CN=Ferrovane on HOST,O=Ferrovane"
    Time notBefore;
    Time notAfter;
};

// A certificate and its key in the settings' stored form: the base64 of the certificate's DER,
// and the base64 of the private key (PKCS#8) protected with `protect`.
struct StoredCertificate {
    std::string certificate;
    std::string key;
};

// An RSA key of 2048 bits and a self-signed certificate for it, named after Ferrovane and the
// computer, valid for two years from now (and the hour before, for clocks that run behind).
Result<StoredCertificate> makeAppCertificate(const std::string& computer);

// The DER of a stored certificate ("" when the text isn't one), and what it says.
std::string certificateDER(const std::string& stored);
Result<CertificateInfo> certificateInfo(const std::string& stored);

// The JOSE PS256 signature of `data` with a stored key: RSASSA-PSS with SHA-256, MGF1 with
// SHA-256 and a salt as long as the digest (32 bytes). Fails, saying so, when the key can't
// be unprotected on this computer.
Result<std::string> signPS256(const std::string& storedKey, std::string_view data);

}  // namespace ferrovane::graph
