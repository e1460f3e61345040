// The settings' folders and file are the service's alone: Linux modes 0700 and 0600. (Windows
// has no modes: the data folder's access list keeps others out; see the platform tests.)
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "store/config.h"
#include "support/environment.h"
#include "support/files.h"

namespace ferrovane::store {
namespace {

namespace fs = std::filesystem;
using testing::DataFolder;
using testing::fileMode;
using testing::writeFile;

TEST(ConfigModes, FoldersAndTheFileAreOwnerOnly) {
    struct Case {
        const char* name;
        std::function<void(const DataFolder&)> act;
        std::vector<std::pair<fs::path, int>> modes;  // relative to the ProgramData folder
    };
    const Case cases[] = {
        {"first start", [](const DataFolder&) { loadConfig(); },
         {{"ferrovane", 0700}, {"ferrovane/queue", 0700}}},
        {"missing parents",
         [](const DataFolder& f) {
             testing::setProgramData((f.root() / "a" / "b").string());
             loadConfig();
         },
         {{"a/b/ferrovane", 0700}, {"a/b/ferrovane/queue", 0700}}},
        {"a save without a data folder", [](const DataFolder&) { updateConfig([](Config& c) { c.Port = 2525; }); },
         {{"ferrovane", 0700}, {"ferrovane/config.json", 0600}}},
        // A temporary file left readable by an older run must not make the new file readable.
        {"a save over a readable temporary file",
         [](const DataFolder& f) {
             loadConfig();
             writeFile(f.data() / "config.json.tmp", "half");
             chmod((f.data() / "config.json.tmp").c_str(), 0644);
             updateConfig([](Config& c) { c.Port = 587; });
         },
         {{"ferrovane/config.json", 0600}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DataFolder folder;
        resetConfigForTest();
        c.act(folder);
        for (const auto& [path, mode] : c.modes) EXPECT_EQ(fileMode(folder.root() / path), mode) << path;
    }
}

}  // namespace
}  // namespace ferrovane::store
