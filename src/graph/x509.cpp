#include "graph/x509.h"

#include <openssl/err.h>

#include <ctime>

namespace ferrovane::graph {

Error opensslError(const std::string& what, ErrorKind kind) {
    std::string why;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!why.empty()) why += "; ";
        why += buf;
    }
    return Error(what + ": " + (why.empty() ? "unknown OpenSSL error" : why), kind);
}

bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    OpenSSLOwned<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

Time timeOf(const ASN1_TIME* t) {
    struct tm parts {};
    if (t == nullptr || ASN1_TIME_to_tm(t, &parts) != 1) return Time();
    CivilTime c;
    c.year = parts.tm_year + 1900;
    c.month = parts.tm_mon + 1;
    c.day = parts.tm_mday;
    c.hour = parts.tm_hour;
    c.minute = parts.tm_min;
    c.second = parts.tm_sec;
    return Time::fromCivil(c, 0);
}

}  // namespace ferrovane::graph
