// The target clean-up and percent-decoding, step by step against the
// reference, and the properties the file mapping relies on: the finished
// path of a target that begins with "/" begins with "/", holds no "." or
// ".." segment, no backslash and no NUL, and a second clean-up leaves it
// as it is.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_check.h"
#include "fuzz_reference.h"
#include "http_path.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // The parser never stores a NUL byte of the target, so none reaches here.
    std::string in(reinterpret_cast<const char*>(data), size);
    std::erase(in, '\0');
    const char* shown = nullptr;
    const std::string printable = fuzz::shown(in);
    shown = printable.c_str();

    FUZZ_CHECK(dv::collapse_slashes(in) == ref::collapse(in), "collapse_slashes(\"%s\")", shown);
    FUZZ_CHECK(dv::remove_dot_segments(in) == ref::dots(in), "remove_dot_segments(\"%s\") gave \"%s\"", shown,
               fuzz::shown(dv::remove_dot_segments(in)).c_str());
    FUZZ_CHECK(dv::percent_decode(in) == ref::decode(in), "percent_decode(\"%s\") gave \"%s\"", shown,
               fuzz::shown(dv::percent_decode(in)).c_str());
    const std::string cleaned = dv::clean_target(in);
    FUZZ_CHECK(cleaned == ref::dots(ref::collapse(in)), "clean_target(\"%s\")", shown);

    // As the parser does: the query comes off first, then the path alone is
    // cleaned up and decoded.
    const dv::split_target split = dv::split_query(in);
    const ref::target want = ref::finish(in);
    FUZZ_CHECK(split.query == want.query, "split_query(\"%s\")", shown);
    const std::string path = dv::remove_dot_segments(dv::percent_decode(dv::clean_target(split.path)));
    FUZZ_CHECK(path == want.path, "path of \"%s\": \"%s\", expected \"%s\"", shown, fuzz::shown(path).c_str(),
               fuzz::shown(want.path).c_str());

    if (!in.empty() && in[0] == '/') {
        FUZZ_CHECK(!path.empty() && path[0] == '/', "path of \"%s\" lost its leading slash", shown);
        FUZZ_CHECK(!ref::has_dot_segment(path), "path of \"%s\" keeps a dot segment: \"%s\"", shown,
                   fuzz::shown(path).c_str());
        FUZZ_CHECK(dv::remove_dot_segments(path) == path, "clean-up of \"%s\" is not stable", shown);
    }
    FUZZ_CHECK(path.find('\\') == std::string::npos && path.find('\0') == std::string::npos,
               "path of \"%s\" holds a backslash or NUL", shown);
    return 0;
}
