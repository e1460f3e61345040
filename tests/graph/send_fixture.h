#pragma once
// What the sending tests share: a data folder with a signed-in mailbox, the fake Microsoft
// with the program pointed at it, and helpers to build copier messages.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "graph/endpoints.h"
#include "graph/mime.h"
#include "graph/tokens.h"
#include "store/config.h"
#include "support/fake_microsoft.h"
#include "support/files.h"

namespace ferrovane::sendtest {

inline const char* mailbox = "scanner@contoso.example";

class SendTest : public ::testing::Test {
protected:
    void SetUp() override {
        graph::setEndpointsForTest(ms.base(), ms.base());
        graph::setAppIDForTest("00000000-test-app");
        store::resetConfigForTest();
        store::loadConfig();
        graph::dropToken();
        store::updateConfig([](store::Config& c) { c.Account = mailbox; });
        graph::tokenResp tokens;
        tokens.AccessToken = "access-send-1";
        tokens.RefreshToken = "refresh-send-1";
        tokens.ExpiresIn = 3600;
        ASSERT_FALSE(graph::saveTokens(tokens)) << "couldn't store the test sign-in";
    }
    void TearDown() override { graph::dropToken(); }

    // Large scans allowed and Mail.ReadWrite granted.
    void allowLarge(bool allow = true, bool granted = true) {
        store::updateConfig([&](store::Config& c) {
            c.AllowLarge = allow;
            c.LargeGranted = granted;
        });
    }

    testing::DataFolder data;
    testing::FakeMicrosoft ms;
};

// Joins lines with CRLF, each line ending with one.
inline std::string crlf(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l + "\r\n";
    return out;
}

// A small copier message with the given header lines in front of a plain body.
inline std::string scan(const std::vector<std::string>& header, const std::string& body = "Scan attached.\r\n") {
    return crlf(header) + "\r\n" + body;
}

// The header block of a MIME text (up to the empty line).
inline std::string headerOf(const std::string& mime) {
    size_t end = mime.find("\r\n\r\n");
    return end == std::string::npos ? mime : mime.substr(0, end + 2);
}

// The body bytes of a MIME text (after the empty line).
inline std::string bodyOf(const std::string& mime) {
    size_t end = mime.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : mime.substr(end + 4);
}

// Every field of that name in a MIME text's header, as decoded text.
inline std::vector<std::string> fieldsNamed(const std::string& mime, const std::string& name) {
    std::vector<std::string> out;
    auto parsed = graph::mime::parse(mime);
    if (!parsed) return out;
    for (const auto& [n, raw] : parsed->header().fields()) {
        if (toLower(n) != toLower(name)) continue;
        std::string unfolded;
        for (char c : raw) {
            if (c != '\r' && c != '\n') unfolded += c;
        }
        out.push_back(trimSpace(graph::mime::decodeText(unfolded)));
    }
    return out;
}

// Deterministic bytes that are not all alike, so a misplaced chunk shows.
inline std::string pattern(size_t n) {
    std::string out(n, '\0');
    uint32_t x = 2463534242u;
    for (size_t i = 0; i < n; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        out[i] = static_cast<char>(x & 0xff);
    }
    return out;
}

std::string base64Lines(const std::string& bytes);

// A copier scan: a short text body and attachments given as (header lines, decoded bytes).
struct Attachment {
    std::vector<std::string> header;
    std::string bytes;
};

inline std::string multipartScan(const std::vector<std::string>& body, const std::vector<Attachment>& attachments,
                                 const std::vector<std::string>& extraHeader = {}) {
    std::vector<std::string> header = {"From: \"Copier\" <scan@copier.local>", "To: a@x.example",
                                       "Subject: =?utf-8?q?Scan_f=C3=BCr_Anna?=", "MIME-Version: 1.0",
                                       "Content-Type: multipart/mixed; boundary=\"=_b\""};
    header.insert(header.end(), extraHeader.begin(), extraHeader.end());
    std::string out = crlf(header) + "\r\n";
    if (!body.empty()) out += crlf({"--=_b"}) + crlf(body);
    for (const Attachment& a : attachments) {
        out += crlf({"--=_b"}) + crlf(a.header) + "Content-Transfer-Encoding: base64\r\n\r\n" + base64Lines(a.bytes);
    }
    return out + "--=_b--\r\n";
}

inline std::vector<std::string> pdfHeader(const std::string& name) {
    return {"Content-Type: application/pdf; name=\"" + name + "\"",
            "Content-Disposition: attachment; filename=\"" + name + "\""};
}

}  // namespace ferrovane::sendtest
