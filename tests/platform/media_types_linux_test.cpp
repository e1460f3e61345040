// Reading /etc/mime.types.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "platform/linux/media_types.h"
#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

TEST(MimeTypesFile, ExtensionsOfAType) {
    // One table holds a comment line, runs of tabs, single spaces, a trailing comment, a type
    // without extensions and mixed case, so each lookup below meets a different shape.
    std::string table = "# comment\napplication/zip\t\t\tzip\naudio/mpeg mpga mpega mp1 mp2 mp3\nimage/gif gif # trailing\n"
                        "application/x-none\nImage/X-Upper JPX\n";
    using List = std::vector<std::string>;
    EXPECT_EQ(extensionsInMimeTypes(table, "audio/mpeg"), (List{"mpga", "mpega", "mp1", "mp2", "mp3"}));
    EXPECT_EQ(extensionsInMimeTypes(table, "Application/Zip"), List{"zip"});
    EXPECT_EQ(extensionsInMimeTypes(table, "image/gif"), List{"gif"});
    // Letter case is ignored on the type and lowered on the extension: the table says
    // Image/X-Upper JPX and the answer is jpx.
    EXPECT_EQ(extensionsInMimeTypes(table, "image/x-upper"), List{"jpx"});
    // A type listed without extensions and a type not listed at all give the same empty list.
    EXPECT_EQ(extensionsInMimeTypes(table, "application/x-none"), List{});
    EXPECT_EQ(extensionsInMimeTypes(table, "image/png"), List{});
}

TEST(MimeTypesFile, TheSystemTableIsRead) {
    // Without the file there is nothing to look up, so the test skips instead of failing.
    if (!std::ifstream("/etc/mime.types")) GTEST_SKIP() << "no /etc/mime.types (package media-types)";
    auto zip = mediaTypeExtensions("application/zip");
    EXPECT_NE(std::find(zip.begin(), zip.end(), "zip"), zip.end());
    auto gif = mediaTypeExtensions("image/gif");
    EXPECT_NE(std::find(gif.begin(), gif.end(), "gif"), gif.end());
}

}  // namespace
}  // namespace ferrovane::platform
