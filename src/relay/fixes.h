#pragma once
// Repairs of careless copier SMTP on the wire, between the copier and our strict SMTP
// engine: bare HELO/EHLO get a name, MAIL FROM gets a null sender with only a valid SIZE
// parameter, and the EHLO reply repeats its AUTH line in the old "AUTH=" form that some
// copiers still look for. They work on plain SMTP text only, never on message data.

#include <string>
#include <string_view>

namespace ferrovane::relay {

struct FixedCommands {
    std::string bytes;     // what to hand to the SMTP engine (the input itself when nothing was fixed)
    bool sawData = false;  // a DATA or BDAT command was found: what follows may be message data
};

// Repairs the complete command lines of one network read. A trailing partial line is
// passed on untouched, and so is everything from a DATA or BDAT line on.
FixedCommands fixCommands(std::string_view bytes);

// The MAIL parameters worth keeping from the text after "MAIL FROM:": empty, or a space
// followed by the valid SIZE words, upper-cased.
std::string mailParams(std::string_view text);

// Adds "250-AUTH=..." after the "250-AUTH ..." line of an EHLO reply; anything else is
// returned unchanged.
std::string fixReply(std::string_view bytes);

}  // namespace ferrovane::relay
