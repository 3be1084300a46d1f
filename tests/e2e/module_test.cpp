// Request hooks of loaded modules, seen from the client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "dorv_expect.h"
#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;

// Starts the server with one or more test modules and checks what a client gets when a module's
// request hook refuses, drops, rewrites or passes on a request. Tests call start_with() first,
// since request() needs a running server, and then compare the reply's bytes or the server's log.
// Two small text files tell an untouched request from a rewritten one.
class ModuleTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir.write("www/file.txt", "the file");
        dir.write("www/rewritten.txt", "rewritten");
    }

    ::testing::AssertionResult start_with(const std::string& modules) {
        // The argument may hold several paths with spaces between them; they all go on one
        // LoadModule line, whose order is the order in which the modules are asked.
        return server.start(site_config("MIMEType .txt text/plain\nLoadModule " + modules + "\n"));
    }

    std::string module(const std::string& name) { return "${MODULES}/" + name + ".so"; }

    RawReply request(std::string_view target) {
        return round_trip(server.port(), make_request("GET", target, {{"Host", local_host(server.port())}}));
    }

    TempDir dir;
    DorvServer server{dir};
};

// The file exists and would be served with a 200, so the 403 can only come from the module.
TEST_F(ModuleTest, ErrorResultSendsTheErrorPageForItsStatus) {
    ASSERT_TRUE(start_with(module("mod_req_error")));
    auto reply = request("/file.txt");
    EXPECT_EQ(reply.bytes, error_response(403, "127.0.0.1", server.port()));
    // The hook runs after the access line.
    EXPECT_EQ(access_texts(server.log()).size(), 1u);
}

// A status without a text of its own, 0 among them, gets the 400 page, as
// any other unknown status does.
TEST_F(ModuleTest, ErrorResultWithoutAStatusSendsTheBadRequestPage) {
    ASSERT_TRUE(start_with(module("mod_req_error_zero")));
    EXPECT_EQ(request("/file.txt").bytes, error_response(400, "127.0.0.1", server.port()));
}

TEST_F(ModuleTest, StopResultClosesTheConnectionWithNothingSent) {
    ASSERT_TRUE(start_with(module("mod_req_stop")));
    auto reply = request("/file.txt");
    // An empty reply alone could also mean a server that is still waiting; the closed flag shows
    // that the connection was ended.
    EXPECT_TRUE(reply.closed);
    EXPECT_EQ(reply.bytes, "");
    EXPECT_EQ(access_texts(server.log()).size(), 1u);
}

// The same two modules are tried in both orders, so the differing replies show that position
// decides and not the kind of result.
TEST_F(ModuleTest, TheFirstModuleThatDecidesEndsTheRequest) {
    ASSERT_TRUE(start_with(module("mod_req_stop") + " " + module("mod_req_error")));
    EXPECT_EQ(request("/file.txt").bytes, "");
    ASSERT_TRUE(start_with(module("mod_req_error") + " " + module("mod_req_stop")));
    EXPECT_EQ(request("/file.txt").bytes, error_response(403, "127.0.0.1", server.port()));
    // An unknown result passes on to the next module.
    ASSERT_TRUE(start_with(module("mod_req_ignored") + " " + module("mod_req_error")));
    EXPECT_EQ(request("/file.txt").bytes, error_response(403, "127.0.0.1", server.port()));
}

TEST_F(ModuleTest, UnknownResultIsIgnoredAndTheFileServed) {
    ASSERT_TRUE(start_with(module("mod_req_ignored")));
    auto r = parse_response(request("/file.txt").bytes);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "the file");
}

// No file named rewrite-me exists, so the 200 depends on the module's new path.
TEST_F(ModuleTest, ARewrittenPathServesTheOtherFile) {
    ASSERT_TRUE(start_with(module("mod_req_rewrite")));
    auto r = parse_response(request("/rewrite-me").bytes);
    EXPECT_EQ(r.status(), 200);
    EXPECT_EQ(r.body, "rewritten");
    // The type follows the new path: .txt has a MIMEType entry, while the requested name has no
    // extension to match.
    EXPECT_EQ(r.header("Content-Type"), "text/plain");
    EXPECT_EQ(parse_response(request("/file.txt").bytes).body, "the file");
    // The access line keeps the path as it was received.
    auto lines = access_texts(server.log());
    // One line for each of the two requests, in the order they were sent.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_THAT(lines[0], HasSubstr("\"GET /rewrite-me HTTP/1.1\""));
}

// The extended text must show up in three places: the start-up line of the log, the Server header
// and the error page.
TEST_F(ModuleTest, ModuleTextExtendsTheSignatureEverywhere) {
    ASSERT_TRUE(start_with(module("mod_version")));
    const std::string signature = std::string(kSignature) + " mod_version/1.0";
    EXPECT_TRUE(server.wait_for_log("] " + signature + " running...\n"));
    auto r = parse_response(request("/file.txt").bytes);
    EXPECT_EQ(r.header("Server"), signature);
    EXPECT_EQ(request("/missing").bytes, error_response(404, "127.0.0.1", server.port(), signature));
}

TEST_F(ModuleTest, AModuleThatCannotBeLoadedFailsStartUp) {
    EXPECT_FALSE(start_with(module("no_such_module")));
    EXPECT_EQ(server.stderr_text(),
              "Could not read the config\n" + server.config_path() + ": Could not load the module at line 7\n");
    // The log names the expanded path, not ${MODULES}; the macro is a string literal that joins
    // its neighbours at compile time.
    EXPECT_THAT(server.log(), HasSubstr("Module...... Could not load " DORV_TEST_MODULE_DIR "/no_such_module.so\n"));
    EXPECT_THAT(server.log(), HasSubstr("Config...... Could not load the module at line 7\n"));
}

}  // namespace
}  // namespace dorv::e2e
