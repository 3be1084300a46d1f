/* Allocation for the C-contract functions: a heap block or the end of the
 * process. A function that promises a heap text cannot report that memory ran
 * out, and carrying on with a missing text would corrupt state, so running out
 * prints one line on standard error and aborts. */
#ifndef CM_ALLOC_H
#define CM_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Reports that size bytes could not be allocated and aborts. */
void cm_alloc_failed(size_t size) __attribute__((noreturn));
/* malloc that never returns null (a size of 0 still gives a block). */
void* cm_xmalloc(size_t size);
/* A new heap text holding the len bytes at str and a terminating NUL. */
char* cm_xstrndup(const char* str, size_t len);

#ifdef __cplusplus
}

#include <cstdlib>
#include <memory>
#include <new>
#include <string_view>

/* Owners for the heap blocks of the C contracts. */
struct cm_free_deleter {
    void operator()(void* p) const noexcept { std::free(p); }
};
/* A heap text released with free(). */
using cm_text = std::unique_ptr<char, cm_free_deleter>;

extern "C" void cm_free_list(char** list);
struct cm_list_deleter {
    void operator()(char** list) const noexcept { cm_free_list(list); }
};
/* A word list released with cm_free_list(). */
using cm_word_list = std::unique_ptr<char*, cm_list_deleter>;

/* A heap text copied from a view. */
inline char* cm_new_text(std::string_view s) { return cm_xstrndup(s.data(), s.size()); }

/* Runs f; a std::bad_alloc from the C++ building inside a C-contract
 * function ends the process like a failed malloc, and no other exception
 * crosses the C interface either. */
template <typename F>
auto cm_no_throw(F&& f) noexcept -> decltype(f()) {
    try {
        return f();
    } catch (const std::bad_alloc&) {
        cm_alloc_failed(0);
    } catch (...) {
        std::abort();
    }
}
#endif

#endif
