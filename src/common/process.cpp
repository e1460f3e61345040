#include "common/process.h"

#include "common/text.h"

namespace ferrovane {

std::string redirectURI() { return format("http://localhost:%d/auth/callback", uiPort); }

std::string statusURL() { return format("http://127.0.0.1:%d/api/status", uiPort); }

const RE2& emailPattern() {
    // Local part: 1 to 64 characters, none of them @, white space, comma, semicolon, <, > or ".
    // Domain: two or more labels of 1 to 64 letters, digits and hyphens that begin and end
    // with a letter or digit.
    static const RE2 pattern(
        R"([^@ \t\n\f\r,;<>"]{1,64}@[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?)"
        R"((?:\.[A-Za-z0-9](?:[A-Za-z0-9-]{0,62}[A-Za-z0-9])?)+)");
    return pattern;
}

WakeSignal& senderWake() {
    static WakeSignal signal;
    return signal;
}

void kick() { senderWake().set(); }

WakeSignal& monitorWake() {
    static WakeSignal signal;
    return signal;
}

void kickMonitor() { monitorWake().set(); }

}  // namespace ferrovane
