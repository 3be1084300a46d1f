// What modules are told of the host a request was given: exactly the name
// and port that selected it, and nothing outside a request.
#include <gtest/gtest.h>

#include <string>

#include "dv_module.h"
#include "request_host.h"

namespace {

std::string told_name() {
    const char* name = nullptr;
    int port = -1;
    dv_request_host(&name, &port);
    return name != nullptr ? name + std::string(":") + std::to_string(port) : "none";
}

TEST(RequestHost, ModulesAreToldTheChosenNameAndPortOnlyDuringTheRequest) {
    const char* name = "x";
    int port = -1;
    EXPECT_EQ(dv_request_host(&name, &port), 1);
    EXPECT_EQ(name, nullptr);
    EXPECT_EQ(port, 0);
    {
        const dv::request_host_scope chosen("A.Example", 8080);
        EXPECT_EQ(dv_request_host(&name, &port), 0);
        EXPECT_STREQ(name, "A.Example");
        EXPECT_EQ(port, 8080);
        {
            const dv::request_host_scope inner("", 0);
            EXPECT_EQ(told_name(), ":0");
        }
        EXPECT_EQ(told_name(), "A.Example:8080");
        EXPECT_EQ(dv_request_host(nullptr, nullptr), 0) << "either answer may be left out";
    }
    EXPECT_EQ(told_name(), "none");
}

}  // namespace
