// A change of root per host. Needs root; skipped otherwise.
#include <linux/capability.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

class ChrootTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0 || !has_capability(CAP_SYS_CHROOT))
            GTEST_SKIP() << "changing the root needs root with CAP_SYS_CHROOT";
        dir.write("jail/www/in.txt", "inside the jail");
        dir.write("jail2/www/in.txt", "inside the second jail");
    }

    Response get_host(std::string_view target, const std::string& host) {
        return parse_response(fetch(server.port(), make_request("GET", target, {{"Host", host}})));
    }

    // Paths inside the jail: the document root and its rule are written as
    // the jailed process sees them.
    const std::string jailed_site =
        "Listen ${PORT}\n"
        "DocumentRoot /www\n"
        "BeginDirectory /www\nAllow all\nEndDirectory\n";

    TempDir dir;
    DorvServer server{dir};
};

TEST_F(ChrootTest, FilesAreServedFromInsideTheJail) {
    ASSERT_TRUE(server.start(jailed_site + "ChrootDirectory ${DIR}/jail\n"
                                           "BeginVirtualHost inherit.test\nDocumentRoot /www\nEndVirtualHost\n"
                                           "BeginVirtualHost own.test\nDocumentRoot /www\n"
                                           "ChrootDirectory ${DIR}/jail2\nEndVirtualHost\n"));
    struct Case {
        std::string host;
        std::string body;
    };
    for (const Case& c : {Case{"root.test", "inside the jail"}, Case{"inherit.test", "inside the jail"},
                          Case{"own.test", "inside the second jail"}}) {
        SCOPED_TRACE(c.host);
        auto r = get_host("/in.txt", c.host);
        EXPECT_EQ(r.status(), 200) << r.status_line;
        EXPECT_EQ(r.body, c.body);
    }
    // The listing's parent row exists at the top of the jail too.
    auto listing = get_host("/", "root.test");
    EXPECT_NE(listing.body.find("<a href=\"in.txt\">"), std::string::npos) << listing.body;
    EXPECT_TRUE(server.wait_for_log("Server...... Chroot successful\n"));
}

TEST_F(ChrootTest, MissingJailDirectoryGives500AndNothingElse) {
    ASSERT_TRUE(server.start(jailed_site + "ChrootDirectory ${DIR}/no-such-jail\n"));
    EXPECT_EQ(fetch(server.port(), make_request("GET", "/in.txt", {{"Host", "h.test:3"}})),
              error_response(500, "h.test", 3));
    EXPECT_TRUE(server.wait_for_log("Server...... chdir() failed, cannot chroot\n"));
}

TEST_F(ChrootTest, FailingChrootRefusesInsteadOfServingOutsideTheJail) {
    // The document root exists only outside the jail: a server that went
    // on after a failed chroot would serve it.
    if (!has_capability(CAP_SETPCAP)) GTEST_SKIP() << "taking CAP_SYS_CHROOT from the server needs CAP_SETPCAP";
    server.drop_capability(CAP_SYS_CHROOT);
    ASSERT_TRUE(
        server.start("Listen ${PORT}\n"
                     "ChrootDirectory ${DIR}/jail\n"
                     "DocumentRoot ${DIR}/jail/www\n"
                     "BeginDirectory ${DIR}/jail/www\nAllow all\nEndDirectory\n"));
    EXPECT_EQ(fetch(server.port(), make_request("GET", "/in.txt", {{"Host", "h.test"}})),
              error_response(500, "h.test", 80));
    ASSERT_TRUE(server.wait_connections_done());
    EXPECT_EQ(server.log().find("Chroot successful"), std::string::npos);
}

}  // namespace
}  // namespace dorv::e2e
