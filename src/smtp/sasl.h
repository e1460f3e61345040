#pragma once
// Server side of SASL exchanges (RFC 4422) as AUTH drives them: the engine passes each
// client response (decoded) to next() and sends each challenge back (encoded).

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/error.h"

namespace ferrovane::smtp::sasl {

struct Step {
    std::string challenge;  // sent to the client when not done
    bool done = false;      // the client is authenticated
    Error error;            // the exchange failed
};

class Server {
public:
    virtual ~Server() = default;
    // The client's next response: none on the first call when AUTH came without an
    // initial response, else the bytes it sent (possibly empty).
    virtual Step next(const std::optional<std::string>& response) = 0;
};

// Checks PLAIN credentials: an empty error accepts them.
using PlainCheck = std::function<Error(const std::string& identity, const std::string& username,
                                       const std::string& password)>;

// PLAIN (RFC 4616): one response of authorization identity, user name and password
// separated by zero bytes; anything else fails with "sasl: invalid response".
std::unique_ptr<Server> newPlainServer(PlainCheck check);

}  // namespace ferrovane::smtp::sasl
