// Text helpers: joining, suffix tests, trimming, splitting with quotes,
// case-blind comparison, hexadecimal digits and the two escapes. Bytes are
// taken at face value; case folding knows the ASCII letters only.
#include "cm_string.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cm_alloc.h"

namespace {

// A null text counts as "" (a view with a real, non-null address).
std::string_view view_or_empty(const char* s) { return std::string_view(s != nullptr ? s : ""); }

bool is_blank(char c) { return c == ' ' || c == '\t'; }

unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c; }

bool ends_with(const char* str, const char* end, bool nocase) {
    const size_t n = std::strlen(str);
    const size_t m = std::strlen(end);
    if (n < m) return false;
    const auto* tail = reinterpret_cast<const unsigned char*>(str + n - m);
    const auto* e = reinterpret_cast<const unsigned char*>(end);
    for (size_t i = 0; i < m; ++i) {
        if (nocase ? fold(tail[i]) != fold(e[i]) : tail[i] != e[i]) return false;
    }
    return true;
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

// The nineteen punctuation bytes that the URL escape encodes.
bool url_encodes(unsigned char c) { return (c >= 0x21 && c <= 0x2C) || (c >= 0x3A && c <= 0x40); }

// What a URI path holds as it is (RFC 3986 section 3.3): pchar, that is
// unreserved, sub-delims, ':' and '@', and the '/' between segments.
bool path_keeps(unsigned char c) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    static constexpr std::string_view kMarks = "-._~!$&'()*+,;=:@/";
    return c != '\0' && kMarks.find(static_cast<char>(c)) != std::string_view::npos;
}

// A listing link encodes both sets: the URL escape's own, which keeps a
// name with ':' from reading as a scheme, and what a path may not hold.
bool link_encodes(unsigned char c) { return url_encodes(c) || !path_keeps(c); }

const char* html_entity(char c) {
    switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    default: return nullptr;
    }
}

}  // namespace

extern "C" {

char* cm_strcat(const char* a, const char* b) {
    const std::string_view x = view_or_empty(a), y = view_or_empty(b);
    auto* out = static_cast<char*>(cm_xmalloc(x.size() + y.size() + 1));
    std::memcpy(out, x.data(), x.size());
    std::memcpy(out + x.size(), y.data(), y.size());
    out[x.size() + y.size()] = '\0';
    return out;
}

char* cm_strcat3(const char* a, const char* b, const char* c) {
    const std::string_view x = view_or_empty(a), y = view_or_empty(b), z = view_or_empty(c);
    auto* out = static_cast<char*>(cm_xmalloc(x.size() + y.size() + z.size() + 1));
    char* p = out;
    for (std::string_view part : {x, y, z}) {
        std::memcpy(p, part.data(), part.size());
        p += part.size();
    }
    *p = '\0';
    return out;
}

char* cm_strdup(const char* str) { return cm_new_text(view_or_empty(str)); }

bool cm_endswith(const char* str, const char* end) { return ends_with(str, end, false); }

bool cm_nocase_endswith(const char* str, const char* end) { return ends_with(str, end, true); }

char* cm_trimstart(const char* str) {
    while (is_blank(*str)) ++str;
    return cm_strdup(str);
}

char* cm_trimend(const char* str) {
    size_t len = std::strlen(str);
    while (len > 0 && is_blank(str[len - 1])) --len;
    return cm_xstrndup(str, len);
}

char* cm_trim(const char* str) {
    while (is_blank(*str)) ++str;
    return cm_trimend(str);
}

// A quote still open at the end of the text ends the scan like a closing
// quote: the unfinished word is kept, so «a "b c» gives «a» and «b c».
char** cm_split(const char* str, const char* by) {
    if (str == nullptr) str = "";
    if (by == nullptr) by = "";
    return cm_no_throw([&] {
        std::vector<cm_text> words;
        std::string word;
        bool in_double = false, in_single = false;
        auto flush = [&] {
            if (!word.empty()) words.emplace_back(cm_new_text(word));
            word.clear();
        };
        for (const char* p = str;; ++p) {
            const char c = *p;
            if (c == '\0') {
                flush();
                break;
            }
            const bool separator = std::strchr(by, c) != nullptr;
            if (!in_double && !in_single && separator)
                flush();
            else if (c == '"' && !in_single)
                in_double = !in_double;
            else if (c == '\'' && !in_double)
                in_single = !in_single;
            else
                word.push_back(c);
        }
        auto** list = static_cast<char**>(cm_xmalloc((words.size() + 1) * sizeof(char*)));
        for (size_t i = 0; i < words.size(); ++i) list[i] = words[i].release();
        list[words.size()] = nullptr;
        return list;
    });
}

void cm_free_list(char** list) {
    if (list == nullptr) return;
    for (char** p = list; *p != nullptr; ++p) std::free(*p);
    std::free(list);
}

bool cm_strcaseequ(const char* a, const char* b) {
    if (a == nullptr || b == nullptr) return false;
    const auto* x = reinterpret_cast<const unsigned char*>(a);
    const auto* y = reinterpret_cast<const unsigned char*>(b);
    for (; *x != '\0' && *y != '\0'; ++x, ++y) {
        if (fold(*x) != fold(*y)) return false;
    }
    return *x == *y;
}

// Wraps like a 32-bit register when more than eight digits are given; the
// callers read two at a time.
int cm_hex(const char* str, int len) {
    unsigned value = 0;
    for (int i = 0; i < len; ++i)
        value = value * 16u + static_cast<unsigned>(hex_value(static_cast<unsigned char>(str[i])));
    return static_cast<int>(value);
}

int cm_atoi(const char* str) {
    if (str == nullptr) return 0;
    const char* p = str;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) ++p;
    bool negative = false;
    if (*p == '+' || *p == '-') negative = *p++ == '-';
    // Accumulate towards the sign so INT_MIN is reachable without overflow.
    long long value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        value = value * 10 + (negative ? -digit : digit);
        if (value > INT_MAX) return INT_MAX;
        if (value < INT_MIN) return INT_MIN;
    }
    return static_cast<int>(value);
}

// The heap-text forms of the escapes are the appending ones, copied.
char* cm_html_escape(const char* str) {
    return cm_no_throw([str] {
        std::string out;
        cm_append_html_escaped(out, str);
        return cm_new_text(out);
    });
}

char* cm_url_escape(const char* str) {
    return cm_no_throw([str] {
        std::string out;
        cm_append_url_escaped(out, str);
        return cm_new_text(out);
    });
}

}  // extern "C"

// Cold: most bytes need no escape, and the loops that call this stay tight.
[[gnu::cold]] void cm_append_hex_escape(std::string& out, std::string_view lead, unsigned char c) {
    static constexpr char kHexDigits[] = "0123456789ABCDEF";
    constexpr unsigned kLowNibble = 0x0F;
    out.append(lead);
    out.push_back(kHexDigits[c >> 4]);
    out.push_back(kHexDigits[c & kLowNibble]);
}

void cm_append_html_escaped(std::string& out, std::string_view text) {
    size_t run = 0;  // start of the bytes not yet appended
    for (size_t i = 0; i < text.size(); ++i) {
        const char* entity = html_entity(text[i]);
        if (entity == nullptr) continue;
        out.append(text, run, i - run);
        out += entity;
        run = i + 1;
    }
    out.append(text, run);
}

namespace {

// Appends text with the bytes that `encodes` picks as %HH.
void append_percent_escaped(std::string& out, std::string_view text, bool (*encodes)(unsigned char)) {
    size_t run = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (!encodes(c)) continue;
        out.append(text, run, i - run);
        cm_append_hex_escape(out, "%", c);
        run = i + 1;
    }
    out.append(text, run);
}

bool path_encodes(unsigned char c) { return !path_keeps(c); }

}  // namespace

void cm_append_url_escaped(std::string& out, std::string_view text) { append_percent_escaped(out, text, url_encodes); }

void cm_append_path_escaped(std::string& out, std::string_view text) {
    append_percent_escaped(out, text, path_encodes);
}

void cm_append_link_escaped(std::string& out, std::string_view text) {
    append_percent_escaped(out, text, link_encodes);
}

size_t cm_html_escaped_length(std::string_view text) {
    size_t length = text.size();
    for (const char c : text) {
        if (const char* entity = html_entity(c)) length += std::strlen(entity) - 1;
    }
    return length;
}

size_t cm_link_escaped_length(std::string_view text) {
    // "%HH" in place of the byte.
    constexpr size_t kEscapeGrowth = 2;
    size_t length = text.size();
    for (const char c : text) {
        if (link_encodes(static_cast<unsigned char>(c))) length += kEscapeGrowth;
    }
    return length;
}

std::string cm_path_join(std::string_view dir, std::string_view name) {
    std::string joined;
    joined.reserve(dir.size() + 1 + name.size());
    joined += dir;
    joined += '/';
    joined += name;
    return joined;
}
