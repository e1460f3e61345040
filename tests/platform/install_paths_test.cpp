// Whether install is looking at the program it is running: a copy onto itself would destroy it.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/files.h"
#include "platform/install.h"
#include "scratch_folder.h"

namespace ferrovane::platform {
namespace {

namespace fs = std::filesystem;

TEST(InstallPaths, SameFileMeansTheSameFileWhateverItsName) {
    ScratchFolder folder;
    fs::path a = folder.path() / "a.exe";
    fs::path copy = folder.path() / "copy.exe";
    fs::path link = folder.path() / "link.exe";
    // Each unnamed stream closes at the end of its statement, so the bytes are on disk before the
    // link is made and the files are compared.
    std::ofstream(a) << "program";
    std::ofstream(copy) << "program";
    fs::create_hard_link(a, link);

    struct Case {
        const char* name;
        fs::path left;
        fs::path right;
        bool same;
    };
    // Identity counts, neither text nor content: the link and the "." path differ in text yet
    // match, while the copy has equal bytes and doesn't. Two missing files don't match even under
    // one name, since there is no file to be the same.
    const Case cases[] = {
        {"itself", a, a, true},
        {"a second name", a, link, true},
        {"through another folder name", a, folder.path() / "." / "a.exe", true},
        {"an equal copy", a, copy, false},
        {"a missing file", a, folder.path() / "missing.exe", false},
        {"two missing files", folder.path() / "missing.exe", folder.path() / "missing.exe", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(sameFile(c.left.string(), c.right.string()), c.same);
    }
}

TEST(InstallPaths, TheRunningExecutableIsThisTest) {
    auto self = runningExecutable();
    ASSERT_TRUE(self) << self.error().text();
    EXPECT_TRUE(fs::is_regular_file(fs::path(*self))) << *self;
    // sameFile is false for a missing file, so this also shows that the path leads to a file it
    // can find.
    EXPECT_TRUE(sameFile(*self, *self));
}

}  // namespace
}  // namespace ferrovane::platform
