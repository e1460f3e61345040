#pragma once
// Repairs of careless copier SMTP on the wire, between the copier and our strict SMTP
// engine: bare HELO/EHLO get a name, MAIL FROM gets a null sender with only a valid SIZE
// parameter, and the EHLO reply repeats its AUTH line in the old "AUTH=" form that some
// copiers still look for. They work on plain SMTP text only, never on message data.

#include <string>
#include <string_view>

namespace ferrovane::relay {

// Repairs one complete command line (without its line ending); any other line comes
// back as it is. The engine hands over command lines only, so message data and BDAT
// chunks never come here, however the network cut them into pieces.
std::string fixCommand(std::string_view line);

// The MAIL parameters worth keeping from the text after "MAIL FROM:": empty, or a space
// followed by the valid SIZE words, upper-cased.
std::string mailParams(std::string_view text);

// Adds "250-AUTH=..." after the "250-AUTH ..." line of an EHLO reply; anything else is
// returned unchanged.
std::string fixReply(std::string_view bytes);

}  // namespace ferrovane::relay
