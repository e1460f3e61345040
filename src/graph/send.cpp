#include "graph/send.h"

#include <glib.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <initializer_list>
#include <mutex>
#include <set>

#include "common/text.h"
#include "graph/app_token.h"
#include "graph/call.h"
#include "graph/endpoints.h"
#include "graph/large.h"
#include "graph/send_as.h"
#include "graph/sign_in_mode.h"
#include "graph/tokens.h"
#include "store/config.h"

namespace ferrovane::graph {

namespace {

struct GFree {
    void operator()(void* p) const { g_free(p); }
};

std::string takeString(char* s) {
    std::unique_ptr<char, GFree> owned(s);
    return s == nullptr ? std::string() : std::string(s);
}

std::string validUTF8(const std::string& text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return text;
    return takeString(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// Addresses compare by their lower-cased form when recipients are placed ...
std::string lowerAddress(const std::string& address) {
    std::string valid = validUTF8(address);
    return takeString(g_utf8_strdown(valid.data(), static_cast<gssize>(valid.size())));
}

// ... and by Unicode case folding when a header is checked against its new list.
std::string foldAddress(const std::string& address) {
    std::string valid = validUTF8(address);
    return takeString(g_utf8_casefold(valid.data(), static_cast<gssize>(valid.size())));
}

// Base64 of the pieces one after the other, encoded straight into one string: a scan is never
// put together once more in memory only to be encoded.
std::string base64Of(std::initializer_list<std::string_view> pieces) {
    size_t total = 0;
    for (std::string_view piece : pieces) total += piece.size();
    std::string out((total + 2) / 3 * 4, '\0');
    auto* to = reinterpret_cast<unsigned char*>(out.data());
    unsigned char carry[3];
    size_t carried = 0;  // bytes of a piece's end that wait for the next piece to make three
    for (std::string_view piece : pieces) {
        const auto* from = reinterpret_cast<const unsigned char*>(piece.data());
        size_t left = piece.size();
        while (carried > 0 && carried < 3 && left > 0) {
            carry[carried++] = *from++;
            left--;
        }
        if (carried == 3) {
            to += EVP_EncodeBlock(to, carry, 3);
            carried = 0;
        }
        // Whole groups of three, in steps that fit EVP_EncodeBlock's int.
        for (size_t whole = left / 3 * 3; whole > 0;) {
            size_t step = std::min<size_t>(whole, size_t(3) << 20);
            to += EVP_EncodeBlock(to, from, static_cast<int>(step));
            from += step;
            left -= step;
            whole -= step;
        }
        while (left > 0) {
            carry[carried++] = *from++;
            left--;
        }
    }
    if (carried > 0) EVP_EncodeBlock(to, carry, static_cast<int>(carried));
    return out;
}

std::mutex sendFnMu;
SendFunc sendFn;

}  // namespace

Error tooBigError(size_t size, bool allowLarge) {
    std::string mb = format("%.1f MB", static_cast<double>(size) / 1000000.0);
    std::string text =
        allowLarge
            ? format("scan is %s; Microsoft only allows ~3 MB with Mail.Send. 'Allow scans over 3 MB' is on, but "
                     "the extra Microsoft permission hasn't been granted yet: sign in again from the setup page, or "
                     "set the copier to split emails at 3 MB",
                     mb.c_str())
            : format("scan is %s; Microsoft only allows ~3 MB with Mail.Send. Set the copier to split emails at 3 "
                     "MB, or turn on 'Allow scans over 3 MB'",
                     mb.c_str());
    int code = size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
    return Error(std::move(text), ErrorKind::tooBig, code);
}

Error send(const std::string& message, const std::vector<std::string>& rcpts) {
    store::Config config = store::getConfig();
    if (config.Account.empty()) return errSignedOut();
    if (Error err = sendAsAllowed(config)) return err;

    bool large = message.size() > largeThreshold;
    if (large && !(config.AllowLarge && config.LargeGranted)) {
        if (config.AllowLarge && certificateMode(config)) return appTooBigError(message.size(), config);
        return tooBigError(message.size(), config.AllowLarge);
    }

    auto parsed = mime::parse(message);
    if (!parsed) {
        return unreadableError(Error::wrapping(
            "the copier sent a message Ferrovane can't read: " + parsed.error().text(), parsed.error()));
    }
    Sending how = sendingFor(config);
    Error err = large ? sendLarge(*parsed, how, rcpts) : sendMIME(*parsed, how, rcpts);
    // Unattended, Graph's refusal concerns the app's rights on the mailbox: an admin mends it.
    if (err && certificateMode(config)) return appOnlyRefusal(err, config, message.size());
    return explainSendAsRefusal(err, config);
}

Error sendMIME(mime::Message& message, const Sending& how, const std::vector<std::string>& rcpts) {
    mime::Header& header = message.header();

    std::string name = "Scanner";
    if (auto raw = header.raw("From")) {
        auto from = mime::parseAddresses(*raw);
        if (from && !from->empty() && !from->front().name.empty()) name = from->front().name;
    }
    header.setAddresses("From", {{name, how.from}});
    header.remove("Sender");
    header.remove("Return-Path");
    // A field with a broken name could end up first once the fields above are gone, and
    // then the message would no longer read as a message at all.
    header.removeMalformed();

    Recipients r = envelopeRecipients(header, rcpts);
    // A recipient the copier typed that no header can hold ("a@b@c") would come out as
    // another address: the scan would go to someone else. No retry can mend that.
    for (const mime::AddressList* list : {&r.to, &r.cc, &r.bcc}) {
        for (const mime::Address& a : *list) {
            auto back = mime::parseAddresses(mime::encodeAddresses("To", {a}, "\r\n"));
            if (!back || !sameAddresses(*back, {a})) {
                return unreadableError(Error(format(
                    "the copier addressed the scan to \"%s\", which isn't an email address Microsoft 365 can "
                    "deliver to; correct the address on the copier",
                    a.address.c_str())));
            }
        }
    }
    const std::pair<const char*, const mime::AddressList*> fields[] = {
        {"To", &r.to}, {"Cc", &r.cc}, {"Bcc", &r.bcc}};
    for (const auto& [field, list] : fields) {
        if (std::string_view(field) != "Bcc") {
            // A field that already says the right thing stays exactly as the copier wrote it.
            // Only a single one: a second To or Cc would name recipients nobody checked.
            auto raw = header.raw(field);
            if (raw && !trimSpace(*raw).empty() && header.count(field) == 1) {
                auto current = mime::parseAddresses(*raw);
                if (current && sameAddresses(*current, *list)) continue;
            }
        }
        if (list->empty()) {
            header.remove(field);
        } else {
            header.setAddresses(field, *list);
        }
    }

    // Bodies go out byte for byte: a scan in a legacy character set or any transfer encoding
    // reaches Microsoft exactly as the copier wrote it.
    return call("POST", graphBase() + how.sendPath + "/sendMail", "text/plain",
                base64Of({message.head(), message.body()}));
}

Recipients envelopeRecipients(const mime::Header& header, const std::vector<std::string>& rcpts) {
    std::set<std::string> envelope;
    for (const std::string& rcpt : rcpts) {
        if (!rcpt.empty()) envelope.insert(lowerAddress(rcpt));
    }
    std::set<std::string> placed;
    auto fromHeader = [&](const char* field) {
        mime::AddressList out;
        auto raw = header.raw(field);
        if (!raw) return out;
        auto list = mime::parseAddresses(*raw);
        if (!list) return out;
        for (const mime::Address& a : *list) {
            std::string key = lowerAddress(a.address);
            if (envelope.count(key) == 0 || placed.count(key) != 0) continue;
            placed.insert(key);
            out.push_back(a);
        }
        return out;
    };
    Recipients r;
    r.to = fromHeader("To");
    r.cc = fromHeader("Cc");
    mime::AddressList rest;
    for (const std::string& rcpt : rcpts) {
        if (rcpt.empty()) continue;
        std::string key = lowerAddress(rcpt);
        if (placed.count(key) != 0) continue;
        placed.insert(key);
        rest.push_back({"", rcpt});
    }
    if (r.to.empty() && r.cc.empty()) {
        r.to = std::move(rest);
    } else {
        r.bcc = std::move(rest);
    }
    return r;
}

bool sameAddresses(const mime::AddressList& a, const mime::AddressList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (foldAddress(a[i].address) != foldAddress(b[i].address)) return false;
    }
    return true;
}

void setSendForTest(SendFunc fn) {
    std::lock_guard<std::mutex> lock(sendFnMu);
    sendFn = std::move(fn);
}

Error readyToSend() {
    {
        std::lock_guard<std::mutex> lock(sendFnMu);
        if (sendFn) return {};
    }
    store::Config config = store::getConfig();
    if (config.Account.empty()) return errSignedOut();
    if (Error err = sendAsAllowed(config)) return err;
    auto access = token();
    if (!access) return access.error();
    return {};
}

Error sendScan(const std::string& message, const std::vector<std::string>& rcpts) {
    SendFunc fn;
    {
        std::lock_guard<std::mutex> lock(sendFnMu);
        fn = sendFn;
    }
    if (fn) return fn(message, rcpts);
    return send(message, rcpts);
}

}  // namespace ferrovane::graph
