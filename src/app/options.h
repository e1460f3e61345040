#pragma once
// Command-line options of install and uninstall. The parser follows the usual rules of Go
// programs' flags, which the usage text and the error texts people see assume: one or two
// dashes, "=value" or the next argument, bare names for flags, options end at the first
// word that is not one or after "--". It writes nothing; errors come back as values.

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "store/config.h"

namespace ferrovane::app {

// Reads an integer as Go's strconv.ParseInt with base 0 and 64 bits does: an optional sign,
// then decimal, 0x/0o/0b or a leading 0 for octal, underscores only between digits.
// The error is "parse error" or "value out of range".
Result<int64_t> parseInteger(std::string_view text);
// "1", "t", "T", "true", "TRUE", "True" and the same for false; anything else: "parse error".
Result<bool> parseBoolean(std::string_view text);

class FlagSet {
public:
    // Several names may point at one value (-q, --quiet and --silent).
    void boolVar(bool* value, const std::string& name);
    void intVar(int64_t* value, const std::string& name);
    void stringVar(std::string* value, const std::string& name);

    // Sets the values of the options at the front of `args`; the rest stays in args().
    Error parse(const std::vector<std::string>& args);
    const std::vector<std::string>& args() const { return rest_; }
    // The names of the options that were given, as registered.
    const std::set<std::string>& given() const { return given_; }

private:
    enum class Kind { boolean, integer, text };
    struct Flag {
        Kind kind;
        void* value;
    };
    // Takes one option off the front; false when options have ended.
    Result<bool> parseOne();

    std::map<std::string, Flag> flags_;
    std::vector<std::string> rest_;
    std::set<std::string> given_;
};

// The parsed install options.
struct installOptions {
    bool Quiet = false;
    int64_t Port = 25;
    std::string AlertEmail;
    std::string Webhook;
    bool AcceptTLS = false;
    std::string AppID;   // cleaned as by cleanAppID
    std::string Tenant;  // cleaned as by cleanTenant
    std::string SendAs;  // cleaned as by cleanSendAs; empty: the signed-in mailbox
    std::string Mailbox;  // cleaned as by cleanMailbox
    bool Certificate = false;
    bool NewCertificate = false;
    std::set<std::string> set;  // names of the options given ("quiet", "q", "port", ...)

    // Copies into the settings only what was given on the command line. The app and tenant,
    // the mailbox and the certificate are not among them: changing those signs out
    // (the install does those itself, in install.cpp).
    void apply(store::Config& config) const;
};

struct uninstallOptions {
    bool quiet = false;
    bool purge = false;
};

Result<installOptions> parseInstall(const std::vector<std::string>& args);
Result<uninstallOptions> parseUninstall(const std::vector<std::string>& args);

}  // namespace ferrovane::app
