// Shared by the fuzz targets: a check that stops the run with a message the
// fuzzer shows next to the input that broke it, and owners for the heap
// texts and word lists of the C interfaces.
#ifndef DORV_FUZZ_CHECK_H
#define DORV_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, ...)                                                             \
    do {                                                                                  \
        if (!(cond)) {                                                                    \
            std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            std::fprintf(stderr, __VA_ARGS__);                                            \
            std::fputc('\n', stderr);                                                     \
            std::abort();                                                                 \
        }                                                                                 \
    } while (0)

namespace fuzz {

struct free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
using text = std::unique_ptr<char, free_deleter>;

// Frees a null-terminated list of heap texts and the list itself.
inline void free_words(char** words) {
    if (words == nullptr) return;
    for (char** w = words; *w != nullptr; ++w) std::free(*w);
    std::free(words);
}
struct words_deleter {
    void operator()(char** w) const noexcept { free_words(w); }
};
using words = std::unique_ptr<char*, words_deleter>;

inline std::vector<std::string> to_vector(char** list) {
    std::vector<std::string> out;
    if (list != nullptr)
        for (char** w = list; *w != nullptr; ++w) out.emplace_back(*w);
    return out;
}

// A printable form of bytes for failure messages.
inline std::string shown(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out;
}

}  // namespace fuzz

#endif
