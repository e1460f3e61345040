// What the unattended sign-in costs: making this PC's certificate (an RSA key of 2048 bits, the
// self-signed certificate and the key protected), signing one client assertion (the key
// unprotected and a PS256 signature), and one token fetch from a fake Microsoft in this process
// (the request, its checks of the assertion and the reply).
//
//   build/<dir>/bench/bench_app_sign_in [certificates] [assertions] [tokens]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "graph/app_token.h"
#include "graph/certificate.h"
#include "graph/endpoints.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "support/fake_microsoft.h"
#include "support/files.h"
#include "support/unattended.h"

namespace {

using Clock = std::chrono::steady_clock;

void report(const char* what, std::vector<double> ms) {
    std::sort(ms.begin(), ms.end());
    double sum = 0;
    for (double m : ms) sum += m;
    std::printf("%-22s n=%-4zu mean %8.3f ms  median %8.3f ms  max %8.3f ms\n", what, ms.size(), sum / ms.size(),
                ms[ms.size() / 2], ms.back());
}

template <class F>
std::vector<double> timed(int n, F f) {
    std::vector<double> ms;
    for (int i = 0; i < n; ++i) {
        auto start = Clock::now();
        f();
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    }
    return ms;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace ferrovane;
    int certificates = argc > 1 ? std::atoi(argv[1]) : 20;
    int assertions = argc > 2 ? std::atoi(argv[2]) : 500;
    int tokens = argc > 3 ? std::atoi(argv[3]) : 100;

    testing::DataFolder data;
    store::loadConfig();
    testing::FakeMicrosoft ms;
    graph::setEndpointsForTest(ms.base(), ms.base());
    if (Error e = testing::setUpUnattended(ms)) {
        std::fprintf(stderr, "%s\n", e.text().c_str());
        return 1;
    }
    store::Config config = store::getConfig();
    const std::string audience = graph::authBase(config) + "/token";

    report("make a certificate", timed(certificates, [] { (void)graph::makeAppCertificate("OFFICE-PC"); }));
    report("sign an assertion", timed(assertions, [&] {
               (void)graph::clientAssertion(config.AppID, audience, config.Certificate, config.CertificateKey,
                                            Time::now());
           }));
    report("fetch a token", timed(tokens, [] {
               graph::dropToken();
               if (!graph::token()) std::abort();
           }));
    report("a cached token", timed(tokens, [] { (void)graph::token(); }));
    return 0;
}
