// The status command's reading of the status document the running service sends
// (`ferrovane status` and `ferrovane status --json`), the document being the input.
//
// Beyond not crashing it checks that a document that decodes gives the exit code of its
// health state (0 ok, 1 warn, 2 anything else) and a report that starts with the product
// line and has every labelled row in order, each line ended; one that does not decode gives
// exit code 3 or the unknown state, never 0; and that --json passes the document through.
#include <cstdio>
#include <string>

#include "app/status_command.h"
#include "graph/http.h"
#include "support.h"

using namespace ferrovane;

namespace {

std::string document;

Result<graph::HttpResponse> answer(const graph::HttpRequest&) {
    graph::HttpResponse response;
    response.status = 200;
    response.body = document;
    return response;
}

// Runs the command with its output in memory.
std::pair<int, std::string> runStatus(const std::vector<std::string>& args) {
    char* buf = nullptr;
    size_t len = 0;
    std::FILE* out = open_memstream(&buf, &len);
    int code = app::statusCommand(args, out);
    std::fclose(out);
    std::string text(buf, len);
    std::free(buf);
    return {code, text};
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    graph::setHttpClientForTest(answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    document.assign(reinterpret_cast<const char*>(data), size);
    auto view = app::decodeStatusView(document);

    auto [code, report] = runStatus({"status"});
    fuzz::check(code >= 0 && code <= 3, "an exit code outside 0 to 3");
    if (!view) {
        fuzz::check(code != 0, "exit code 0 for a document that cannot be read", report);
        return 0;
    }
    fuzz::check(code == app::exitCode(view->State), "an exit code that is not the document's health", report);
    fuzz::check(report == app::formatStatus(*view), "the command's report differs from formatStatus");
    fuzz::check(report.rfind("Ferrovane ", 0) == 0, "a report that does not start with the product line", report);
    fuzz::check(!report.empty() && report.back() == '\n', "a report whose last line is not ended", report);
    size_t at = 0;
    for (const char* label : {"  Sends as ", "  Copier port ", "  Last scan received ", "  Last scan sent ",
                              "  Waiting to send ", "  Failed ", "  Alerts "}) {
        size_t found = report.find(std::string("\n") + label, at);
        fuzz::check(found != std::string::npos, std::string("a report without its row: ") + label, report);
        at = found + 1;
    }

    auto [jsonCode, json] = runStatus({"status", "--json"});
    fuzz::check(jsonCode == code, "--json gives another exit code");
    fuzz::check(json == document + "\n", "--json does not pass the document through", json);
    return 0;
}
