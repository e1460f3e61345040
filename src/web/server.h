#pragma once
// The setup page's HTTP server: loopback only, port uiPort, one thread per connection. Two
// guards stand in front of the routes: `hostGuard` (the Host header must name this PC's
// loopback address with the port) and `post` (state-changing actions must be a POST that
// carries "X-Ferrovane: 1").

#include <functional>
#include <string>

#include "common/error.h"
#include "common/json.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace ferrovane::web {

// The largest action body read; a bigger one is answered 413 and not read on.
inline constexpr size_t maxBodySize = 65536;

// What an action gives back: a key table or a record for the JSON reply, or an error.
struct ActionValue {
    enum class Kind { table, record } kind = Kind::table;
    json::Table table;
    json::Record record;
    static ActionValue of(json::Table t) { return {Kind::table, std::move(t), {}}; }
    static ActionValue of(json::Record r) { return {Kind::record, {}, std::move(r)}; }
};
using Action = std::function<Result<ActionValue>(const httplib::Request& req, const std::string& body)>;

// Runs the server; returns only when the IPv4 listener fails or closes.
Error serveUI();

// The JSON reply: status 200, the value and a line feed, no caching.
void reply(httplib::Response& res, const json::Table& value);
void reply(httplib::Response& res, const json::Record& value);
// 403 "forbidden" in plain text.
void refuse(httplib::Response& res);
// 404 "404 page not found".
void notFound(httplib::Response& res);

// Whether the Host header is one of the two allowed loopback names with the port.
bool hostAllowed(const httplib::Request& req);
// Whether the request may run a state-changing action.
bool postAllowed(const httplib::Request& req);

// The whole handler: hostGuard in front of the route table. `body` is the request body as
// read (at most maxBodySize bytes; only the actions that take a body get it).
void uiHandler(const httplib::Request& req, httplib::Response& res, const std::string& body);
// Whether the route's action reads the request body.
bool readsBody(const std::string& path);

}  // namespace ferrovane::web
