#pragma once

#include <string>

namespace ferrovane::testing {

// Moves this process (and the children it starts later) into a network namespace of its
// own with `lo` up, so fixed ports never clash and test addresses can be added to `lo`.
// Returns an empty text on success, else what went wrong.
std::string enterPrivateNetwork();

// Adds an address (such as "100.64.0.1/32") to `lo` inside the private namespace.
bool addLoopbackAddress(const std::string& cidr);

// How many TCP connections on local `port` from the IPv4 address `peer` the server side
// still holds open (established, or closed by the peer and not yet by the server), as the
// kernel of this namespace lists them.
int serverConnectionsFrom(int port, const std::string& peer);

}  // namespace ferrovane::testing
