// Scale-out: two identical dorv instances behind HAProxy on loopback. Every
// request through the balancer is answered, and both instances answer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "../package/pkg_support.h"
#include "dorv_harness.h"

namespace dorv::pkg {
namespace {

// Requests sent through the balancer; round robin reaches each instance
// several times.
constexpr int kRequests = 8;

std::string haproxy_config(int front, int first, int second) {
    return "global\n"
           "    maxconn 64\n"
           "defaults\n"
           "    mode http\n"
           "    timeout connect 2s\n"
           "    timeout client 10s\n"
           "    timeout server 10s\n"
           "frontend www\n"
           "    bind 127.0.0.1:" +
           std::to_string(front) +
           "\n"
           "    default_backend dorv\n"
           "backend dorv\n"
           "    balance roundrobin\n"
           "    option httpchk GET /\n"
           "    server dorv1 127.0.0.1:" +
           std::to_string(first) +
           " check inter 500ms\n"
           "    server dorv2 127.0.0.1:" +
           std::to_string(second) + " check inter 500ms\n";
}

// HAProxy keeps a client connection open for more requests unless told
// otherwise; the reply is read until the close.
e2e::Response through(int front) { return e2e::get(front, "/", {{"Connection", "close"}}); }

TEST(LoadBalancer, BothInstancesAnswerThroughHaproxy) {
    auto haproxy = find_program("haproxy");
    if (!haproxy) GTEST_SKIP() << "HAProxy is not installed (Debian package haproxy)";

    // Two instances with the same configuration; each tree tells which
    // instance answered.
    e2e::TempDir one, two;
    one.write("www/index.html", "instance one\n");
    two.write("www/index.html", "instance two\n");
    const std::string site = e2e::site_config("DirectoryIndex index.html\n");
    e2e::DorvServer first(one), second(two);
    ASSERT_TRUE(first.start(site));
    ASSERT_TRUE(second.start(site));

    e2e::TempDir dir;
    const int front = e2e::free_port();
    dir.write("haproxy.cfg", haproxy_config(front, first.port(), second.port()));
    Background balancer;
    // -db: stay in the foreground.
    ASSERT_TRUE(balancer.start(*haproxy, {"haproxy", "-db", "-f", dir / "haproxy.cfg"}, dir / "haproxy.log"));
    ASSERT_TRUE(wait_until([&] { return port_accepts(front) || !balancer.alive(); }, milliseconds{5000}));
    ASSERT_TRUE(balancer.alive()) << e2e::read_file(dir / "haproxy.log").value_or("");
    // Wait until the health checks have seen both instances up.
    ASSERT_TRUE(wait_until(
        [&] {
            std::set<std::string> seen;
            for (int i = 0; i < 4; ++i) seen.insert(through(front).body);
            return seen.size() == 2;
        },
        milliseconds{10000}))
        << e2e::read_file(dir / "haproxy.log").value_or("");

    std::multiset<std::string> bodies;
    for (int i = 0; i < kRequests; ++i) {
        auto r = through(front);
        EXPECT_EQ(r.status(), 200);
        bodies.insert(r.body);
    }
    EXPECT_EQ(bodies.count("instance one\n") + bodies.count("instance two\n"), size_t{kRequests});
    EXPECT_GE(bodies.count("instance one\n"), 1u);
    EXPECT_GE(bodies.count("instance two\n"), 1u);
    // Each instance logged the requests that reached it.
    EXPECT_FALSE(e2e::access_texts(first.log()).empty());
    EXPECT_FALSE(e2e::access_texts(second.log()).empty());
}

}  // namespace
}  // namespace dorv::pkg
