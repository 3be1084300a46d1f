// The listing's template expander. The input is a template and the values
// for its directives; the expansion is compared with a reference built from
// the expander's rules ("%s" the text, "%h" escaped for HTML, "%l" escaped
// for URLs, "%d" an int, "%%" one '%', '%' and any other byte dropped). The template is handed over in a block of
// exactly its size, so reading past its end is caught.
//
// The expander takes its values as C varargs, which cannot be built at run
// time, so the template is cut after each directive and every piece is
// expanded with the one value it needs; pieces are appended to the same
// page, as the listing builds its page. A template whose directives all
// take texts is also expanded whole, with all its values at once.
//
// Input: the template up to the first NUL, then NUL-separated values.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "cm_string.h"
#include "dv_server.h"
#include "fuzz_check.h"

namespace {

constexpr size_t kMaxValues = 8;
// Every append copies the page so far, as the listing's own appends do; a
// template of thousands of directives only measures that copying.
constexpr size_t kMaxDirectives = 64;

std::string html(std::string_view s) {
    std::string out;
    for (char c : s) {
        if (c == '&')
            out += "&amp;";
        else if (c == '<')
            out += "&lt;";
        else if (c == '>')
            out += "&gt;";
        else
            out += c;
    }
    return out;
}

// The link escape: the URL escape's nineteen bytes, and every byte that a
// URI path cannot hold (outside pchar and "/").
bool link_encodes(unsigned char c) {
    if ((c >= 0x21 && c <= 0x2C) || (c >= 0x3A && c <= 0x40)) return true;
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return false;
    return std::string_view("-._~/").find(static_cast<char>(c)) == std::string_view::npos || c == '\0';
}

std::string url(std::string_view s) {
    std::string out;
    for (unsigned char c : s) {
        if (link_encodes(c)) {
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            out += buf;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool takes_value(char c) { return c == 's' || c == 'h' || c == 'l' || c == 'd'; }

struct piece {
    std::string text;
    char directive = 0;  // the one directive in the piece, 0 for none
};

// Cuts the template right after each directive.
std::vector<piece> cut(const std::string& t) {
    std::vector<piece> out(1);
    for (size_t i = 0; i < t.size(); ++i) {
        out.back().text += t[i];
        if (t[i] != '%' || i + 1 == t.size()) continue;
        out.back().text += t[++i];
        if (takes_value(t[i])) {
            out.back().directive = t[i];
            out.emplace_back();
        }
    }
    return out;
}

int as_int(const std::string& v) {
    int n = 0;
    std::memcpy(&n, v.data(), std::min(v.size(), sizeof n));
    return n;
}

std::string expand(const std::vector<piece>& pieces, const std::vector<std::string>& values) {
    std::string out;
    size_t next = 0;
    for (const piece& p : pieces) {
        const std::string& t = p.text;
        for (size_t i = 0; i < t.size(); ++i) {
            if (t[i] != '%') {
                out += t[i];
                continue;
            }
            if (i + 1 == t.size()) break;
            const char d = t[++i];
            if (d == '%') out += '%';
            if (!takes_value(d)) continue;
            const std::string& v = values[next++ % values.size()];
            if (d == 's')
                out += v;
            else if (d == 'h')
                out += html(v);
            else if (d == 'l')
                out += url(v);
            else
                out += std::to_string(as_int(v));
        }
    }
    return out;
}

// Whether the template ends in a '%' that starts no pair. What the expander
// appends for it is its own choice: nothing, or the '%' itself.
bool lone_percent_at_end(const std::string& t) {
    for (size_t i = 0; i < t.size(); ++i)
        if (t[i] == '%' && ++i == t.size()) return true;
    return false;
}

bool expected(const std::string& want, const std::string& tmpl, const char* got) {
    return want == got || (lone_percent_at_end(tmpl) && want + '%' == got);
}

// A heap copy of exactly the text's bytes and its terminator.
fuzz::text exact_copy(const std::string& s) {
    char* p = static_cast<char*>(std::malloc(s.size() + 1));
    std::memcpy(p, s.c_str(), s.size() + 1);
    return fuzz::text(p);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string in(reinterpret_cast<const char*>(data), size);
    size_t pos = in.find('\0');
    const std::string tmpl = in.substr(0, pos);
    std::vector<std::string> values;
    while (pos != std::string::npos && values.size() < kMaxValues) {
        const size_t next = in.find('\0', pos + 1);
        values.push_back(in.substr(pos + 1, next == std::string::npos ? next : next - pos - 1));
        pos = next;
    }
    if (values.empty()) values.emplace_back("v");

    const std::vector<piece> pieces = cut(tmpl);
    if (pieces.size() > kMaxDirectives + 1) return -1;
    const std::string want = expand(pieces, values);

    fuzz::text page(cm_strdup(""));
    size_t next = 0;
    for (const piece& p : pieces) {
        char* str = page.release();
        const fuzz::text t = exact_copy(p.text);
        const std::string& v = values[next % values.size()];
        if (p.directive == 'd')
            addstring(&str, t.get(), as_int(v));
        else
            addstring(&str, t.get(), v.c_str());
        next += p.directive != 0;
        page.reset(str);
    }
    FUZZ_CHECK(expected(want, tmpl, page.get()), "template \"%s\" gave \"%s\", expected \"%s\"",
               fuzz::shown(tmpl).c_str(), fuzz::shown(page.get()).c_str(), fuzz::shown(want).c_str());

    size_t directives = 0;
    bool texts_only = true;
    for (const piece& p : pieces) {
        directives += p.directive != 0;
        texts_only = texts_only && p.directive != 'd';
    }
    if (texts_only && directives <= kMaxValues) {
        std::vector<const char*> v(kMaxValues);
        for (size_t i = 0; i < kMaxValues; ++i) v[i] = values[i % values.size()].c_str();
        char* whole = cm_strdup("");
        const fuzz::text t = exact_copy(tmpl);
        addstring(&whole, t.get(), v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]);
        const fuzz::text owner(whole);
        FUZZ_CHECK(expected(want, tmpl, whole), "template \"%s\" expanded whole gave \"%s\"", fuzz::shown(tmpl).c_str(),
                   fuzz::shown(whole).c_str());
    }
    return 0;
}
