#include "wine/service_fixture.h"

#include <unistd.h>

namespace ferrovane::testing::wine {

std::string computer() {
    char name[256] = "";
    gethostname(name, sizeof name - 1);
    return name;
}

std::string addRule(const std::string& remote) {
    return "advfirewall\tfirewall\tadd\trule\t" + ruleName +
           "\tdir=in\taction=allow\tprotocol=TCP\tlocalport=25,587,2525\tremoteip=" + remote + "\tprogram=" +
           programFile;
}

std::string squeezed(const std::string& text) {
    std::string out;
    for (char c : text) {
        bool space = c == ' ' || c == '\r' || c == '\n' || c == '\t';
        if (!space) {
            out += c;
        } else if (!out.empty() && out.back() != ' ') {
            out += ' ';
        }
    }
    return out;
}

}  // namespace ferrovane::testing::wine
