#include "web/page.h"

#include <httplib.h>

#include <string>
#include <string_view>

namespace ferrovane::web {

// The bytes of page/index.html, built into the program (see page/embed.cmake).
extern const std::string_view pageHTML;

void servePage(httplib::Response& res) {
    res.status = 200;
    res.set_header("Content-Security-Policy",
                   "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; frame-ancestors 'none'");
    res.set_content(std::string(pageHTML), "text/html; charset=utf-8");
}

}  // namespace ferrovane::web
