#include "graph/large.h"

#include <glib.h>

#include <algorithm>
#include <map>
#include <memory>

#include "common/base64.h"
#include "common/json.h"
#include "common/text.h"
#include "graph/call.h"
#include "graph/endpoints.h"
#include "graph/http.h"
#include "graph/send.h"
#include "platform/platform.h"

namespace ferrovane::graph {

namespace {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

// A header value on one line: folding line breaks removed, ends trimmed.
std::string unfold(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (char c : raw) {
        if (c != '\r' && c != '\n') out += c;
    }
    return trimSpace(out);
}

// What a file name may not hold on the recipients' computers.
std::string cleanFileName(const std::string& name) {
    std::string out = trimSpace(name);
    for (char& c : out) {
        auto u = static_cast<unsigned char>(c);
        if (u < 32 || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) c = '_';
    }
    return out;
}

bool hexValue(char c, int& v) {
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return false;
    return true;
}

// Decodes one encoded word's text; false when its character set is not one we read here or
// its encoding is broken.
bool decodeWord(std::string_view charset, char encoding, std::string_view text, std::string& out) {
    std::string cs = toLower(charset);
    if (size_t star = cs.find('*'); star != std::string::npos) cs.resize(star);  // RFC 2231 language
    if (cs != "utf-8" && cs != "us-ascii" && cs != "iso-8859-1") return false;
    std::string bytes;
    if (encoding == 'b' || encoding == 'B') {
        size_t data = 0, pads = 0;
        for (char c : text) {
            bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '/';
            if (c == '=') ++pads;
            else if (!alpha || pads > 0) return false;
            else ++data;
        }
        if (data % 4 == 1 || (pads > 0 && (data + pads) % 4 != 0)) return false;
        gsize len = 0;
        std::string padded(text);
        while (padded.size() % 4 != 0) padded += '=';
        std::unique_ptr<guchar, GFree> decoded(g_base64_decode(padded.c_str(), &len));
        if (decoded) bytes.assign(reinterpret_cast<const char*>(decoded.get()), len);
    } else if (encoding == 'q' || encoding == 'Q') {
        for (size_t i = 0; i < text.size(); ++i) {
            char c = text[i];
            if (c == '_') {
                bytes += ' ';
            } else if (c == '=') {
                int hi = 0, lo = 0;
                if (i + 2 >= text.size()) return false;
                if (!hexValue(text[i + 1], hi) || !hexValue(text[i + 2], lo)) return false;
                bytes += static_cast<char>(hi * 16 + lo);
                i += 2;
            } else {
                bytes += c;
            }
        }
    } else {
        return false;
    }
    if (cs == "iso-8859-1") {
        auto utf8 = mime::toUTF8(bytes, "iso-8859-1");
        if (!utf8) return false;
        out += *utf8;
    } else {
        out += bytes;
    }
    return true;
}

// RFC 2047 encoded words in UTF-8, US-ASCII or ISO-8859-1 decoded; nothing when a word
// in another character set or with a broken encoding is found. Text that only looks like
// the start of a word stays as it is.
std::optional<std::string> decodeWords(std::string_view s) {
    std::string out;
    size_t i = 0;
    bool lastWasWord = false;
    std::string pendingSpace;
    while (i < s.size()) {
        size_t start = s.find("=?", i);
        if (start == std::string_view::npos) {
            out += pendingSpace;
            out.append(s.substr(i));
            break;
        }
        std::string_view between = s.substr(i, start - i);
        // =?charset?e?text?=
        size_t q1 = s.find('?', start + 2);
        size_t q2 = q1 == std::string_view::npos ? q1 : s.find('?', q1 + 1);
        size_t end = q2 == std::string_view::npos ? q2 : s.find("?=", q2 + 1);
        bool shaped = end != std::string_view::npos && q2 == q1 + 2 && q1 > start + 2;
        if (!shaped) {
            out += pendingSpace;
            pendingSpace.clear();
            out.append(between);
            out.append(s.substr(start, 2));
            i = start + 2;
            lastWasWord = false;
            continue;
        }
        bool onlySpace = std::all_of(between.begin(), between.end(), [](char c) { return c == ' ' || c == '\t'; });
        if (!(lastWasWord && onlySpace)) out.append(between);  // space between two words goes
        std::string decoded;
        if (!decodeWord(s.substr(start + 2, q1 - start - 2), s[q1 + 1], s.substr(q2 + 1, end - q2 - 1), decoded)) {
            return std::nullopt;
        }
        out += decoded;
        i = end + 2;
        lastWasWord = true;
    }
    return out;
}

json::Table recipientsJSON(const mime::AddressList& list) {
    json::Table out = json::Table::array();
    for (const mime::Address& a : list) {
        out.push_back({{"emailAddress", {{"address", a.address}, {"name", a.name}}}});
    }
    return out;
}

void deleteDraft(const std::string& draftPath, const std::string& id) {
    // Whatever Graph says, the scan's own failure is what the caller needs to hear.
    (void)call("DELETE", graphBase() + draftPath + "/messages/" + id, "", "");
}

}  // namespace

std::string looseParam(std::string_view value, std::string_view name) {
    if (name.empty()) return {};
    std::string needle = toLower(name) + "=";
    std::string lower = toLower(value);  // ASCII only, so positions match the value's
    size_t at = lower.find(needle);
    if (at == std::string::npos) return {};
    std::string rest = trimSpace(value.substr(at + needle.size()));
    std::string found;
    if (!rest.empty() && rest.front() == '"') {
        size_t close = rest.find('"', 1);
        found = rest.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    } else {
        found = rest.substr(0, rest.find(';'));
    }
    found = trimSpace(found);
    auto decoded = decodeWords(found);
    return decoded ? *decoded : found;
}

std::string firstExtension(std::vector<std::string> extensions) {
    if (extensions.empty()) return {};
    return "." + *std::min_element(extensions.begin(), extensions.end());
}

std::string extFor(const std::string& mediaType) {
    static const std::map<std::string, std::string, std::less<>> known = {
        {"image/jpeg", ".jpg"}, {"image/jpg", ".jpg"}, {"image/pjpeg", ".jpg"},
        {"image/tiff", ".tif"}, {"image/tif", ".tif"}, {"image/png", ".png"},
        {"application/pdf", ".pdf"}, {"application/oxps", ".xps"}, {"application/vnd.ms-xpsdocument", ".xps"},
        {"text/plain", ".txt"}, {"text/html", ".html"},
    };
    std::string type = toLower(mediaType);
    if (auto it = known.find(type); it != known.end()) return it->second;
    std::string ext = firstExtension(platform::mediaTypeExtensions(type));
    return ext.empty() ? ".bin" : ext;
}

PartInfo partInfo(const mime::Header& header) {
    std::string ct = unfold(header.raw("Content-Type").value_or(""));
    std::string cd = unfold(header.raw("Content-Disposition").value_or(""));
    auto ctParsed = ct.empty() ? std::nullopt : mime::parseMediaType(ct, true);
    auto cdParsed = cd.empty() ? std::nullopt : mime::parseMediaType(cd, false);

    PartInfo info;
    info.ctype = ctParsed ? ctParsed->type : toLower(trimSpace(ct.substr(0, ct.find(';'))));

    std::string name = cdParsed ? cdParsed->param("filename") : looseParam(cd, "filename");
    if (trimSpace(name).empty()) name = ctParsed ? ctParsed->param("name") : looseParam(ct, "name");

    if (info.ctype.empty()) info.ctype = "application/octet-stream";
    info.name = cleanFileName(name);
    return info;
}

Error attach(const std::string& draftPath, const std::string& id, const std::string& name, const std::string& ctype,
             const std::string& data) {
    std::string type = ctype.empty() ? "application/octet-stream" : ctype;
    std::string base = graphBase() + draftPath + "/messages/" + id + "/attachments";

    if (data.size() < smallAttachmentLimit) {
        json::Table body = {
            {"@odata.type", "#microsoft.graph.fileAttachment"},
            {"name", name},
            {"contentType", type},
            {"contentBytes", encodeBase64(data)},
        };
        return call("POST", base, "application/json", json::write(body));
    }

    json::Table session = {{"AttachmentItem",
                            {{"attachmentType", "file"}, {"name", name}, {"size", data.size()}, {"contentType", type}}}};
    json::Table reply;
    if (Error err = call("POST", base + "/createUploadSession", "application/json", json::write(session), &reply)) {
        return err;
    }
    std::string uploadURL;
    if (reply.is_object() && reply.contains("uploadUrl") && reply["uploadUrl"].is_string()) {
        uploadURL = reply["uploadUrl"].get<std::string>();
    }
    if (uploadURL.empty()) {
        return Error("Microsoft 365 opened an upload session for the attachment but gave no address to upload to");
    }

    const size_t total = data.size();
    for (size_t offset = 0; offset < total; offset += uploadChunkSize) {
        size_t end = std::min(offset + uploadChunkSize, total);
        // The upload address carries its own authorisation: no bearer token goes with it.
        HttpRequest request;
        request.method = "PUT";
        request.url = uploadURL;
        request.headers = {
            {"Content-Range", format("bytes %zu-%zu/%zu", offset, end - 1, total)},
            {"Content-Type", "application/octet-stream"},
        };
        request.body.assign(data, offset, end - offset);
        auto response = httpClient(request);
        if (!response) return response.error();
        // A throttled chunk says how long to wait, as Graph's own replies do.
        if (response->status >= 300) return replyError(*response, "attachment upload failed");
    }
    return {};
}

Error sendLarge(const mime::Message& message, const Sending& how, const std::vector<std::string>& rcpts) {
    std::string subject = message.header().get("Subject");

    mime::PartReader reader(message);
    std::string html, text;
    std::vector<part> parts;
    for (;;) {
        auto next = reader.next();
        if (!next) {
            return unreadableError(
                Error::wrapping("couldn't read the scan: " + next.error().text(), next.error()));
        }
        if (!*next) break;
        mime::Part& p = **next;
        if (p.bodyError) {
            return unreadableError(
                Error::wrapping("couldn't read part of the scan: " + p.bodyError.text(), p.bodyError));
        }
        PartInfo info = partInfo(p.header);
        if (p.isInline && info.name.empty() && info.ctype == "text/html" && html.empty()) {
            html = std::move(p.data);
            continue;
        }
        if (p.isInline && info.name.empty() && startsWith(info.ctype, "text/") && text.empty()) {
            text = std::move(p.data);
            continue;
        }
        std::string name = info.name.empty() ? "scan" + extFor(info.ctype) : info.name;
        parts.push_back({std::move(name), info.ctype, std::move(p.data)});
    }

    Recipients r = envelopeRecipients(message.header(), rcpts);
    bool isHTML = !html.empty();
    json::Table draft = {
        {"subject", subject},
        {"body", {{"contentType", isHTML ? "html" : "text"}, {"content", isHTML ? html : text}}},
        {"toRecipients", recipientsJSON(r.to)},
        {"ccRecipients", recipientsJSON(r.cc)},
        {"bccRecipients", recipientsJSON(r.bcc)},
    };
    // Made in the signed-in mailbox, it goes out as the mailbox it names here.
    if (!how.draftFrom.empty()) draft["from"] = {{"emailAddress", {{"address", how.draftFrom}}}};
    json::Table created;
    if (Error err = call("POST", graphBase() + how.draftPath + "/messages", "application/json", json::write(draft), &created)) {
        return err;
    }
    std::string id;
    if (created.is_object() && created.contains("id") && created["id"].is_string()) {
        id = created["id"].get<std::string>();
    }
    if (id.empty()) return Error("Microsoft 365 created the draft but didn't say which one it is");

    for (const part& a : parts) {
        if (Error err = attach(how.draftPath, id, a.name, a.ctype, a.data)) {
            deleteDraft(how.draftPath, id);
            return err;
        }
    }
    if (Error err = call("POST", graphBase() + how.draftPath + "/messages/" + id + "/send", "", "")) {
        deleteDraft(how.draftPath, id);
        return err;
    }
    return {};
}

}  // namespace ferrovane::graph
