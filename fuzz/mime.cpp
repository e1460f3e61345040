// The path of a spooled scan to what Microsoft Graph receives. The input's first line holds
// the envelope recipients (comma-separated), the rest is the message as the copier sent it.
// Graph is answered in memory: every request succeeds.
//
// Beyond not crashing it checks, for sendMIME: what is posted is base64 of a message that
// parses again, whose body is byte for byte the copier's, whose From is the signed-in
// mailbox alone, which has no Sender or Return-Path, and whose To, Cc and Bcc read back as
// the lists envelopeRecipients chose; every envelope recipient is in those lists once (a
// recipient no header can hold fails the scan for good, and nothing is posted). For
// a large scan (draft and attachments): every JSON body posted is valid JSON and every
// attachment name is a usable file name.
#include <glib.h>

#include <set>
#include <string>
#include <vector>

#include "common/json.h"
#include "graph/http.h"
#include "graph/large.h"
#include "graph/mime.h"
#include "graph/send.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "support.h"

using namespace ferrovane;

namespace {

const std::string account = "scans@example.com";
const graph::Sending asTheMailbox{"/me", "/me", account, ""};
std::vector<graph::HttpRequest> requests;

Result<graph::HttpResponse> answer(const graph::HttpRequest& request) {
    requests.push_back(request);
    graph::HttpResponse response;
    response.status = request.method == "POST" ? 201 : 200;
    response.body = R"({"id":"AAMkADraft","uploadUrl":"https://upload.example/session"})";
    return response;
}

std::string decodeBase64(const std::string& text) {
    gsize n = 0;
    guchar* bytes = g_base64_decode(text.c_str(), &n);
    std::string out(reinterpret_cast<const char*>(bytes), n);
    g_free(bytes);
    return out;
}

std::string lowerASCII(std::string s) {
    for (char& c : s) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
}

void checkSendMIME(const std::string& bytes, const std::vector<std::string>& rcpts) {
    auto message = graph::mime::parse(bytes);
    if (!message) return;
    std::string body(message->body());
    requests.clear();
    Error err = graph::sendMIME(*message, asTheMailbox, rcpts);
    if (err) {
        // Only a recipient that no header can hold stops a scan here, and then nothing goes out.
        fuzz::check(err.is(ErrorKind::unreadable) && err.text().find("addressed the scan to") != std::string::npos,
                    "sendMIME failed although Graph said yes", err.text());
        fuzz::check(requests.empty(), "a scan posted although it failed");
        return;
    }
    fuzz::check(requests.size() == 1, "sendMIME did not post exactly once");

    std::string posted = decodeBase64(requests[0].body);
    auto again = graph::mime::parse(posted);
    fuzz::check(bool(again), "the rewritten message does not parse", posted);
    fuzz::check(again->body() == body, "the body changed on the way to Graph", posted);
    const graph::mime::Header& h = again->header();
    auto from = graph::mime::parseAddresses(h.raw("From").value_or(""));
    fuzz::check(from && from->size() == 1 && (*from)[0].address == account, "From is not the signed-in mailbox", posted);
    fuzz::check(!h.has("Sender") && !h.has("Return-Path"), "Sender or Return-Path left in", posted);

    graph::Recipients wanted = graph::envelopeRecipients(message->header(), rcpts);
    const std::pair<const char*, const graph::mime::AddressList*> fields[] = {
        {"To", &wanted.to}, {"Cc", &wanted.cc}, {"Bcc", &wanted.bcc}};
    for (const auto& [field, list] : fields) {
        auto raw = h.raw(field);
        if (list->empty()) {
            // Left out, or kept as a list of nobody ("undisclosed-recipients:;").
            auto got = raw ? graph::mime::parseAddresses(*raw) : std::nullopt;
            fuzz::check(!raw || (got && got->empty()), std::string("a ") + field + " field that names others", posted);
            continue;
        }
        fuzz::check(h.count(field) == 1, std::string("not exactly one ") + field + " field", posted);
        auto got = graph::mime::parseAddresses(*raw);
        fuzz::check(got && graph::sameAddresses(*got, *list), std::string(field) + " does not read back", posted);
    }

    // Each envelope recipient goes out once. Checked for ASCII envelopes, where "once" does
    // not depend on Unicode case rules.
    std::set<std::string> envelope;
    for (const std::string& r : rcpts) {
        for (char c : r) {
            if (static_cast<unsigned char>(c) >= 0x80) return;
        }
        if (!r.empty()) envelope.insert(lowerASCII(r));
    }
    size_t total = wanted.to.size() + wanted.cc.size() + wanted.bcc.size();
    fuzz::check(total == envelope.size(), "envelope recipients left out or sent to twice");
}

void checkSendLarge(const std::string& bytes, const std::vector<std::string>& rcpts) {
    auto message = graph::mime::parse(bytes);
    if (!message) return;
    requests.clear();
    Error err = graph::sendLarge(*message, asTheMailbox, rcpts);
    if (err) {
        fuzz::check(err.is(ErrorKind::unreadable), "a large scan failed for another reason than being unreadable",
                    err.text());
        return;
    }
    for (const graph::HttpRequest& r : requests) {
        if (r.method != "POST" || r.body.empty()) continue;
        auto doc = json::parse(r.body);
        fuzz::check(doc && doc->is_object(), "a request body that is not a JSON object", r.body);
        std::string name = json::readText(*doc, "name");
        if (doc->contains("AttachmentItem")) name = json::readText((*doc)["AttachmentItem"], "name");
        if (!doc->contains("name") && !doc->contains("AttachmentItem")) continue;
        fuzz::check(!name.empty(), "an attachment without a name", r.body);
        for (char c : name) {
            bool bad = static_cast<unsigned char>(c) < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos;
            fuzz::check(!bad, "an attachment name that is no file name", name);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::useScratchDataDir();
    store::loadConfig();
    graph::mime::init();
    graph::tokenResp signedIn;
    signedIn.AccessToken = "fuzz-access-token";
    signedIn.ExpiresIn = 100000000;
    (void)graph::saveTokens(signedIn);
    graph::setHttpClientForTest(answer);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    size_t lf = input.find('\n');
    if (lf == std::string::npos) return 0;
    std::vector<std::string> rcpts;
    std::string list = input.substr(0, lf);
    for (size_t pos = 0; pos <= list.size();) {
        size_t comma = list.find(',', pos);
        if (comma == std::string::npos) comma = list.size();
        rcpts.push_back(list.substr(pos, comma - pos));
        pos = comma + 1;
    }
    std::string message = input.substr(lf + 1);
    checkSendMIME(message, rcpts);
    checkSendLarge(message, rcpts);
    return 0;
}
