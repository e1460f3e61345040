#pragma once
// The setup page at "/".

namespace httplib {
struct Response;
}

namespace ferrovane::web {

// Writes the page with its headers and status 200.
void servePage(httplib::Response& res);

}  // namespace ferrovane::web
