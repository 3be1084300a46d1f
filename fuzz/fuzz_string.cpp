// The text helpers against small reference versions written from their
// contracts: the word splitter with its quotes, the trims, the case-blind
// comparison, the hexadecimal reader and the HTML and URL escapes.
//
// Input: the first byte says how many of the next bytes are the splitter's
// separators (at most 4); the rest, up to its first NUL, is the text.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "cm_string.h"
#include "fuzz_check.h"

namespace {

// When quote_open is set, the last word is in unfinished and not in words, so check_split can
// build both answers it accepts.
struct split_result {
    std::vector<std::string> words;
    bool quote_open = false;
    std::string unfinished;  // the word still being built when a quote stayed open
};

// A single pass with two flags, of which at most one is set at a time. Quote marks that open or
// close are dropped and do not end a word: a "b c"'d' cut at spaces gives the two words a and b
// cd. An empty pair of quotes adds no word.
split_result reference_split(std::string_view str, std::string_view by) {
    split_result r;
    std::string word;
    bool dq = false, sq = false;
    for (char c : str) {
        const bool sep = by.find(c) != std::string_view::npos;
        // Separators are tested before quotes, so a quote mark listed in by cuts words and never
        // opens a quote. Inside an open quote a separator is ordinary text.
        if (!dq && !sq && sep) {
            if (!word.empty()) r.words.push_back(word);
            word.clear();
        } else if (c == '"' && !sq) {
            dq = !dq;
        } else if (c == '\'' && !dq) {
            sq = !sq;
        } else {
            // A quote mark of the other kind lands here while a quote is open and stays in the
            // word, as the apostrophe does in "it's".
            word += c;
        }
    }
    r.quote_open = dq || sq;
    if (r.quote_open) {
        r.unfinished = word;
    } else if (!word.empty()) {
        r.words.push_back(word);
    }
    return r;
}

void check_split(const std::string& str, const std::string& by) {
    fuzz::words got_list(cm_split(str.c_str(), by.c_str()));
    const split_result want = reference_split(str, by);
    if (!want.quote_open) {
        FUZZ_CHECK(got_list != nullptr, "cm_split(\"%s\") gave null", fuzz::shown(str).c_str());
        FUZZ_CHECK(fuzz::to_vector(got_list.get()) == want.words, "cm_split(\"%s\", \"%s\")", fuzz::shown(str).c_str(),
                   fuzz::shown(by).c_str());
        return;
    }
    // A quote left open: the unfinished word may be kept or dropped, or the
    // whole split refused; nothing else.
    if (got_list == nullptr) return;
    const auto got = fuzz::to_vector(got_list.get());
    // For a "b cut at spaces, words is {a} and unfinished is b, so {a}, {a, b}, an empty list and
    // null all pass.
    auto kept = want.words;
    if (!want.unfinished.empty()) kept.push_back(want.unfinished);
    FUZZ_CHECK(got == want.words || got == kept || got.empty(), "cm_split(\"%s\") with an open quote",
               fuzz::shown(str).c_str());
}

bool blank(char c) { return c == ' ' || c == '\t'; }

void check_trims(const std::string& str) {
    size_t b = 0, e = str.size();
    while (b < e && blank(str[b])) ++b;
    while (e > b && blank(str[e - 1])) --e;
    // Counted apart from e, which stops at b. For a text of two blanks b and e are both 2, so
    // substr(0, e) would keep the blanks, while e_only goes down to 0.
    size_t e_only = str.size();
    while (e_only > 0 && blank(str[e_only - 1])) --e_only;
    fuzz::text start(cm_trimstart(str.c_str())), end(cm_trimend(str.c_str())), both(cm_trim(str.c_str()));
    FUZZ_CHECK(std::string(start.get()) == str.substr(b), "cm_trimstart(\"%s\")", fuzz::shown(str).c_str());
    FUZZ_CHECK(std::string(end.get()) == str.substr(0, e_only), "cm_trimend(\"%s\")", fuzz::shown(str).c_str());
    FUZZ_CHECK(std::string(both.get()) == str.substr(b, e - b), "cm_trim(\"%s\")", fuzz::shown(str).c_str());
}

// Folds ASCII letters only, whatever the locale; bytes from 0x80 up stay as they are.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

void check_compare(const std::string& a, const std::string& b) {
    bool want = a.size() == b.size();
    // Unequal lengths have already made want false, so the loop never indexes past the end of b.
    for (size_t i = 0; want && i < a.size(); ++i)
        want = fold(static_cast<unsigned char>(a[i])) == fold(static_cast<unsigned char>(b[i]));
    FUZZ_CHECK(cm_strcaseequ(a.c_str(), b.c_str()) == want, "cm_strcaseequ(\"%s\", \"%s\")", fuzz::shown(a).c_str(),
               fuzz::shown(b).c_str());
    FUZZ_CHECK(!cm_strcaseequ(a.c_str(), nullptr) && !cm_strcaseequ(nullptr, b.c_str()), "null compares equal");
    // The size test must come first: with b longer than a, the unsigned subtraction would wrap
    // around. An empty b ends every text.
    const bool ends = a.size() >= b.size() && a.compare(a.size() - b.size(), b.size(), b) == 0;
    FUZZ_CHECK(cm_endswith(a.c_str(), b.c_str()) == ends, "cm_endswith(\"%s\", \"%s\")", fuzz::shown(a).c_str(),
               fuzz::shown(b).c_str());
    bool nocase_ends = a.size() >= b.size();
    // Lines b up with the tail of a: for page.HTML and .html the offset is 9 - 5 = 4.
    for (size_t i = 0; nocase_ends && i < b.size(); ++i)
        nocase_ends =
            fold(static_cast<unsigned char>(a[a.size() - b.size() + i])) == fold(static_cast<unsigned char>(b[i]));
    FUZZ_CHECK(cm_nocase_endswith(a.c_str(), b.c_str()) == nocase_ends, "cm_nocase_endswith(\"%s\", \"%s\")",
               fuzz::shown(a).c_str(), fuzz::shown(b).c_str());
}

// A byte that is no hex digit counts as 0, so the pair G1 reads as 1 and 4G as 64.
int hex_digit(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

void check_hex(const std::string& str) {
    // Two digits, as the request parser reads them; the text may be shorter,
    // so the reader gets a buffer that really holds two bytes.
    char pair[3] = {0, 0, 0};
    // Copies at most two bytes, and the zeros already in pair stand in for missing ones: the text
    // A gives 10 * 16 + 0 = 160.
    std::memcpy(pair, str.data(), std::min<size_t>(2, str.size()));
    const int want =
        hex_digit(static_cast<unsigned char>(pair[0])) * 16 + hex_digit(static_cast<unsigned char>(pair[1]));
    FUZZ_CHECK(cm_hex(pair, 2) == want, "cm_hex(\"%s\", 2)", fuzz::shown(std::string_view(pair, 2)).c_str());
    FUZZ_CHECK(cm_hex(pair, 0) == 0 && cm_hex(pair, -1) == 0, "cm_hex with no digits");
}

void check_escapes(const std::string& str) {
    std::string html, url;
    // The bytes are taken as unsigned so that those from 0x80 up do not turn negative in the range
    // tests below.
    for (unsigned char c : str) {
        switch (c) {
        case '&': html += "&amp;"; break;
        case '<': html += "&lt;"; break;
        case '>': html += "&gt;"; break;
        default: html += static_cast<char>(c);
        }
        // The ranges run from ! to , and from : to @, so % itself becomes %25, while the space,
        // letters, digits, hyphen, dot and slash pass unchanged.
        if ((c >= 0x21 && c <= 0x2C) || (c >= 0x3A && c <= 0x40)) {
            // Room for the percent sign, two digits and the final NUL.
            char buf[4];
            std::snprintf(buf, sizeof buf, "%%%02X", c);
            url += buf;
        } else {
            url += static_cast<char>(c);
        }
    }
    fuzz::text got_html(cm_html_escape(str.c_str())), got_url(cm_url_escape(str.c_str()));
    FUZZ_CHECK(html == got_html.get(), "cm_html_escape(\"%s\") gave \"%s\"", fuzz::shown(str).c_str(),
               fuzz::shown(got_html.get()).c_str());
    FUZZ_CHECK(url == got_url.get(), "cm_url_escape(\"%s\") gave \"%s\"", fuzz::shown(str).c_str(),
               fuzz::shown(got_url.get()).c_str());
}

// A null argument must join as an empty text, also between two others, and duplicating null must
// give an empty string, not null.
void check_joins(const std::string& a, const std::string& b) {
    fuzz::text ab(cm_strcat(a.c_str(), b.c_str())), a_null(cm_strcat(a.c_str(), nullptr)),
        three(cm_strcat3(b.c_str(), nullptr, a.c_str())), copy(cm_strdup(a.c_str())), empty(cm_strdup(nullptr));
    FUZZ_CHECK(a + b == ab.get(), "cm_strcat");
    FUZZ_CHECK(a == a_null.get() && a == copy.get() && *empty == '\0', "cm_strcat/cm_strdup with null");
    FUZZ_CHECK(b + a == three.get(), "cm_strcat3");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The bound size - 1 keeps the separators within the input: a first byte of 7 asks for 2, but
    // an input of two bytes yields 1 and leaves the text empty.
    const size_t nsep = std::min<size_t>(data[0] % 5, size - 1);
    std::string by(reinterpret_cast<const char*>(data + 1), nsep);
    by = by.substr(0, by.find('\0'));
    std::string str(reinterpret_cast<const char*>(data + 1 + nsep), size - 1 - nsep);
    // The helpers take C strings and stop at a NUL, so the references must be given the same
    // shortened text.
    str = str.substr(0, str.find('\0'));

    check_split(str, by);
    check_split(str, " \t");  // as the configuration reader splits its lines
    check_trims(str);
    // An odd length leaves the extra byte in the second half: abc gives a and bc, a pair that must
    // compare unequal.
    const std::string half_a = str.substr(0, str.size() / 2), half_b = str.substr(str.size() / 2);
    check_compare(half_a, half_b);
    // Two random halves seldom match, so this call makes sure the equal case is tried for every
    // input.
    check_compare(str, str);
    check_hex(str);
    check_escapes(str);
    check_joins(half_a, half_b);
    return 0;
}
