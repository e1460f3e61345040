#include "graph/mime.h"

#include <gmime/gmime.h>
#include <iconv.h>

#include <cerrno>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "common/text.h"

namespace ferrovane::graph::mime {

namespace {

// GMime's option records are plain structs with their own free functions.
struct ParserOptionsFree {
    void operator()(GMimeParserOptions* o) const { g_mime_parser_options_free(o); }
};
struct FormatOptionsFree {
    void operator()(GMimeFormatOptions* o) const { g_mime_format_options_free(o); }
};
using ParserOptions = std::unique_ptr<GMimeParserOptions, ParserOptionsFree>;
using FormatOptions = std::unique_ptr<GMimeFormatOptions, FormatOptionsFree>;

struct GFree {
    void operator()(void* p) const { g_free(p); }
};
using GString_ = std::unique_ptr<char, GFree>;

std::string takeString(char* s) {
    GString_ owned(s);
    return s == nullptr ? std::string() : std::string(s);
}

ParserOptions parserOptions() {
    init();
    return ParserOptions(g_mime_parser_options_new());
}

FormatOptions formatOptions(std::string_view newline) {
    init();
    FormatOptions o(g_mime_format_options_new());
    g_mime_format_options_set_newline_format(
        o.get(), newline == "\r\n" ? GMIME_NEWLINE_FORMAT_DOS : GMIME_NEWLINE_FORMAT_UNIX);
    return o;
}

// A GMime stream over a copy of the bytes.
Ref<GMimeStream> memStream(std::string_view bytes) {
    return Ref<GMimeStream>(
        g_mime_stream_mem_new_with_buffer(bytes.data(), bytes.size()));
}

// Everything a memory stream holds.
std::string memContent(GMimeStream* stream) {
    GByteArray* bytes = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (bytes == nullptr || bytes->len == 0) return {};
    return std::string(reinterpret_cast<const char*>(bytes->data), bytes->len);
}

// Reads a stream from its start to its end, a piece at a time; false when it can't be read.
template <class Take>
bool readPieces(GMimeStream* stream, Take take) {
    if (g_mime_stream_reset(stream) != 0) return false;
    char buf[65536];
    for (;;) {
        ssize_t n = g_mime_stream_read(stream, buf, sizeof buf);
        if (n < 0) return false;
        if (n == 0) return true;
        take(std::string_view(buf, static_cast<size_t>(n)));
    }
}

std::string newlineOf(std::string_view text) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return "\r\n";
    return (nl > 0 && text[nl - 1] == '\r') ? "\r\n" : "\n";
}

bool endsWithNewline(std::string_view s) { return !s.empty() && s.back() == '\n'; }

// The text as valid UTF-8: invalid bytes become U+FFFD.
std::string validUTF8(std::string_view text) {
    if (g_utf8_validate(text.data(), static_cast<gssize>(text.size()), nullptr)) return std::string(text);
    return takeString(g_utf8_make_valid(text.data(), static_cast<gssize>(text.size())));
}

// A header field name: printable ASCII without the colon.
bool isFieldName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        auto u = static_cast<unsigned char>(c);
        if (u < 33 || u > 126 || c == ':') return false;
    }
    return true;
}

bool isTokenChar(unsigned char c) {
    if (c <= 32 || c >= 127) return false;
    return std::string_view("()<>@,;:\\\"/[]?=").find(static_cast<char>(c)) == std::string_view::npos;
}

void flattenInto(InternetAddressList* list, AddressList& out, int depth) {
    if (list == nullptr || depth > 4) return;
    int n = internet_address_list_length(list);
    for (int i = 0; i < n; ++i) {
        InternetAddress* ia = internet_address_list_get_address(list, i);
        if (ia == nullptr) continue;
        if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            const char* name = internet_address_get_name(ia);
            const char* addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            out.push_back({name ? name : "", addr ? addr : ""});
        } else if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            flattenInto(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out, depth + 1);
        }
    }
}

void noteWarning(gint64, GMimeParserWarning code, const gchar*, gpointer flag) {
    if (code == GMIME_WARN_INVALID_ADDRESS_LIST) *static_cast<bool*>(flag) = true;
}

}  // namespace

void init() {
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

void unrefObject(void* object) {
    if (object != nullptr) g_object_unref(object);
}

// ---- addresses ----

std::optional<AddressList> parseAddresses(std::string_view value) {
    if (trimSpace(value).empty() || value.find('\0') != std::string_view::npos) return std::nullopt;
    ParserOptions options = parserOptions();
    bool invalid = false;
    g_mime_parser_options_set_warning_callback(options.get(), noteWarning, &invalid);
    // Unfolded first: GMime keeps a line break folded into a quoted name as part of the name,
    // which would then go out encoded inside it.
    std::string text;
    for (char c : value) {
        if (c != '\r' && c != '\n') text += c;
    }
    Ref<InternetAddressList> list(internet_address_list_parse(options.get(), text.c_str()));
    if (!list || invalid) return std::nullopt;
    AddressList out;
    flattenInto(list.get(), out, 0);
    return out;
}

std::string encodeAddresses(std::string_view field, const AddressList& list, std::string_view newline) {
    init();
    Ref<InternetAddressList> gl(internet_address_list_new());
    for (const Address& a : list) {
        std::string name = validUTF8(a.name);
        std::string addr = validUTF8(a.address);
        Ref<InternetAddress> ia(internet_address_mailbox_new(name.c_str(), addr.c_str()));
        if (ia) internet_address_list_add(gl.get(), ia.get());
    }
    FormatOptions options = formatOptions(newline);
    std::string prefix = std::string(field) + ": ";
    GString* str = g_string_new(prefix.c_str());
    internet_address_list_encode(gl.get(), options.get(), str);
    std::string out(str->str, str->len);
    g_string_free(str, TRUE);
    // Keep what follows "Field:", so the value starts with its space like a received one.
    return out.substr(field.size() + 1);
}

std::string formatAddresses(const AddressList& list) {
    init();
    Ref<InternetAddressList> gl(internet_address_list_new());
    for (const Address& a : list) {
        std::string name = validUTF8(a.name);
        std::string addr = validUTF8(a.address);
        Ref<InternetAddress> ia(internet_address_mailbox_new(name.c_str(), addr.c_str()));
        if (ia) internet_address_list_add(gl.get(), ia.get());
    }
    return takeString(internet_address_list_to_string(gl.get(), nullptr, FALSE));
}

// ---- header ----

namespace {

GMimeHeaderList* listOf(const Ref<_GMimeObject>& holder) {
    return holder ? g_mime_object_get_header_list(holder.get()) : nullptr;
}

}  // namespace

Header::Header() : newline_("\r\n") {}

Header::Header(Ref<_GMimeObject> holder, std::string newline)
    : holder_(std::move(holder)), newline_(std::move(newline)) {}

Result<Header> Header::parse(std::string_view block) {
    init();
    std::string newline = newlineOf(block);
    std::string text(block);
    if (!text.empty() && !endsWithNewline(text)) text += newline;
    text += newline;  // the empty line that ends the block
    Ref<GMimeStream> stream = memStream(text);
    if (!stream) return fail("Ferrovane couldn't read the message header");
    Ref<GMimeParser> parser(g_mime_parser_new_with_stream(stream.get()));
    if (!parser) return fail("Ferrovane couldn't read the message header");
    ParserOptions options = parserOptions();
    Ref<_GMimeObject> object(g_mime_parser_construct_part(parser.get(), options.get()));
    if (!object || g_mime_object_get_header_list(object.get()) == nullptr) {
        return fail("its header can't be parsed");
    }
    return Header(std::move(object), newline);
}

bool Header::has(std::string_view name) const {
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return false;
    std::string n(name);
    return g_mime_header_list_contains(list, n.c_str());
}

size_t Header::count(std::string_view name) const {
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return 0;
    std::string n(name);
    size_t found = 0;
    int total = g_mime_header_list_get_count(list);
    for (int i = 0; i < total; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* hn = h ? g_mime_header_get_name(h) : nullptr;
        if (hn != nullptr && g_ascii_strcasecmp(hn, n.c_str()) == 0) ++found;
    }
    return found;
}

std::optional<std::string> Header::raw(std::string_view name) const {
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return std::nullopt;
    std::string n(name);
    GMimeHeader* h = g_mime_header_list_get_header(list, n.c_str());
    if (h == nullptr) return std::nullopt;
    const char* raw = g_mime_header_get_raw_value(h);
    return std::string(raw ? raw : "");
}

std::string Header::get(std::string_view name) const {
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return {};
    std::string n(name);
    GMimeHeader* h = g_mime_header_list_get_header(list, n.c_str());
    if (h == nullptr) return {};
    const char* value = g_mime_header_get_value(h);
    return value ? trimSpace(value) : std::string();
}

std::vector<std::pair<std::string, std::string>> Header::fields() const {
    std::vector<std::pair<std::string, std::string>> out;
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return out;
    int n = g_mime_header_list_get_count(list);
    for (int i = 0; i < n; ++i) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        if (h == nullptr) continue;
        const char* name = g_mime_header_get_raw_name(h);
        const char* raw = g_mime_header_get_raw_value(h);
        out.emplace_back(name ? name : "", raw ? raw : "");
    }
    return out;
}

void Header::setRaw(std::string_view name, std::string_view rawValue) {
    init();
    if (!holder_) {
        // An object only to hold a header list: GMimeObject itself can't be made.
        holder_ = Ref<_GMimeObject>(GMIME_OBJECT(g_mime_part_new()));
        if (!holder_) return;
        g_mime_header_list_clear(g_mime_object_get_header_list(holder_.get()));
    }
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return;
    std::string n(name);
    std::string value(rawValue);
    if (!endsWithNewline(value)) value += newline_;

    // Keep the first field of that name and drop any later ones.
    GMimeHeader* first = nullptr;
    for (int i = 0; i < g_mime_header_list_get_count(list);) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        const char* hn = h ? g_mime_header_get_name(h) : nullptr;
        if (hn != nullptr && g_ascii_strcasecmp(hn, n.c_str()) == 0) {
            if (first == nullptr) {
                first = h;
            } else {
                g_mime_header_list_remove_at(list, i);
                continue;
            }
        }
        ++i;
    }
    if (first == nullptr) {
        g_mime_header_list_append(list, n.c_str(), "", nullptr);
        int last = g_mime_header_list_get_count(list) - 1;
        first = last >= 0 ? g_mime_header_list_get_header_at(list, last) : nullptr;
        if (first == nullptr) return;
    }
    g_mime_header_set_raw_value(first, value.c_str());
}

void Header::setAddresses(std::string_view name, const AddressList& list) {
    setRaw(name, encodeAddresses(name, list, newline_));
}

void Header::remove(std::string_view name) {
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return;
    std::string n(name);
    while (g_mime_header_list_remove(list, n.c_str())) {
    }
}

void Header::removeMalformed() {
    GMimeHeaderList* list = listOf(holder_);
    if (list == nullptr) return;
    for (int i = 0; i < g_mime_header_list_get_count(list);) {
        GMimeHeader* h = g_mime_header_list_get_header_at(list, i);
        // The name without the blanks an old-style "From :" has before its colon.
        const char* name = h ? g_mime_header_get_name(h) : nullptr;
        if (name == nullptr || !isFieldName(name)) {
            g_mime_header_list_remove_at(list, i);
            continue;
        }
        ++i;
    }
}

std::string Header::write() const {
    std::string out;
    for (const auto& [name, raw] : fields()) {
        out += name;
        out += ':';
        out += raw;
        if (!endsWithNewline(raw)) out += newline_;
    }
    return out;
}

// ---- message ----

namespace {

// What stands before a line's first colon, without the blanks an old-style "From :" has
// before it; nothing when the line has no colon.
std::optional<std::string_view> nameBeforeColon(std::string_view line) {
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view name = line.substr(0, colon);
    while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
    return name;
}

// "Name: value", with a name no mail system would misread.
bool isFieldLine(std::string_view line) {
    auto name = nameBeforeColon(line);
    return name && isFieldName(*name);
}

// A line of text rather than a field, even a broken one: no colon, or words before it
// ("Dear team: here it is"). A field whose name holds an odd byte but no blank is still a
// field, which removeMalformed leaves out.
bool isTextLine(std::string_view line) {
    auto name = nameBeforeColon(line);
    return !name || name->empty() || name->find_first_of(" \t") != std::string_view::npos;
}

}  // namespace

Result<Message> parse(std::string_view bytes) {
    if (bytes.empty()) return fail("it is empty");
    // The header block ends at the first empty line, or, as robust mail readers have it, at
    // the first line of text (neither a field nor the continuation of one): a copier that
    // runs its header straight into the text loses none of the text. Without either, the
    // message is all header.
    size_t pos = 0;
    size_t headerEnd = bytes.size();
    size_t bodyStart = bytes.size();
    std::string separator;
    while (pos < bytes.size()) {
        size_t nl = bytes.find('\n', pos);
        size_t lineEnd = nl == std::string_view::npos ? bytes.size() : nl;
        std::string_view line = bytes.substr(pos, lineEnd - pos);
        if (nl != std::string_view::npos && (line.empty() || line == "\r")) {
            headerEnd = pos;
            bodyStart = nl + 1;
            separator = std::string(bytes.substr(pos, bodyStart - pos));
            break;
        }
        if (lineEnd > maxHeaderBlock) break;
        bool continuation = line.front() == ' ' || line.front() == '\t';
        if (pos > 0 && !continuation && isTextLine(line)) {
            headerEnd = pos;
            bodyStart = pos;
            break;
        }
        pos = nl == std::string_view::npos ? bytes.size() : nl + 1;
    }
    if (headerEnd > maxHeaderBlock) {
        return fail(format("its header is longer than %zu bytes", maxHeaderBlock));
    }
    if (headerEnd == 0) return fail("it has no header");

    std::string_view block = bytes.substr(0, headerEnd);
    if (!isFieldLine(block.substr(0, block.find('\n')))) return fail("it doesn't start with a header field");

    auto header = Header::parse(block);
    if (!header) return fail(header.error());

    Message m;
    m.raw_ = bytes;
    m.bodyStart_ = bodyStart;
    m.separator_ = separator.empty() ? header->newline() : separator;
    m.header_ = std::move(*header);
    return m;
}

std::string Message::head() const {
    std::string out = header_.write();
    if (!header_.has("MIME-Version")) {
        out += "MIME-Version: 1.0";
        out += header_.newline();
    }
    out += separator_;
    return out;
}

std::string Message::write() const {
    std::string out = head();
    out += body();
    return out;
}

// ---- media types ----

std::string MediaType::param(const std::string& name) const {
    auto it = params.find(toLower(name));
    return it == params.end() ? std::string() : it->second;
}

std::optional<MediaType> parseMediaType(std::string_view value, bool withSubtype) {
    std::string text;
    for (char c : value) {
        if (c != '\r' && c != '\n') text += c;
    }
    size_t i = 0;
    auto skipSpace = [&] {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    auto token = [&]() -> std::string {
        size_t start = i;
        while (i < text.size() && isTokenChar(static_cast<unsigned char>(text[i]))) ++i;
        return text.substr(start, i - start);
    };

    skipSpace();
    std::string type = token();
    if (type.empty()) return std::nullopt;
    if (withSubtype) {
        if (i >= text.size() || text[i] != '/') return std::nullopt;
        ++i;
        std::string sub = token();
        if (sub.empty()) return std::nullopt;
        type += "/" + sub;
    }
    // Parameters are checked here; their values are decoded by GMime below.
    std::vector<std::string> names;
    for (;;) {
        skipSpace();
        if (i >= text.size()) break;
        if (text[i] != ';') return std::nullopt;
        ++i;
        skipSpace();
        if (i >= text.size()) break;  // a trailing ";"
        std::string name = toLower(token());
        if (name.empty()) return std::nullopt;
        skipSpace();
        if (i >= text.size() || text[i] != '=') return std::nullopt;
        ++i;
        skipSpace();
        if (i < text.size() && text[i] == '"') {
            ++i;
            bool closed = false;
            while (i < text.size()) {
                char c = text[i++];
                if (c == '\\') {
                    if (i >= text.size()) return std::nullopt;
                    ++i;
                } else if (c == '"') {
                    closed = true;
                    break;
                } else if (static_cast<unsigned char>(c) < 32 && c != '\t') {
                    return std::nullopt;
                }
            }
            if (!closed) return std::nullopt;
        } else if (token().empty()) {
            return std::nullopt;
        }
        for (const std::string& seen : names) {
            if (seen == name) return std::nullopt;
        }
        names.push_back(name);
    }

    MediaType out;
    out.type = toLower(type);
    ParserOptions options = parserOptions();
    GMimeParamList* params = nullptr;
    Ref<GMimeContentType> ct;
    Ref<GMimeContentDisposition> cd;
    if (withSubtype) {
        ct = Ref<GMimeContentType>(g_mime_content_type_parse(options.get(), text.c_str()));
        if (ct) params = g_mime_content_type_get_parameters(ct.get());
    } else {
        cd = Ref<GMimeContentDisposition>(g_mime_content_disposition_parse(options.get(), text.c_str()));
        if (cd) params = g_mime_content_disposition_get_parameters(cd.get());
    }
    int n = params ? g_mime_param_list_length(params) : 0;
    for (int k = 0; k < n; ++k) {
        GMimeParam* p = g_mime_param_list_get_parameter_at(params, k);
        const char* pn = p ? g_mime_param_get_name(p) : nullptr;
        const char* pv = p ? g_mime_param_get_value(p) : nullptr;
        if (pn == nullptr) continue;
        out.params[toLower(pn)] = pv ? pv : "";
    }
    return out;
}

std::string decodeText(std::string_view value) {
    ParserOptions options = parserOptions();
    std::string text(value);
    if (text.find('\0') != std::string::npos) text.resize(text.find('\0'));
    return validUTF8(takeString(g_mime_utils_header_decode_text(options.get(), text.c_str())));
}

// ---- character sets ----

namespace {

// Labels of the WHATWG Encoding Standard, by the iconv name of their encoding. Consulted
// after the IANA names (which iconv knows), so only its own labels make a difference.
const char* const whatwgLabels[][2] = {
    {"UTF-8", "unicode-1-1-utf-8 unicode11utf8 unicode20utf8 utf-8 utf8 x-unicode20utf8"},
    {"IBM866", "866 cp866 csibm866 ibm866"},
    {"ISO-8859-2", "csisolatin2 iso-8859-2 iso-ir-101 iso8859-2 iso88592 iso_8859-2 iso_8859-2:1987 l2 latin2"},
    {"ISO-8859-3", "csisolatin3 iso-8859-3 iso-ir-109 iso8859-3 iso88593 iso_8859-3 iso_8859-3:1988 l3 latin3"},
    {"ISO-8859-4", "csisolatin4 iso-8859-4 iso-ir-110 iso8859-4 iso88594 iso_8859-4 iso_8859-4:1988 l4 latin4"},
    {"ISO-8859-5", "csisolatincyrillic cyrillic iso-8859-5 iso-ir-144 iso8859-5 iso88595 iso_8859-5 iso_8859-5:1988"},
    {"ISO-8859-6", "arabic asmo-708 csiso88596e csiso88596i csisolatinarabic ecma-114 iso-8859-6 iso-8859-6-e "
                   "iso-8859-6-i iso-ir-127 iso8859-6 iso88596 iso_8859-6 iso_8859-6:1987"},
    {"ISO-8859-7", "csisolatingreek ecma-118 elot_928 greek greek8 iso-8859-7 iso-ir-126 iso8859-7 iso88597 "
                   "iso_8859-7 iso_8859-7:1987 sun_eu_greek"},
    {"ISO-8859-8", "csiso88598e csisolatinhebrew hebrew iso-8859-8 iso-8859-8-e iso-ir-138 iso8859-8 iso88598 "
                   "iso_8859-8 iso_8859-8:1988 visual csiso88598i iso-8859-8-i logical"},
    {"ISO-8859-10", "csisolatin6 iso-8859-10 iso-ir-157 iso8859-10 iso885910 l6 latin6"},
    {"ISO-8859-13", "iso-8859-13 iso8859-13 iso885913"},
    {"ISO-8859-14", "iso-8859-14 iso8859-14 iso885914"},
    {"ISO-8859-15", "csisolatin9 iso-8859-15 iso8859-15 iso885915 iso_8859-15 l9"},
    {"ISO-8859-16", "iso-8859-16"},
    {"KOI8-R", "cskoi8r koi koi8 koi8-r koi8_r"},
    {"KOI8-U", "koi8-ru koi8-u"},
    {"MACINTOSH", "csmacintosh mac macintosh x-mac-roman"},
    {"CP874", "dos-874 iso-8859-11 iso8859-11 iso885911 tis-620 windows-874"},
    {"CP1250", "cp1250 windows-1250 x-cp1250"},
    {"CP1251", "cp1251 windows-1251 x-cp1251"},
    {"CP1252", "ansi_x3.4-1968 ascii cp1252 cp819 csisolatin1 ibm819 iso-8859-1 iso-ir-100 iso8859-1 iso88591 "
               "iso_8859-1 iso_8859-1:1987 l1 latin1 us-ascii windows-1252 x-cp1252"},
    {"CP1253", "cp1253 windows-1253 x-cp1253"},
    {"CP1254", "cp1254 csisolatin5 iso-8859-9 iso-ir-148 iso8859-9 iso88599 iso_8859-9 iso_8859-9:1989 l5 "
               "latin5 windows-1254 x-cp1254"},
    {"CP1255", "cp1255 windows-1255 x-cp1255"},
    {"CP1256", "cp1256 windows-1256 x-cp1256"},
    {"CP1257", "cp1257 windows-1257 x-cp1257"},
    {"CP1258", "cp1258 windows-1258 x-cp1258"},
    {"MAC-CYRILLIC", "x-mac-cyrillic x-mac-ukrainian"},
    {"GBK", "chinese csgb2312 csiso58gb231280 gb2312 gb_2312 gb_2312-80 gbk iso-ir-58 x-gbk"},
    {"GB18030", "gb18030"},
    {"BIG5-HKSCS", "big5 big5-hkscs cn-big5 csbig5 x-x-big5"},
    {"EUC-JP", "cseucpkdfmtjapanese euc-jp x-euc-jp"},
    {"ISO-2022-JP", "csiso2022jp iso-2022-jp"},
    {"CP932", "csshiftjis ms932 ms_kanji shift-jis shift_jis sjis windows-31j x-sjis"},
    {"CP949", "cseuckr csksc56011987 euc-kr iso-ir-149 korean ks_c_5601-1987 ks_c_5601-1989 ksc5601 "
              "ksc_5601 windows-949"},
    {"UTF-16BE", "unicodefffe utf-16be"},
    {"UTF-16LE", "csunicode iso-10646-ucs-2 ucs-2 unicode unicodefeff utf-16 utf-16le"},
};

std::optional<std::string> whatwgLookup(const std::string& label) {
    for (const auto& entry : whatwgLabels) {
        std::string_view labels = entry[1];
        size_t pos = 0;
        while (pos < labels.size()) {
            size_t end = labels.find(' ', pos);
            if (end == std::string_view::npos) end = labels.size();
            if (labels.substr(pos, end - pos) == label) return std::string(entry[0]);
            pos = end + 1;
        }
    }
    return std::nullopt;
}

std::mutex iconvCacheMu;
std::unordered_map<std::string, bool> iconvCache;

bool iconvKnows(const std::string& name) {
    {
        std::lock_guard<std::mutex> lock(iconvCacheMu);
        auto it = iconvCache.find(name);
        if (it != iconvCache.end()) return it->second;
    }
    iconv_t cd = iconv_open("UTF-8", name.c_str());
    bool known = cd != reinterpret_cast<iconv_t>(-1);
    if (known) iconv_close(cd);
    std::lock_guard<std::mutex> lock(iconvCacheMu);
    if (iconvCache.size() < 512) iconvCache[name] = known;
    return known;
}

bool isUTF8Name(const std::string& name) {
    std::string n = toLower(name);
    return n == "utf-8" || n == "utf8";
}

}  // namespace

std::optional<std::string> charsetFor(std::string_view label) {
    std::string name = toLower(trimSpace(label));
    // Quotes sometimes survive from a sloppy parameter.
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = trimSpace(name.substr(1, name.size() - 2));
    if (name.empty() || name.size() > 64) return std::nullopt;
    for (char c : name) {
        // Anything else could pass options to iconv ("//TRANSLIT") or name no character set.
        bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                  std::string_view("._:+()-").find(c) != std::string_view::npos;
        if (!ok) return std::nullopt;
    }
    if (name == "ansi_x3.110-1983") return std::string("ISO-8859-1");
    if (name == "x-utf_8j") return std::string("UTF-8");
    // iconv's own names for its internal forms are no character sets a message can declare.
    if (name == "wchar_t" || name == "char" || name == "internal") return std::nullopt;
    if (iconvKnows(name)) return name;
    if (iconvKnows("cs" + name)) return "cs" + name;
    if (auto mapped = whatwgLookup(name); mapped && iconvKnows(*mapped)) return mapped;
    // Windows' iconv knows fewer "cs" aliases than glibc's; the table has the common ones.
    if (auto mapped = whatwgLookup("cs" + name); mapped && iconvKnows(*mapped)) return mapped;
    return std::nullopt;
}

Result<std::string> toUTF8(std::string_view text, std::string_view label) {
    auto cs = charsetFor(label);
    if (!cs) return fail(format("the character set %s is unknown", quote(label).c_str()));
    if (isUTF8Name(*cs)) return validUTF8(text);
    iconv_t cd = iconv_open("UTF-8", cs->c_str());
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        return fail(format("the character set %s is unknown", quote(label).c_str()));
    }
    std::string out;
    out.reserve(text.size() + text.size() / 4);
    char* in = const_cast<char*>(text.data());
    size_t inLeft = text.size();
    char buf[16384];
    while (inLeft > 0) {
        char* o = buf;
        size_t oLeft = sizeof buf;
        size_t r = iconv(cd, &in, &inLeft, &o, &oLeft);
        out.append(buf, static_cast<size_t>(o - buf));
        if (r != static_cast<size_t>(-1)) continue;
        if (errno == E2BIG) continue;
        out += "\xEF\xBF\xBD";
        if (errno == EILSEQ) {
            ++in;
            --inLeft;
            continue;
        }
        break;  // an incomplete sequence at the end, or a failure we can't step over
    }
    char* o = buf;
    size_t oLeft = sizeof buf;
    iconv(cd, nullptr, nullptr, &o, &oLeft);  // the closing shift of a stateful encoding
    out.append(buf, static_cast<size_t>(o - buf));
    iconv_close(cd);
    return validUTF8(out);
}

// ---- parts ----

namespace {

constexpr int maxNesting = 64;

// Collects the leaves; false with a reason when the structure is broken.
bool collectLeaves(GMimeObject* object, std::vector<GMimeObject*>& leaves, int depth, std::string& why) {
    if (object == nullptr) return true;
    if (depth > maxNesting) {
        why = "its parts are nested too deeply";
        return false;
    }
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart* mp = GMIME_MULTIPART(object);
        int n = g_mime_multipart_get_count(mp);
        if (n <= 0) {
            why = "a multipart section has no parts (its boundary is missing or broken)";
            return false;
        }
        for (int i = 0; i < n; ++i) {
            if (!collectLeaves(g_mime_multipart_get_part(mp, i), leaves, depth + 1, why)) return false;
        }
        return true;
    }
    leaves.push_back(object);
    return true;
}

// Base64 as a copier writes it: the alphabet, line breaks, and padding only at the end. Read
// a piece at a time, so that a large scan is not copied to be checked.
class Base64Check {
public:
    void take(std::string_view text) {
        for (char c : text) {
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
            if (c == '=') {
                ++pads_;
                continue;
            }
            bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                         c == '/';
            if (!alpha || pads_ > 0) damaged_ = true;
            ++data_;
        }
    }
    bool intact() const {
        if (damaged_ || data_ % 4 == 1 || pads_ > 2) return false;
        return pads_ == 0 || (data_ + pads_) % 4 == 0;
    }

private:
    size_t data_ = 0, pads_ = 0;
    bool damaged_ = false;
};

bool base64Intact(GMimeStream* encoded) {
    Base64Check check;
    return readPieces(encoded, [&](std::string_view piece) { check.take(piece); }) && check.intact();
}

// The decoded content of a part, read straight into the string it is kept in.
std::optional<std::string> decodedContent(GMimeDataWrapper* content) {
    GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
    if (encoded == nullptr) return std::string();
    Ref<GMimeStream> decoded(g_mime_stream_filter_new(encoded));
    if (!decoded) return std::nullopt;
    GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
    // The transfer encodings that change the bytes; the others pass as they are.
    if (encoding == GMIME_CONTENT_ENCODING_BASE64 || encoding == GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE ||
        encoding == GMIME_CONTENT_ENCODING_UUENCODE) {
        GMimeFilter* decoder = g_mime_filter_basic_new(encoding, FALSE);
        if (decoder == nullptr) return std::nullopt;
        g_mime_stream_filter_add(GMIME_STREAM_FILTER(decoded.get()), decoder);
        g_object_unref(decoder);
    }
    std::string out;
    gint64 size = g_mime_stream_length(encoded);
    if (size > 0) out.reserve(static_cast<size_t>(size) / 4 * 3 + 4);
    if (!readPieces(decoded.get(), [&](std::string_view piece) { out.append(piece); })) return std::nullopt;
    return out;
}

std::string mediaTypeOf(GMimeObject* object) {
    GMimeContentType* ct = g_mime_object_get_content_type(object);
    if (ct == nullptr) return "application/octet-stream";
    return toLower(takeString(g_mime_content_type_get_mime_type(ct)));
}

}  // namespace

// GMime reads the message from a memory stream over the bytes the message was parsed from,
// not over a copy of them: a large scan would otherwise be held twice while it is sent. The
// stream does not own the array, so it never frees or grows it.
struct PartReader::BytesView {
    GByteArray array;
};

PartReader::PartReader(const Message& message) : newline_(message.header().newline()) {
    init();
    std::string_view raw = message.raw();
    bytes_ = std::make_unique<BytesView>();
    bytes_->array.data = reinterpret_cast<guint8*>(const_cast<char*>(raw.data()));
    bytes_->array.len = static_cast<guint>(raw.size());
    Ref<GMimeStream> stream(raw.size() <= G_MAXUINT ? g_mime_stream_mem_new_with_byte_array(&bytes_->array) : nullptr);
    if (stream) g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream.get()), FALSE);
    Ref<GMimeParser> parser(stream ? g_mime_parser_new_with_stream(stream.get()) : nullptr);
    ParserOptions options = parserOptions();
    if (parser) message_ = Ref<_GMimeMessage>(g_mime_parser_construct_message(parser.get(), options.get()));
    if (!message_) {
        structureError_ = Error("the message can't be parsed");
        return;
    }
    GMimeObject* root = g_mime_message_get_mime_part(message_.get());
    if (root == nullptr) {
        structureError_ = Error("the message has no content");
        return;
    }
    std::string why;
    if (!collectLeaves(root, leaves_, 0, why)) {
        leaves_.clear();
        structureError_ = Error(why);
    }
}

PartReader::~PartReader() = default;

Result<std::optional<Part>> PartReader::next() {
    if (structureError_) return fail(structureError_);
    if (index_ >= leaves_.size()) return std::optional<Part>();
    GMimeObject* object = leaves_[index_++];

    Part part;
    part.header = Header(Ref<_GMimeObject>(GMIME_OBJECT(g_object_ref(object))), newline_);
    std::string type = mediaTypeOf(object);
    const char* disposition = g_mime_object_get_disposition(object);
    std::string disp = disposition ? toLower(trimSpace(disposition)) : std::string();
    part.isInline = disp == "inline" || (disp != "attachment" && startsWith(type, "text/"));

    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage* inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner != nullptr) {
            Ref<GMimeStream> out(g_mime_stream_mem_new());
            FormatOptions fo = formatOptions(newline_);
            if (out && g_mime_object_write_to_stream(GMIME_OBJECT(inner), fo.get(), out.get()) >= 0) {
                part.data = memContent(out.get());
            } else {
                part.bodyError = Error("the attached message can't be written out");
            }
        }
        return std::optional<Part>(std::move(part));
    }
    if (!GMIME_IS_PART(object)) return std::optional<Part>(std::move(part));

    GMimePart* mp = GMIME_PART(object);
    GMimeDataWrapper* content = g_mime_part_get_content(mp);
    if (content != nullptr) {
        GMimeStream* encoded = g_mime_data_wrapper_get_stream(content);
        GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(content);
        if (encoding == GMIME_CONTENT_ENCODING_BASE64 && encoded != nullptr && !base64Intact(encoded)) {
            part.bodyError = Error("its base64 content is damaged");
            return std::optional<Part>(std::move(part));
        }
        std::optional<std::string> data = decodedContent(content);
        if (!data) {
            part.bodyError = Error("its content can't be decoded");
            return std::optional<Part>(std::move(part));
        }
        part.data = std::move(*data);
    }

    if (startsWith(type, "text/")) {
        const char* cs = g_mime_object_get_content_type_parameter(object, "charset");
        std::string label = cs ? trimSpace(cs) : std::string();
        if (label.empty()) {
            // No declared character set: UTF-8 when it reads as such, else the Windows code
            // page that office machines write.
            if (!g_utf8_validate(part.data.data(), static_cast<gssize>(part.data.size()), nullptr)) {
                auto text = toUTF8(part.data, "windows-1252");
                if (text) part.data = std::move(*text);
            }
        } else {
            auto text = toUTF8(part.data, label);
            if (!text) {
                return fail(format("a text part is in the character set %s, which Ferrovane doesn't know",
                                   quote(label).c_str()));
            }
            part.data = std::move(*text);
        }
    }
    return std::optional<Part>(std::move(part));
}

}  // namespace ferrovane::graph::mime
