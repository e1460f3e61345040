#pragma once
// The socket option of the tests' HTTP servers: a fixed port that another server holds fails
// to bind instead of being shared silently (httplib's default SO_REUSEPORT would share it).

#include <httplib.h>

namespace ferrovane::testing {

inline void exclusivePort(socket_t sock) {
    int yes = 1;
#ifdef _WIN32
    // Windows' SO_REUSEADDR would let this socket take a port in use; this is its opposite.
    setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
#else
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
#endif
}

}  // namespace ferrovane::testing
