// What modules are told of the request they are offered: exactly the name
// and port that selected its host, its entry and its socket, and nothing
// outside a request.
#include <gtest/gtest.h>

#include <string>

#include "connection.h"
#include "dv_module.h"
#include "request.h"

namespace {

// Puts the answer into one string. "none" stands for a null name, while a chosen but empty name
// still shows its colon and port, as in ":0".
std::string told_name() {
    const char* name = nullptr;
    int port = -1;
    dv_request_host(&name, &port);
    return name != nullptr ? name + std::string(":") + std::to_string(port) : "none";
}

TEST(RequestHost, ModulesAreToldTheChosenNameAndPortOnlyDuringTheRequest) {
    // Both start with values the call must overwrite: even when it returns 1 it sets the name to
    // null and the port to 0.
    const char* name = "x";
    int port = -1;
    EXPECT_EQ(dv_request_host(&name, &port), 1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(port, 0);
    dv::connection conn(-1, {8080, false}, {1000, 1000}, dv::connection::ownership::borrowed);
    {
        dv::request rq(conn);
        // Makes rq the request that modules are told about until the scope ends. Declared after
        // rq, it is destroyed first, so the current request is never one that is already gone.
        const dv::current_request current(rq);
        EXPECT_EQ(told_name(), "none") << "no host chosen yet";
        rq.choose_host("A.Example", 8080, &config.root);
        EXPECT_EQ(dv_request_host(&name, &port), 0);
        EXPECT_STREQ(name, "A.Example");
        EXPECT_EQ(port, 8080);
        {
            dv::request inner(conn);
            // While this lives the inner request hides the outer one. Its end must bring the outer
            // one back, not clear it, as the check after the block shows.
            const dv::current_request nested(inner);
            inner.choose_host("", 0, &config.root);
            EXPECT_EQ(told_name(), ":0");
        }
        EXPECT_EQ(told_name(), "A.Example:8080");
        EXPECT_EQ(dv_request_host(nullptr, nullptr), 0) << "either answer may be left out";
    }
    EXPECT_EQ(told_name(), "none");
}

TEST(RequestHost, ModulesAreToldTheSocketAndTheEntryOnlyDuringTheRequest) {
    EXPECT_EQ(dv_request_socket(), -1);
    EXPECT_EQ(dv_request_entry(), nullptr);
    // Only the address of this entry is compared, so its contents don't matter.
    dv_config_entry entry{};
    // The 7 is just a number to recognise in the answer, not a socket this test opened, so the
    // connection must only borrow it.
    dv::connection conn(7, {80, false}, {1000, 1000}, dv::connection::ownership::borrowed);
    {
        dv::request rq(conn);
        const dv::current_request current(rq);
        // The socket belongs to the connection and is known before a host is chosen, whereas the
        // entry comes with choose_host.
        EXPECT_EQ(dv_request_socket(), 7);
        EXPECT_EQ(dv_request_entry(), nullptr) << "no host chosen yet";
        rq.choose_host("a.example", 80, &entry);
        EXPECT_EQ(dv_request_entry(), &entry);
    }
    EXPECT_EQ(dv_request_socket(), -1);
    EXPECT_EQ(dv_request_entry(), nullptr);
}

}  // namespace
