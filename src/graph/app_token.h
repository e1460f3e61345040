#pragma once
// The app-only sign-in of unattended sending: an access token for Graph from the
// client-credentials grant, proven with a client assertion signed by this PC's certificate
// (PS256, named by its SHA-256 thumbprint), kept in memory only, until shortly before it
// expires. A renewal certificate is tried first; until Microsoft accepts it the current one
// keeps signing in, and the first success with it makes it the current one.

#include <cstddef>
#include <string>

#include "common/error.h"
#include "common/time.h"
#include "store/config.h"

namespace ferrovane::graph {

// The access token. A refusal a person must mend (the certificate not uploaded or removed,
// the app or tenant unknown, the PC's clock wrong) is recorded as SignInError and comes back
// wrapped around errSignedOut with that text; a transport failure comes back as it is.
Result<std::string> appToken();
// Forgets the access token; a token being fetched now is not kept either.
void dropAppToken();
// Whether the current token's roles claim holds the application permission ("Mail.Send").
bool appTokenGrants(const std::string& permission);

// The signed client assertion of `clientID` for the token endpoint `audience`, with a stored
// certificate and key, valid from `now` for ten minutes.
Result<std::string> clientAssertion(const std::string& clientID, const std::string& audience,
                                    const std::string& certificate, const std::string& key, const Time& now);

// What the identity platform's refusal of the certificate sign-in means, and what to do.
std::string explainCertificateError(const std::string& error, const std::string& description,
                                    const store::Config& config, const std::string& certificate);

// A scan over 3 MB while the app's token shows no Mail.ReadWrite: ErrorKind::tooBig, saying
// who grants it. `size` is the scan's.
Error appTooBigError(size_t size, const store::Config& config);
// Graph's refusal of an app-only send as it reads for people: a 403 becomes ErrorKind::sendDenied
// (or for a large scan the tooBig error above), a 404 for a small scan says the mailbox doesn't
// exist; other errors come back as they are.
Error appOnlyRefusal(const Error& err, const store::Config& config, size_t size);

}  // namespace ferrovane::graph
