#include "app/options.h"

#include <limits>

#include "app/commands.h"
#include "common/text.h"
#include "graph/app_registration.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"
#include "health/alert_settings.h"
#include "platform/platform.h"

namespace ferrovane::app {

namespace {

const char* const parseError = "parse error";
const char* const rangeError = "value out of range";

char lowerASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Underscores may only stand between digits, or between a base prefix and a digit.
bool underscoreOK(std::string_view s) {
    char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
    size_t i = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0' && (lowerASCII(s[1]) == 'b' || lowerASCII(s[1]) == 'o' || lowerASCII(s[1]) == 'x')) {
        i = 2;
        saw = '0';
        hex = lowerASCII(s[1]) == 'x';
    }
    for (; i < s.size(); i++) {
        char c = s[i];
        if ((c >= '0' && c <= '9') || (hex && lowerASCII(c) >= 'a' && lowerASCII(c) <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// The unsigned part, base 0. On overflow the answer is the range error at once, before
// any later character is looked at (as Go does).
Result<uint64_t> parseUnsigned(std::string_view s0) {
    if (s0.empty()) return fail(parseError);
    std::string_view s = s0;
    unsigned base = 10;
    if (s[0] == '0') {
        if (s.size() >= 3 && lowerASCII(s[1]) == 'b') {
            base = 2;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lowerASCII(s[1]) == 'o') {
            base = 8;
            s.remove_prefix(2);
        } else if (s.size() >= 3 && lowerASCII(s[1]) == 'x') {
            base = 16;
            s.remove_prefix(2);
        } else {
            base = 8;
            s.remove_prefix(1);
        }
    }
    const uint64_t maxVal = std::numeric_limits<uint64_t>::max();
    const uint64_t cutoff = maxVal / base + 1;
    bool underscores = false;
    uint64_t n = 0;
    for (char c : s) {
        unsigned d;
        if (c == '_') {
            underscores = true;
            continue;
        } else if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (lowerASCII(c) >= 'a' && lowerASCII(c) <= 'z') {
            d = static_cast<unsigned>(lowerASCII(c) - 'a' + 10);
        } else {
            return fail(parseError);
        }
        if (d >= base) return fail(parseError);
        if (n >= cutoff) return fail(rangeError);
        n *= base;
        uint64_t n1 = n + d;
        if (n1 < n) return fail(rangeError);
        n = n1;
    }
    if (underscores && !underscoreOK(s0)) return fail(parseError);
    return n;
}

}  // namespace

Result<int64_t> parseInteger(std::string_view s) {
    if (s.empty()) return fail(parseError);
    bool neg = false;
    if (s[0] == '+') {
        s.remove_prefix(1);
    } else if (s[0] == '-') {
        neg = true;
        s.remove_prefix(1);
    }
    auto un = parseUnsigned(s);
    if (!un) return fail(un.error());
    const uint64_t cutoff = uint64_t(1) << 63;
    if (!neg && *un >= cutoff) return fail(rangeError);
    if (neg && *un > cutoff) return fail(rangeError);
    if (neg) return *un == cutoff ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(*un);
    return static_cast<int64_t>(*un);
}

Result<bool> parseBoolean(std::string_view s) {
    if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
    if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
    return fail(parseError);
}

void FlagSet::boolVar(bool* value, const std::string& name) { flags_[name] = Flag{Kind::boolean, value}; }
void FlagSet::intVar(int64_t* value, const std::string& name) { flags_[name] = Flag{Kind::integer, value}; }
void FlagSet::stringVar(std::string* value, const std::string& name) { flags_[name] = Flag{Kind::text, value}; }

Error FlagSet::parse(const std::vector<std::string>& args) {
    rest_ = args;
    given_.clear();
    for (;;) {
        auto seen = parseOne();
        if (!seen) return seen.error();
        if (!*seen) return Error();
    }
}

Result<bool> FlagSet::parseOne() {
    if (rest_.empty()) return false;
    const std::string s = rest_.front();
    if (s.size() < 2 || s[0] != '-') return false;
    size_t minuses = 1;
    if (s[1] == '-') {
        minuses = 2;
        if (s.size() == 2) {  // "--" ends the options and is taken away
            rest_.erase(rest_.begin());
            return false;
        }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail("bad flag syntax: " + s);

    rest_.erase(rest_.begin());
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('=', 1); eq != std::string::npos) {
        value = name.substr(eq + 1);
        hasValue = true;
        name.resize(eq);
    }

    auto it = flags_.find(name);
    if (it == flags_.end()) {
        if (name == "help" || name == "h") return fail("flag: help requested");
        return fail("flag provided but not defined: -" + name);
    }
    Flag& flag = it->second;
    if (flag.kind == Kind::boolean) {
        // A flag takes its value only after "=": a separate word is never its value.
        if (hasValue) {
            auto v = parseBoolean(value);
            if (!v) return fail(format("invalid boolean value %s for -%s: %s", quote(value).c_str(), name.c_str(),
                                       v.error().text().c_str()));
            *static_cast<bool*>(flag.value) = *v;
        } else {
            *static_cast<bool*>(flag.value) = true;
        }
    } else {
        if (!hasValue && !rest_.empty()) {
            value = rest_.front();
            rest_.erase(rest_.begin());
            hasValue = true;
        }
        if (!hasValue) return fail("flag needs an argument: -" + name);
        if (flag.kind == Kind::integer) {
            auto v = parseInteger(value);
            if (!v) return fail(format("invalid value %s for flag -%s: %s", quote(value).c_str(), name.c_str(),
                                       v.error().text().c_str()));
            *static_cast<int64_t*>(flag.value) = *v;
        } else {
            *static_cast<std::string*>(flag.value) = value;
        }
    }
    given_.insert(name);
    return true;
}

void installOptions::apply(store::Config& config) const {
    if (set.count("port")) config.Port = static_cast<int>(Port);
    if (set.count("alert-email")) config.AlertEmail = AlertEmail;
    if (set.count("webhook")) config.Webhook = Webhook;
    if (set.count("accept-tls")) config.AcceptTLS = AcceptTLS;
    if (set.count("send-as")) graph::useSendAs(config, SendAs);
}

namespace {

Error seeHelp(const Error& cause) {
    return Error::wrapping(format("%s (run %s help for the options)", cause.text().c_str(), platform::exeName), cause);
}

// Puts the option's value in the form `clean` gives it, or says which option it refuses.
template <class Clean>
Error cleanOption(const char* name, std::string& value, Clean clean) {
    auto cleaned = clean(value);
    if (!cleaned) return Error::wrap(format("--%s: ", name), cleaned.error());
    value = std::move(*cleaned);
    return Error();
}

}  // namespace

Result<installOptions> parseInstall(const std::vector<std::string>& args) {
    installOptions opts;
    FlagSet flags;
    flags.boolVar(&opts.Quiet, "quiet");
    flags.boolVar(&opts.Quiet, "q");
    flags.boolVar(&opts.Quiet, "silent");
    flags.intVar(&opts.Port, "port");
    flags.stringVar(&opts.AlertEmail, "alert-email");
    flags.stringVar(&opts.Webhook, "webhook");
    flags.boolVar(&opts.AcceptTLS, "accept-tls");
    flags.stringVar(&opts.AppID, "app-id");
    flags.stringVar(&opts.Tenant, "tenant");
    flags.stringVar(&opts.SendAs, "send-as");
    flags.stringVar(&opts.Mailbox, "mailbox");
    flags.boolVar(&opts.Certificate, "certificate");
    flags.boolVar(&opts.NewCertificate, "new-certificate");

    if (Error err = flags.parse(normalizeArgs(args))) return fail(seeHelp(err));
    if (!flags.args().empty()) {
        return fail(format("unexpected %s (run %s help for the options)", quote(flags.args().front()).c_str(),
                           platform::exeName));
    }
    opts.set = flags.given();
    // Checked as the 64-bit number it was read as, so 4294967321 is not taken for 25.
    if (opts.set.count("port") && opts.Port != 25 && opts.Port != 587 && opts.Port != 2525) {
        return fail("--port must be 25, 587 or 2525");
    }
    if (Error e = cleanOption("alert-email", opts.AlertEmail, health::cleanAlertEmail)) return fail(e);
    if (Error e = cleanOption("webhook", opts.Webhook, health::cleanWebhook)) return fail(e);
    if (Error e = cleanOption("app-id", opts.AppID, graph::cleanAppID)) return fail(e);
    if (Error e = cleanOption("tenant", opts.Tenant, graph::cleanTenant)) return fail(e);
    if (Error e = cleanOption("send-as", opts.SendAs, graph::cleanSendAs)) return fail(e);
    if (opts.set.count("mailbox")) {
        if (Error e = cleanOption("mailbox", opts.Mailbox, graph::cleanMailbox)) return fail(e);
        if (opts.set.count("certificate") && !opts.Certificate) {
            return fail("--mailbox is the mailbox Ferrovane sends as unattended, so it can't go with "
                        "--certificate=false");
        }
    }
    return opts;
}

Result<uninstallOptions> parseUninstall(const std::vector<std::string>& args) {
    uninstallOptions opts;
    FlagSet flags;
    flags.boolVar(&opts.quiet, "quiet");
    flags.boolVar(&opts.quiet, "q");
    flags.boolVar(&opts.quiet, "silent");
    flags.boolVar(&opts.purge, "purge");
    Error err = flags.parse(normalizeArgs(args));
    if (!err && !flags.args().empty()) err = Error("unexpected " + quote(flags.args().front()));
    if (err) return fail(seeHelp(err));
    return opts;
}

}  // namespace ferrovane::app
