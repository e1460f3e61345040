// The system's table of media types, as the name of a scan's attachment needs it.
#include <gtest/gtest.h>

#include <cctype>

#include "platform/platform.h"

namespace ferrovane::platform {
namespace {

TEST(MediaTypes, LetterCaseDoesNotMatterAndExtensionsComeBare) {
    for (const char* type : {"image/gif", "application/zip", "text/plain", "application/pdf"}) {
        SCOPED_TRACE(type);
        std::string upper;
        for (const char* c = type; *c != '\0'; c++) upper += static_cast<char>(std::toupper(*c));
        auto exts = mediaTypeExtensions(type);
        EXPECT_EQ(mediaTypeExtensions(upper), exts);
        for (const auto& ext : exts) {
            EXPECT_FALSE(ext.empty());
            EXPECT_NE(ext.front(), '.') << ext;
            for (char c : ext) EXPECT_FALSE(std::isupper(static_cast<unsigned char>(c))) << ext;
        }
    }
}

TEST(MediaTypes, UnknownOrMalformedTypesHaveNone) {
    const std::string cases[] = {
        "application/x-ferrovane-unknown",
        "",
        "image/gif\\..\\..\\Software",  // no way into other registry keys
        std::string("image/gif\0x", 11),
    };
    for (const auto& type : cases) {
        SCOPED_TRACE(type);
        EXPECT_TRUE(mediaTypeExtensions(type).empty());
    }
}

}  // namespace
}  // namespace ferrovane::platform
