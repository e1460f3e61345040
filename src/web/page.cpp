#include "web/page.h"

#include <httplib.h>

#include "common/process.h"
#include "common/text.h"
#include "platform/platform.h"

namespace ferrovane::web {

namespace {

// This build has no setup page yet: say so plainly, and point at what does work.
std::string pageBytes() {
    return format(
        "<!doctype html>\n"
        "<html lang=\"en\">\n"
        "<head><meta charset=\"utf-8\"><title>Ferrovane</title></head>\n"
        "<body>\n"
        "<h1>Ferrovane %s</h1>\n"
        "<p>The setup page isn't available in this build of Ferrovane yet. Run <code>%s status</code> on this PC "
        "to see whether scans are getting through.</p>\n"
        "</body>\n"
        "</html>\n",
        version, platform::exeName);
}

}  // namespace

void servePage(httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
    res.set_content(pageBytes(), "text/html; charset=utf-8");
}

}  // namespace ferrovane::web
