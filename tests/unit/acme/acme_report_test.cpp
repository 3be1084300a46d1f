// What a reload's new server reports of its ACME settings, and what the
// first process makes of it: the report read back is the same settings,
// and only a change of what the keeper and the client work from counts.
#include <gtest/gtest.h>

#include <string>

#include "acme_report.h"
#include "acme_settings.h"

namespace dv_acme {
namespace {

settings_type asking(std::vector<std::string> names) {
    settings_type s;
    s.directory = "https://ca.test/dir";
    s.email = "ops@a.test";
    s.storage = "/var/lib/test/acme";
    s.ca_file = "/etc/test/ca.pem";
    s.retry_seconds = 5;
    s.names = std::move(names);
    return s;
}

TEST(AcmeReport, ReadBackItIsTheSameSettingsAndOnlyAChangeCounts) {
    settings = settings_type{};
    EXPECT_EQ(report(), "") << "no host asks: nothing to report";

    settings = asking({"a.test", "b.test"});
    const std::string text = report();
    EXPECT_EQ(text,
              "directory https://ca.test/dir\nemail ops@a.test\nstorage /var/lib/test/acme\n"
              "ca-file /etc/test/ca.pem\nretry 5\nname a.test\nname b.test\n");
    settings.root_line = 7;  // where a top-level line is does not count
    EXPECT_FALSE(take_report(text));
    EXPECT_EQ(settings.names, (std::vector<std::string>{"a.test", "b.test"}));
    EXPECT_EQ(settings.storage, "/var/lib/test/acme");
    EXPECT_EQ(settings.retry_seconds, 5);

    struct Case {
        const char* what;
        std::string text;
    };
    const Case changes[] = {
        {"a name added", text + "name c.test\n"},
        {"the names in another order", "directory https://ca.test/dir\nemail ops@a.test\nstorage /var/lib/test/acme\n"
                                       "ca-file /etc/test/ca.pem\nretry 5\nname b.test\nname a.test\n"},
        {"another storage", "directory https://ca.test/dir\nemail ops@a.test\nstorage /srv/acme\n"
                            "ca-file /etc/test/ca.pem\nretry 5\nname a.test\nname b.test\n"},
        {"no e-mail", "directory https://ca.test/dir\nstorage /var/lib/test/acme\n"
                      "ca-file /etc/test/ca.pem\nretry 5\nname a.test\nname b.test\n"},
        {"a top-level User", text + "user 1000 1001 www\n"},
        {"another User", text + "user 1000 1002 www\n"},
        {"no host asks", ""},
    };
    for (const Case& c : changes) {
        SCOPED_TRACE(c.what);
        EXPECT_TRUE(take_report(c.text));
        EXPECT_FALSE(take_report(c.text)) << "the same report twice is no change";
        EXPECT_FALSE(take_report(report())) << "what is taken is reported again as it came";
    }
    EXPECT_FALSE(enabled());
}

TEST(AcmeReport, TheClientsUserIsTheReportedOne) {
    settings = asking({"a.test"});
    ASSERT_TRUE(take_report(report() + "user 33 34 www-data\n"));
    const dv::host_user* user = top_user();
    ASSERT_NE(user, nullptr);
    EXPECT_EQ(user->uid, 33u);
    EXPECT_EQ(user->gid, 34u);
    EXPECT_EQ(user->name, "www-data");
    EXPECT_NE(report().find("user 33 34 www-data\n"), std::string::npos);
    // A report without one: the client runs as nobody, not as the User of
    // the configuration read at the start.
    EXPECT_TRUE(take_report("directory https://ca.test/dir\nname a.test\n"));
    EXPECT_EQ(top_user(), nullptr);
    // Broken numbers are not taken.
    EXPECT_FALSE(take_report("directory https://ca.test/dir\nretry x\nuser -1 3 u\nname a.test\n"));
    EXPECT_EQ(top_user(), nullptr);
    EXPECT_EQ(settings.retry_seconds, kDefaultRetrySeconds);
}

}  // namespace
}  // namespace dv_acme
