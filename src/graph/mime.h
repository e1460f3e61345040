#pragma once
// A thin wrapper around GMime for what delivery needs of a copier's message: the header
// block with its fields as received, address lists, media-type parameters, character sets,
// and a reader that walks the leaf parts. GMime is lenient and C: every pointer it hands
// back is checked here, and every reference it gives us is owned by a `Ref`.

#include <cstddef>
#include <map>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

struct _GMimeObject;
struct _GMimeMessage;

namespace ferrovane::graph::mime {

// Initialises GMime once per process; safe to call from any thread, any number of times.
void init();

// Drops one GObject reference (for `Ref`).
void unrefObject(void* object);

// Owns one reference to a GObject; moves, never copies.
template <class T>
class Ref {
public:
    Ref() = default;
    explicit Ref(T* adopted) : p_(adopted) {}
    ~Ref() { reset(); }
    Ref(Ref&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
    Ref& operator=(Ref&& other) noexcept {
        if (this != &other) {
            reset();
            p_ = std::exchange(other.p_, nullptr);
        }
        return *this;
    }
    Ref(const Ref&) = delete;
    Ref& operator=(const Ref&) = delete;

    T* get() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    void reset() {
        if (p_ != nullptr) unrefObject(p_);
        p_ = nullptr;
    }

private:
    T* p_ = nullptr;
};

// The largest header block a message may have.
inline constexpr size_t maxHeaderBlock = 1048576;

// One mailbox as GMime gives and takes it: a display name (possibly empty) and the address.
struct Address {
    std::string name;
    std::string address;
    bool operator==(const Address&) const = default;
};
using AddressList = std::vector<Address>;

// Parses a header value as an address list; group members are listed in place of their group.
// Nothing when the value is empty or any address in it does not parse.
std::optional<AddressList> parseAddresses(std::string_view value);
// The value for a field named `field`: RFC 2047 encoded words where needed, folded, starting
// with the space after the colon and ending with `newline`.
std::string encodeAddresses(std::string_view field, const AddressList& list, std::string_view newline);
// "Name <a@b>, c@d": the list for people, not encoded.
std::string formatAddresses(const AddressList& list);

// A header: fields in order, each kept as received (name and raw value) until it is edited.
class Header {
public:
    // An empty header.
    Header();
    // Parses the fields of a header block (the lines before the empty line).
    static Result<Header> parse(std::string_view block);

    bool has(std::string_view name) const;
    // How many fields have that name (letter case aside).
    size_t count(std::string_view name) const;
    // The first field's value exactly as received: from after the colon up to and including
    // its line end, folding kept. Nothing when the field is absent.
    std::optional<std::string> raw(std::string_view name) const;
    // The first field's value unfolded, trimmed and with encoded words decoded; empty when absent.
    std::string get(std::string_view name) const;
    // Every field as (name, raw value), in order.
    std::vector<std::pair<std::string, std::string>> fields() const;

    // Replaces the first field of that name (removing any others) with a raw value, or adds
    // the field at the end. A value not ending in a line end gets the header's line end.
    void setRaw(std::string_view name, std::string_view rawValue);
    void setAddresses(std::string_view name, const AddressList& list);
    // Removes every field of that name.
    void remove(std::string_view name);
    // Removes the fields whose names no mail system can read (a space, a control or 8-bit
    // byte), which GMime keeps but a message must not start with.
    void removeMalformed();

    // "\r\n" or "\n", as the message that the header came from ends its lines.
    const std::string& newline() const { return newline_; }
    // The fields as lines: untouched fields byte for byte, each ending in a line end.
    std::string write() const;

private:
    friend class PartReader;
    explicit Header(Ref<_GMimeObject> holder, std::string newline);
    Ref<_GMimeObject> holder_;  // the header list belongs to this object
    std::string newline_;
};

// A parsed message: the header for editing, and the body exactly as received.
// It refers to the bytes it was parsed from, which must outlive it.
class Message {
public:
    Header& header() { return header_; }
    const Header& header() const { return header_; }
    std::string_view raw() const { return raw_; }
    // Everything after the empty line that ends the header block.
    std::string_view body() const { return raw_.substr(bodyStart_); }

    // The edited header, "MIME-Version: 1.0" when that field is missing, and the empty line:
    // everything before the body.
    std::string head() const;
    // head() and the body bytes as received: bodies in any character set or transfer
    // encoding pass as they came.
    std::string write() const;

private:
    friend Result<Message> parse(std::string_view bytes);
    std::string_view raw_;
    size_t bodyStart_ = 0;
    std::string separator_;  // the empty line as received (or made)
    Header header_;
};

// Splits the bytes at the first empty line and parses the header block. Fails, with a reason
// worded for people, when there is no header, the header block is longer than
// `maxHeaderBlock` bytes, or its first line is not a header field.
Result<Message> parse(std::string_view bytes);
// The message refers to its bytes: a temporary would leave it dangling.
Result<Message> parse(std::string&& bytes) = delete;
inline Result<Message> parse(const char* bytes) { return parse(std::string_view(bytes)); }

// A media type or disposition with its parameters, parsed strictly: tokens, "=" and quoted
// strings only, no duplicate parameters. Values are decoded (RFC 2231, encoded words).
struct MediaType {
    std::string type;                           // lower case: "text/plain", "attachment"
    std::map<std::string, std::string> params;  // names in lower case
    std::string param(const std::string& name) const;
};
// `withSubtype`: a media type ("type/subtype"); otherwise a disposition type (one token).
std::optional<MediaType> parseMediaType(std::string_view value, bool withSubtype = true);

// RFC 2047 encoded words decoded (any character set GMime knows); raw 8-bit text read as
// UTF-8 or, failing that, Latin-1.
std::string decodeText(std::string_view value);

// The iconv name for a character-set label, matched without regard to case; nothing when
// the label is unknown.
std::optional<std::string> charsetFor(std::string_view label);
// Converts text in a known character set to UTF-8; bytes that are invalid in that character
// set become U+FFFD. Fails only for an unknown character set.
Result<std::string> toUTF8(std::string_view text, std::string_view label);

// One leaf part of a message.
struct Part {
    Header header;      // the part's own fields
    std::string data;   // transfer encoding removed, text in UTF-8
    Error bodyError;    // why the body couldn't be read (data is then empty)
    bool isInline = false;
};

// Walks every leaf part in document order, descending into nested multiparts; a message that
// is not multipart is one part. A message/rfc822 part is a leaf whose data is that message.
class PartReader {
public:
    explicit PartReader(const Message& message);
    ~PartReader();
    PartReader(const PartReader&) = delete;
    PartReader& operator=(const PartReader&) = delete;

    // The next part, or nothing after the last. An error when the message's structure cannot
    // be read (a multipart without parts) or a text part is in an unknown character set.
    Result<std::optional<Part>> next();

private:
    struct BytesView;
    std::unique_ptr<BytesView> bytes_;   // the message's bytes as GMime reads them; outlives message_
    Ref<_GMimeMessage> message_;
    std::vector<_GMimeObject*> leaves_;  // owned by message_
    Error structureError_;
    size_t index_ = 0;
    std::string newline_;
};

}  // namespace ferrovane::graph::mime
