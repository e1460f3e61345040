// Linked only into `ferrovane-fakems`, the test build of the binary: before main runs it
// points the identity platform and Graph at the fake Microsoft that black-box tests start on
// a fixed port inside their private network namespace, with an application ID of its own.
// The shipped `ferrovane` never contains this file.
//
// The seams' strings and mutex are constant-initialised, so this may run before the graph
// library's other globals without losing what it sets.
#include "graph/endpoints.h"

namespace {

const bool pointedAtFake = [] {
    ferrovane::graph::setEndpointsForTest("http://127.0.0.1:18443", "http://127.0.0.1:18443");
    ferrovane::graph::setAppIDForTest("00000000-0000-0000-0000-00000000test");
    return true;
}();

}  // namespace
