// HTTPS of the server itself, end to end: the certificates are made here
// with the openssl command, the server is the real binary, and the clients
// are OpenSSL's (through the test's own client), curl and openssl s_client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <signal.h>

#include <string>

#include "dorv_harness.h"
#include "tls_support.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

#define REQUIRE_CA(ca)                             \
    do {                                           \
        if (!(ca).ok()) GTEST_SKIP() << (ca).why(); \
    } while (0)

TEST(TlsStart, RefusalsNameTheFileAndTheLine) {
    TempDir dir;
    TestCa ca(dir);
    REQUIRE_CA(ca);
    ASSERT_TRUE(ca.leaf("a.test")) << ca.why();
    ASSERT_TRUE(ca.leaf("b.test", KeyKind::rsa)) << ca.why();
    const std::string conf = dir / "dorv.conf";
    struct Case {
        std::string config;
        std::string reason;
    };
    const Case cases[] = {
        {"ListenTLS 1\nTLSCertificate " + dir / "pki/none.crt\n",
         conf + ": Could not open the certificate " + dir / "pki/none.crt at line 2: No such file or directory"},
        {"ListenTLS 1\nTLSCertificate " + ca.cert_path("a.test") + "\nTLSCertificateKey " + ca.key_path("b.test") + "\n",
         conf + ": The key " + ca.key_path("b.test") + " does not match the certificate " + ca.cert_path("a.test") +
             " at line 3"},
        {"Listen 1\nListenTLS 2\n", conf + ": No certificate for ListenTLS at line 2"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.config);
        dir.write("dorv.conf", c.config);
        const ProcessResult start = run_dorv({"-C", conf});
        EXPECT_EQ(start.exit_status, 1);
        EXPECT_EQ(start.err, "Could not read the config\n" + c.reason + "\n");
        const ProcessResult check = run_dorv({"-t", "-C", conf});
        EXPECT_EQ(check.exit_status, 1);
        EXPECT_THAT(check.err, HasSubstr(c.reason));
    }
    // A good pair passes the check, and a key that others can read is
    // warned of.
    ::chmod(ca.key_path("a.test").c_str(), 0644);
    dir.write("dorv.conf", "ListenTLS 1\n" + ca.lines("a.test"));
    const ProcessResult check = run_dorv({"-t", "-C", conf});
    EXPECT_EQ(check.exit_status, 0) << check.err;
    EXPECT_THAT(check.err + check.out, HasSubstr("Warning: the key " + ca.key_path("a.test") + " at line 3 can be read by others"));
}

}  // namespace
}  // namespace dorv::e2e
