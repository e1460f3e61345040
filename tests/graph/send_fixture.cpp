#include "send_fixture.h"

#include <glib.h>

namespace ferrovane::sendtest {

std::string base64Lines(const std::string& bytes) {
    gchar* encoded = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string flat = encoded ? encoded : "";
    g_free(encoded);
    std::string out;
    out.reserve(flat.size() + flat.size() / 38 + 2);
    for (size_t i = 0; i < flat.size(); i += 76) out += flat.substr(i, 76) + "\r\n";
    return out;
}

}  // namespace ferrovane::sendtest
