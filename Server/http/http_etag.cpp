// Making and comparing entity tags.
#include "http_etag.h"

#include <charconv>
#include <cstdint>

namespace dv {

namespace {

// Builds a file's tag from its stat data and compares it with the tags a request sends. Both
// comparisons go through read_tag, which checks the syntax and separates the W/ mark from the
// quoted part, so that quoted parts can be compared byte for byte. none_match ignores the mark,
// while strong_match needs it absent on both sides. The views that read_tag hands out point into
// its argument and live only as long as that text.
constexpr std::uint64_t kNanosPerSecond = 1000000000;
constexpr std::size_t kTagReserve = 64;

bool is_etagc(unsigned char c) { return c == 0x21 || (c >= 0x23 && c <= 0x7e) || c >= 0x80; }

std::string_view trim_ows(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    return text;
}

// One entity-tag: [W/] DQUOTE *etagc DQUOTE. Its opaque part, quotes
// included, into `opaque`; false when `text` is not one.
bool read_tag(std::string_view text, std::string_view& opaque, bool& weak) {
    weak = text.substr(0, 2) == "W/";
    if (weak) text.remove_prefix(2);
    // The size test keeps a lone quote from counting as both the opening and the closing one.
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < text.size(); ++i) {
        if (!is_etagc(static_cast<unsigned char>(text[i]))) return false;
    }
    opaque = text;
    return true;
}

}  // namespace

namespace {

void append_hex(std::string& out, std::uint64_t value) {
    // 64 bits need at most 16 hexadecimal digits, so the conversion always fits; no terminator is
    // written.
    char digits[16];
    const auto [end, err] = std::to_chars(digits, digits + sizeof digits, value, 16);
    if (err == std::errc()) out.append(digits, end);
}

}  // namespace

std::string file_etag(const struct stat& st, std::string_view suffix) {
    // Inode 16, size 255 and a time of 2 s and 5 ns give "10-ff-77359405", or "10-ff-77359405-gz"
    // with the suffix gz.
    const std::uint64_t nanos = static_cast<std::uint64_t>(st.st_mtim.tv_sec) * kNanosPerSecond +
                                static_cast<std::uint64_t>(st.st_mtim.tv_nsec);
    std::string tag;
    tag.reserve(kTagReserve);
    tag.push_back('"');
    append_hex(tag, static_cast<std::uint64_t>(st.st_ino));
    tag.push_back('-');
    append_hex(tag, static_cast<std::uint64_t>(st.st_size));
    tag.push_back('-');
    append_hex(tag, nanos);
    if (!suffix.empty()) tag.append("-").append(suffix);
    tag.push_back('"');
    return tag;
}

bool none_match(std::string_view value, std::string_view etag) {
    value = trim_ows(value);
    // The star counts only when it stands alone; inside a list it fails the quote test below.
    if (value == "*") return true;
    std::string_view own;
    bool own_weak = false;
    if (!read_tag(etag, own, own_weak)) return false;
    // #entity-tag: tags separated by commas and blanks; a tag may hold a
    // comma itself, so each one is read from quote to quote.
    bool matched = false;
    while (!value.empty()) {
        if (value.front() == ',' || value.front() == ' ' || value.front() == '\t') {
            value.remove_prefix(1);
            continue;
        }
        const std::size_t open = value.substr(0, 2) == "W/" ? 2 : 0;
        if (value.size() <= open || value[open] != '"') return false;
        const std::size_t close = value.find('"', open + 1);
        if (close == std::string_view::npos) return false;
        std::string_view opaque;
        bool weak = false;
        if (!read_tag(value.substr(0, close + 1), opaque, weak)) return false;
        // Reading goes on after a match, since a later syntax error must still void the whole
        // list: "a", b does not match "a".
        matched = matched || opaque == own;
        value.remove_prefix(close + 1);
        value = trim_ows(value);
        if (!value.empty() && value.front() != ',') return false;
    }
    return matched;
}

bool is_entity_tag(std::string_view value) {
    // Only the start is looked at, so an unterminated tag passes here and is then refused by
    // strong_match.
    value = trim_ows(value);
    return !value.empty() && (value.front() == '"' || value.substr(0, 2) == "W/");
}

bool strong_match(std::string_view value, std::string_view etag) {
    std::string_view opaque;
    bool weak = false;
    std::string_view own;
    bool own_weak = false;
    if (!read_tag(trim_ows(value), opaque, weak) || !read_tag(etag, own, own_weak)) return false;
    return !weak && !own_weak && opaque == own;
}

}  // namespace dv
