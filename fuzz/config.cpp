// The settings file loader: config.json as found in the data folder, whatever it holds.
//
// Beyond not crashing it checks that a file that decodes saves as text that decodes to the
// same settings (saving twice gives the same bytes); that loading a file that cannot be
// decoded starts from the defaults and keeps the file, byte for byte, as config.json.bad;
// that loading one that can leaves it in place with its settings in memory; and that the
// port is never left at 0.
#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "store/config.h"
#include "support.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    std::filesystem::create_directories(fuzz::scratchDataDir());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string text(reinterpret_cast<const char*>(data), size);

    store::Config decoded;
    bool readable = store::decodeConfig(text, decoded);
    if (readable) {
        std::string saved = store::encodeConfig(decoded);
        store::Config again;
        fuzz::check(store::decodeConfig(saved, again), "saved settings that cannot be read back", saved);
        fuzz::check(store::encodeConfig(again) == saved, "settings that change when saved and read again", saved);
    }

    std::string dir = fuzz::scratchDataDir();
    std::string path = dir + "/config.json";
    std::string bad = dir + "/config.json.bad";
    fuzz::emptyFolder(dir);
    {
        std::ofstream out(path, std::ios::binary);
        out << text;
        fuzz::check(bool(out), "couldn't write config.json");
    }
    store::resetConfigForTest();
    store::loadConfig();
    store::Config loaded = store::getConfig();
    fuzz::check(loaded.Port != 0, "a port of 0 after loading");
    if (readable) {
        auto kept = platform::readFile(path);
        fuzz::check(kept && *kept == text, "a readable settings file changed by loading it");
        if (decoded.Port == 0) decoded.Port = 25;
        fuzz::check(store::encodeConfig(loaded) == store::encodeConfig(decoded), "loaded settings differ from the file");
    } else {
        auto kept = platform::readFile(bad);
        fuzz::check(kept && *kept == text, "an unreadable settings file not kept as config.json.bad");
        fuzz::check(store::encodeConfig(loaded) == store::encodeConfig(store::Config{}),
                    "an unreadable settings file did not give the defaults");
    }
    return 0;
}
