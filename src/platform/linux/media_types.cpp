// Media types from /etc/mime.types (Debian package media-types), read once.

#include "platform/linux/media_types.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "common/text.h"
#include "platform/platform.h"

namespace ferrovane::platform {

namespace {

using ExtTable = std::map<std::string, std::vector<std::string>, std::less<>>;

ExtTable parseMimeTypes(std::string_view text) {
    ExtTable table;
    std::istringstream in{std::string(text)};
    std::string line;
    while (std::getline(in, line)) {
        if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
        std::istringstream words(line);
        std::string type, ext;
        if (!(words >> type)) continue;
        auto& exts = table[toLower(type)];
        while (words >> ext) exts.push_back(toLower(ext));
    }
    return table;
}

std::vector<std::string> find(const ExtTable& table, std::string_view mediaType) {
    auto it = table.find(toLower(mediaType));
    if (it == table.end()) return {};
    return it->second;
}

const ExtTable& systemTable() {
    static std::once_flag once;
    static ExtTable table;
    std::call_once(once, [] {
        std::ifstream in("/etc/mime.types", std::ios::binary);
        if (!in) return;
        std::ostringstream text;
        text << in.rdbuf();
        table = parseMimeTypes(text.str());
    });
    return table;
}

}  // namespace

std::vector<std::string> extensionsInMimeTypes(std::string_view table, std::string_view mediaType) {
    return find(parseMimeTypes(table), mediaType);
}

std::vector<std::string> mediaTypeExtensions(std::string_view mediaType) { return find(systemTable(), mediaType); }

}  // namespace ferrovane::platform
