// The repairs of careless copier SMTP (fixCommand on each line, mailParams, fixReply).
//
// Beyond not crashing it checks: every line is either kept or replaced by one of the
// repairs' own lines; repairing twice changes nothing more; the MAIL parameters kept
// are only SIZE with a valid number; a repaired EHLO reply is the reply with one AUTH= line
// added.
#include <cctype>
#include <string>
#include <string_view>
#include <vector>

#include "relay/fixes.h"
#include "support.h"

using namespace ferrovane;

namespace {

std::string upper(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

std::vector<std::string_view> lines(std::string_view bytes) {
    std::vector<std::string_view> out;
    size_t pos = 0;
    while (pos < bytes.size()) {
        size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) lf = bytes.size() - 1;
        out.push_back(bytes.substr(pos, lf + 1 - pos));
        pos = lf + 1;
    }
    return out;
}

bool validSizeWord(std::string_view word) {
    if (word.substr(0, 5) != "SIZE=") return false;
    std::string_view n = word.substr(5);
    if (n.empty() || n.size() > 9) return false;
    for (char c : n) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

void checkMailParams(std::string_view text) {
    std::string params = relay::mailParams(text);
    if (params.empty()) return;
    fuzz::check(params[0] == ' ', "MAIL parameters that do not start with a space", params);
    size_t pos = 1;
    while (pos <= params.size()) {
        size_t gap = params.find(' ', pos);
        if (gap == std::string::npos) gap = params.size();
        fuzz::check(validSizeWord(std::string_view(params).substr(pos, gap - pos)), "a MAIL parameter kept that is not SIZE=<number>", params);
        pos = gap + 1;
    }
}

// Whether a line the repairs wrote is one of their own.
bool repairLine(std::string_view original, std::string_view fixed) {
    std::string_view text = original;
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.remove_suffix(1);
    std::string verb = upper(text.substr(0, 4));
    if ((verb == "HELO" || verb == "EHLO") && fixed == std::string(text.substr(0, 4)) + " copier") return true;
    if (upper(text.substr(0, 10)) != "MAIL FROM:") return false;
    return fixed == "MAIL FROM:<>" + relay::mailParams(text.substr(10));
}

// The engine hands the repairs one command line at a time, so each line of the input is
// one call.
void checkCommands(std::string_view bytes) {
    for (std::string_view line : lines(bytes)) {
        if (line.back() == '\n') line.remove_suffix(1);
        std::string fixed = relay::fixCommand(line);
        if (fixed != line) {
            fuzz::check(repairLine(line, fixed), "a line changed into something that is not a repair", fixed);
        }
        fuzz::check(relay::fixCommand(fixed) == fixed, "repairs that change their own output", fixed);
    }
}

void checkReply(std::string_view bytes) {
    std::string fixed = relay::fixReply(bytes);
    if (fixed == bytes) return;
    // The one line added: find where the two first differ, at a line start.
    size_t at = 0;
    while (at < bytes.size() && fixed[at] == bytes[at]) ++at;
    while (at > 0 && fixed[at - 1] != '\n') --at;
    size_t lf = fixed.find('\n', at);
    fuzz::check(lf != std::string::npos, "an added AUTH= line without a line end", fixed);
    std::string_view added = std::string_view(fixed).substr(at, lf + 1 - at);
    fuzz::check(added.substr(0, 9) == "250-AUTH=", "an added line that is not 250-AUTH=", added);
    std::string without = fixed.substr(0, at) + fixed.substr(lf + 1);
    fuzz::check(without == bytes, "a reply changed beyond the added AUTH= line", fixed);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    checkCommands(bytes);
    checkMailParams(bytes);
    checkReply(bytes);
    return 0;
}
