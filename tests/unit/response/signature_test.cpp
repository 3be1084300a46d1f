// The server signature never overruns its buffer.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dv_server.h"
#include "signature.h"

namespace {

TEST(Signature, VersionPlatformAndModuleText) {
    char out[DV_SERVER_SIGNATURE_SIZE];
    dv_build_signature(out, sizeof out, "2.03C", "Cygwin", nullptr);
    EXPECT_STREQ(out, "Dorv/2.03C (Cygwin)");
    // The same buffer is used again, so the second text has to replace the first one. The
    // extension brings its own leading space.
    dv_build_signature(out, sizeof out, "2.03C", "Cygwin", " mod/1 other/2");
    EXPECT_STREQ(out, "Dorv/2.03C (Cygwin) mod/1 other/2");
}

TEST(Signature, OverlongModuleTextIsCutAt2047Bytes) {
    struct Guarded {
        char out[DV_SERVER_SIGNATURE_SIZE];
        char guard[16];
    } g;
    std::memset(&g, 'G', sizeof g);
    const std::string extension = " " + std::string(4000, 'x');
    dv_build_signature(g.out, sizeof g.out, "2.03C", "Cygwin", extension.c_str());
    // Uncut, the text would be 19 + 4001 = 4020 bytes; one byte of the buffer is left for the
    // terminator.
    const std::string expected = ("Dorv/2.03C (Cygwin)" + extension).substr(0, DV_SERVER_SIGNATURE_SIZE - 1);
    EXPECT_EQ(std::string(g.out), expected);
    // The guard follows the buffer directly, so a write past its end would change a 'G'.
    for (char c : g.guard) EXPECT_EQ(c, 'G');
}

}  // namespace
