// Whether a connection persists after a response, how a request frames its
// body, and the Connection lines a head then carries, read as rendered.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "dv_server.h"
#include "keepalive_settings.h"
#include "persistence.h"
#include "response_record.h"

namespace {

using dv::body_framing;

// A null-terminated name/value list, as the parser makes it.
struct header_list {
    // The pointers lead into the strings of texts, so texts must not change after construction,
    // and a copy of a header_list would still point into the original's strings.
    explicit header_list(std::vector<std::string> pairs) : texts(std::move(pairs)) {
        for (std::string& t : texts) pointers.push_back(t.data());
        // An empty list therefore becomes an array holding just the terminator, not a null array
        // pointer.
        pointers.push_back(nullptr);
    }
    char** get() { return pointers.data(); }
    std::vector<std::string> texts;
    std::vector<char*> pointers;
};

// The name becomes part of the test's name, so it must be unique within the suite and made of
// letters, digits and underscores only.
struct FramingCase {
    const char* name;
    std::vector<std::string> headers;
    body_framing expected;
};

class Framing : public ::testing::TestWithParam<FramingCase> {};

// The list is a local variable, not a temporary, so that its strings outlive the call that reads
// them through bare pointers.
TEST_P(Framing, OfTheRequestHeaders) {
    header_list headers(GetParam().headers);
    EXPECT_EQ(dv::request_body_framing(headers.get()), GetParam().expected);
}

// A length of zero frames no body, while repeated lengths pass as long as they agree: "5, 5" is a
// body and "0, 6" is invalid. A length next to a transfer coding is invalid in either order, even
// when it is 0. The huge length has 23 digits, more than 64 bits can hold, and must be refused
// instead of wrapping round to some smaller number.
INSTANTIATE_TEST_SUITE_P(
    Cases, Framing,
    ::testing::Values(FramingCase{"NoHeaders", {}, body_framing::none},
                      FramingCase{"OtherHeaders", {"Host", "a", "Accept", "*/*"}, body_framing::none},
                      FramingCase{"LengthZero", {"Content-Length", "0"}, body_framing::none},
                      FramingCase{"LengthZeroWithBlanks", {"content-length", " 00 \t"}, body_framing::none},
                      FramingCase{"Length", {"Content-Length", "12"}, body_framing::body},
                      FramingCase{"Chunked", {"Transfer-Encoding", "chunked"}, body_framing::body},
                      FramingCase{"AnyCoding", {"Transfer-Encoding", "gzip"}, body_framing::body},
                      FramingCase{"SameLengthTwice", {"Content-Length", "5", "Content-Length", "5"}, body_framing::body},
                      FramingCase{"SameLengthListed", {"Content-Length", "5, 5"}, body_framing::body},
                      FramingCase{"LengthAndChunked",
                                  {"Content-Length", "5", "Transfer-Encoding", "chunked"},
                                  body_framing::invalid},
                      FramingCase{"ZeroLengthAndChunked",
                                  {"Transfer-Encoding", "chunked", "Content-Length", "0"},
                                  body_framing::invalid},
                      FramingCase{"TwoLengths", {"Content-Length", "5", "Content-Length", "6"}, body_framing::invalid},
                      FramingCase{"TwoLengthsListed", {"Content-Length", "0, 6"}, body_framing::invalid},
                      FramingCase{"NegativeLength", {"Content-Length", "-1"}, body_framing::invalid},
                      FramingCase{"SignedLength", {"Content-Length", "+1"}, body_framing::invalid},
                      FramingCase{"EmptyLength", {"Content-Length", ""}, body_framing::invalid},
                      FramingCase{"WordLength", {"Content-Length", "five"}, body_framing::invalid},
                      FramingCase{"HexLength", {"Content-Length", "0x10"}, body_framing::invalid},
                      FramingCase{"HugeLength", {"Content-Length", "99999999999999999999999"}, body_framing::invalid}),
    [](const ::testing::TestParamInfo<FramingCase>& info) { return std::string(info.param.name); });

TEST(ConnectionTerms, VersionAndOptions) {
    header_list none({});
    EXPECT_FALSE(dv::read_connection_terms("HTTP/1.1", none.get()).http10);
    EXPECT_TRUE(dv::read_connection_terms("HTTP/1.0", none.get()).http10);

    // Options are tokens in a list, in any case, over any number of lines.
    header_list listed({"connection", " Upgrade ,Keep-Alive", "Connection", "TE, CLOSE"});
    // Both flags come out true here. Reading the terms only reports what the client sent; the
    // contradiction is settled later by decide_persistence, where close wins.
    const dv::connection_terms terms = dv::read_connection_terms("HTTP/1.0", listed.get());
    EXPECT_TRUE(terms.keep_alive);
    EXPECT_TRUE(terms.close);

    // A token only matches whole.
    header_list partial({"Connection", "closed, keep-alive-ish", "X-Connection", "close"});
    // "closed" and "keep-alive-ish" begin with the options but are longer, and X-Connection is a
    // different header, so neither flag may be set.
    const dv::connection_terms other = dv::read_connection_terms("HTTP/1.1", partial.get());
    EXPECT_FALSE(other.close);
    EXPECT_FALSE(other.keep_alive);
}

// Settings with persistence switched on. The defaults leave room for further requests, so a test
// that passes no arguments sees only the effect of its facts.
dv_keepalive::Settings on(int max_requests = 100, int timeout = 5) {
    dv_keepalive::Settings s;
    s.enabled = true;
    s.max_requests = max_requests;
    s.timeout = timeout;
    return s;
}

// Fills in only what the request itself said. Every other fact keeps its default, and with those
// defaults a plain HTTP/1.1 request is kept, which the tests below use as their starting point.
dv::persistence_facts facts(bool http10, bool close, bool keep_alive) {
    dv::persistence_facts f;
    f.terms = {http10, close, keep_alive};
    return f;
}

TEST(Persistence, VersionAndWhatTheRequestAsked) {
    struct Row {
        bool http10, close, keep_alive, kept;
    };
    // HTTP/1.1 persists unless the request says close, and HTTP/1.0 closes unless it says
    // keep-alive. The rows with both options set show that close wins in either version.
    for (const Row& row : {Row{false, false, false, true}, Row{false, true, false, false},
                           Row{false, true, true, false}, Row{true, false, false, false},
                           Row{true, false, true, true}, Row{true, true, true, false}}) {
        SCOPED_TRACE(::testing::Message() << row.http10 << row.close << row.keep_alive);
        EXPECT_EQ(dv::decide_persistence(facts(row.http10, row.close, row.keep_alive), on()).keep, row.kept);
    }
}

TEST(Persistence, OffClosesEverything) {
    // Default-made settings count as off, and an explicit keep-alive from the client does not
    // override that.
    const dv::persistence p = dv::decide_persistence(facts(false, false, true), dv_keepalive::Settings{});
    EXPECT_FALSE(p.keep);
}

TEST(Persistence, BodiesModulesAndEndingsClose) {
    // Each set of facts here would be kept if left alone, so the one field changed afterwards must
    // be what closes the connection. The body's framing is enough for that, whether it is valid or
    // not.
    dv::persistence_facts body = facts(false, false, false);
    body.body = body_framing::body;
    EXPECT_FALSE(dv::decide_persistence(body, on()).keep);
    body.body = body_framing::invalid;
    EXPECT_FALSE(dv::decide_persistence(body, on()).keep);
    dv::persistence_facts module = facts(false, false, false);
    module.module_answered = true;
    EXPECT_FALSE(dv::decide_persistence(module, on()).keep);
    dv::persistence_facts ending = facts(false, false, false);
    ending.ending = true;
    EXPECT_FALSE(dv::decide_persistence(ending, on()).keep);
}

TEST(Persistence, RequestsLeftAndTheLastOne) {
    dv::persistence_facts f = facts(false, false, false);
    // The count in served includes the request being answered: with a limit of 3 and one served,
    // two remain. At served 3 nothing remains, so that response must announce the close.
    f.served = 1;
    dv::persistence p = dv::decide_persistence(f, on(3, 7));
    EXPECT_TRUE(p.keep);
    EXPECT_EQ(p.timeout, 7);
    EXPECT_EQ(p.remaining, 2);
    f.served = 2;
    EXPECT_EQ(dv::decide_persistence(f, on(3)).remaining, 1);
    f.served = 3;
    EXPECT_FALSE(dv::decide_persistence(f, on(3)).keep);
    // MaxKeepAliveRequests 1 allows one request only; 0 allows any number.
    f.served = 1;
    EXPECT_FALSE(dv::decide_persistence(f, on(1)).keep);
    f.served = 1000000;
    // Without a limit, remaining is 0 although the connection is kept. Here 0 means that there is
    // no count to announce, not that no requests are left, so keep has to be looked at first.
    p = dv::decide_persistence(f, on(dv_keepalive::kNoLimit));
    EXPECT_TRUE(p.keep);
    EXPECT_EQ(p.remaining, 0);
}

const std::string kSignature = "Dorv/2.03C (Cygwin)";

// The head without its Date line, which tells the moment it was made.
std::string undated(std::string head) {
    // The erased stretch runs from the line break before Date up to the one after it, which leaves
    // exactly one break between the neighbouring lines. The second search starts at at + 2 because
    // from at it would find the same break again and erase nothing.
    const std::size_t at = head.find("\r\nDate: ");
    if (at != std::string::npos) head.erase(at, head.find("\r\n", at + 2) - at);
    return head;
}
// This must stay below kSignature: within one source file such constants are initialised in order
// of definition, and this one reads the other.
const std::string kServerLine = "Server: " + kSignature + "\r\n";

// Renders a head for the given persistence, with all other fields of the response at their
// defaults. It also writes the signature into the global dv_server, which stays set after the
// call.
std::string head_with(const dv::persistence& p, const char* status = "200 OK", std::uint64_t size = 0) {
    dv::response r;
    r.status = status;
    r.size = size;
    r.persist = p;
    std::snprintf(dv_server, sizeof dv_server, "%s", kSignature.c_str());
    return undated(dv::render_head(r));
}


TEST(ConnectionLines, ClosedAndKept) {
    // An empty persistence means close. The filled ones below give keep, timeout and remaining in
    // that order.
    EXPECT_EQ(head_with({}, "200 OK", 5),
              "HTTP/1.1 200 OK\r\n" + kServerLine + "Content-Length: 5\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(head_with({true, 5, 99}, "200 OK", 5),
              "HTTP/1.1 200 OK\r\n" + kServerLine +
                  "Content-Length: 5\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=99\r\n\r\n");
    // With remaining at 0 the max part is left out, so a client is not told that it has no
    // requests left.
    EXPECT_EQ(head_with({true, 30, 0}, "200 OK", 5),
              "HTTP/1.1 200 OK\r\n" + kServerLine +
                  "Content-Length: 5\r\nConnection: keep-alive\r\nKeep-Alive: timeout=30\r\n\r\n");
}

TEST(ConnectionLines, AKeptResponseWithoutABodySaysSo) {
    // A closing one ends its body with the close, as it always has.
    EXPECT_EQ(head_with({}, "301 Moved Permanently"),
              "HTTP/1.1 301 Moved Permanently\r\n" + kServerLine + "Connection: close\r\n\r\n");
    // On a kept connection the client can't take the close as the end of the body, so the empty
    // body has to be stated as Content-Length: 0.
    EXPECT_EQ(head_with({true, 5, 1}, "301 Moved Permanently"),
              "HTTP/1.1 301 Moved Permanently\r\n" + kServerLine +
                  "Content-Length: 0\r\nConnection: keep-alive\r\nKeep-Alive: timeout=5, max=1\r\n\r\n");
    // A 304 has no body by definition, and keeps its persistence.
    dv::response r;
    // This response goes to render_head directly, so its Server line depends on dv_server having
    // been filled by the head_with calls above.
    r.status = "200 OK";
    r.size = 5;
    // The equal times turn the 200 into a 304. The status text and the size set above are then not
    // used, and no Content-Length line appears.
    r.mtime = 100;
    r.cmtime = 100;
    r.persist = {true, 5, 1};
    EXPECT_EQ(undated(dv::render_head(r)), "HTTP/1.1 304 Not Modified\r\n" + kServerLine +
                                      "Connection: keep-alive\r\nKeep-Alive: timeout=5, max=1\r\n\r\n");
}

}  // namespace
