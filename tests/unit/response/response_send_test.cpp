// The writer against a transport that misbehaves on purpose: it takes a few
// bytes at a time, is full every other call, or is reset by its peer. What
// reaches the peer must be exactly the response, in order, or the writer
// must give up at once and say so.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "byte_transport.h"
#include "response_record.h"
#include "response_send.h"

namespace {

// What the fake does with each write.
struct script {
    std::size_t chunk = SIZE_MAX;        // takes at most this much per call
    bool full_every_other = false;       // every second call fails with EAGAIN
    std::size_t reset_after = SIZE_MAX;  // then every call fails with ECONNRESET
    bool file_writes = true;             // false: write_file fails with EINVAL
};

// A transport that records what it was given. poll needs a descriptor: a
// pipe's write end, which has room unless the test fills it.
class fake_transport final : public dv::transport {
public:
    explicit fake_transport(script s) : script_(s) {
        if (pipe(pipe_) != 0) pipe_[0] = pipe_[1] = -1;
        fcntl(pipe_[1], F_SETFL, O_NONBLOCK);
    }
    ~fake_transport() override {
        close(pipe_[0]);
        close(pipe_[1]);
    }
    fake_transport(const fake_transport&) = delete;
    fake_transport& operator=(const fake_transport&) = delete;

    int descriptor() const override { return pipe_[1]; }
    ssize_t read(void*, std::size_t, unsigned) override { return 0; }
    ssize_t write(const void* data, std::size_t len, unsigned flags) override {
        if ((flags & dv::io_no_wait) == 0) ++waiting_writes;
        const ssize_t n = take(len);
        if (n > 0) received.append(static_cast<const char*>(data), static_cast<std::size_t>(n));
        return n;
    }
    ssize_t write(const iovec* parts, int count, unsigned) override {
        std::size_t total = 0;
        for (int i = 0; i < count; ++i) total += parts[i].iov_len;
        const ssize_t n = take(total);
        std::size_t left = n > 0 ? static_cast<std::size_t>(n) : 0;
        for (int i = 0; i < count && left > 0; ++i) {
            const std::size_t part = std::min(left, parts[i].iov_len);
            received.append(static_cast<const char*>(parts[i].iov_base), part);
            left -= part;
        }
        return n;
    }
    ssize_t write_file(int fd, off_t* pos, std::size_t len) override {
        if (!script_.file_writes) {
            errno = EINVAL;
            return -1;
        }
        std::string buf(std::min(len, std::size_t{4096}), '\0');
        const ssize_t got = pread(fd, buf.data(), buf.size(), *pos);
        if (got <= 0) return got;
        const ssize_t n = take(static_cast<std::size_t>(got));
        if (n > 0) {
            received.append(buf.data(), static_cast<std::size_t>(n));
            *pos += n;
        }
        return n;
    }
    int write_timeout_ms() const override { return 200; }
    int shutdown_write() override { return 0; }
    bool input_pending() const override { return false; }

    // Fills the pipe, so that waiting for room times out.
    void stall() {
        const std::string block(65536, 'x');
        while (::write(pipe_[1], block.data(), block.size()) > 0) {}
    }

    std::string received;
    int calls = 0;
    int calls_after_failure = 0;
    int waiting_writes = 0;

private:
    ssize_t take(std::size_t len) {
        ++calls;
        if (failed_) ++calls_after_failure;
        if (taken_ >= script_.reset_after) {
            failed_ = true;
            errno = ECONNRESET;
            return -1;
        }
        if (script_.full_every_other && calls % 2 == 0) {
            errno = EAGAIN;
            return -1;
        }
        const std::size_t n = std::min({len, script_.chunk, script_.reset_after - taken_});
        taken_ += n;
        return static_cast<ssize_t>(n);
    }

    script script_;
    int pipe_[2];
    std::size_t taken_ = 0;
    bool failed_ = false;
};

// The head's Date names the second it was rendered in, which need not be
// the second the expectation is rendered in.
std::string without_date(std::string text) {
    const std::size_t at = text.find("\r\nDate: ");
    if (at != std::string::npos) text.erase(at, text.find("\r\n", at + 2) - at);
    return text;
}

std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 26) % 26);
    return s;
}

struct file_closer {
    void operator()(FILE* f) const { std::fclose(f); }
};

std::unique_ptr<FILE, file_closer> temp_file(const std::string& content) {
    std::unique_ptr<FILE, file_closer> f(std::tmpfile());
    if (f) {
        std::fwrite(content.data(), 1, content.size(), f.get());
        std::fflush(f.get());
        std::rewind(f.get());
    }
    return f;
}

// Each way a body reaches the writer: memory, a small file (read and sent
// with the head), a large one (sent as a file, or copied when the
// transport cannot), and a stream without a descriptor's position.
enum class body { memory, small_file, large_file, pipe };

dv::response response_for(body kind, const std::string& content, FILE* f) {
    dv::response r;
    r.status = "200 OK";
    r.type = "text/plain";
    r.size = content.size();
    switch (kind) {
    case body::memory:
        r.source = dv::body_source::memory;
        r.memory = reinterpret_cast<const unsigned char*>(content.data());
        break;
    case body::small_file:
    case body::large_file:
        r.source = dv::body_source::descriptor;
        r.descriptor = fileno(f);
        break;
    case body::pipe:
        r.source = dv::body_source::stream;
        r.stream = f;
        break;
    }
    return r;
}

struct writer_case {
    const char* name;
    body kind;
    script how;
};

class WriterThroughTransport : public ::testing::TestWithParam<writer_case> {};

// Short writes and a transport that is full every other call lose nothing
// and repeat nothing.
TEST_P(WriterThroughTransport, EveryByteArrivesOnceAndInOrder) {
    const writer_case& c = GetParam();
    const std::string content = pattern(c.kind == body::large_file || c.kind == body::pipe ? 100000 : 3000);
    auto file = temp_file(content);
    ASSERT_TRUE(file);
    FILE* stream = file.get();
    std::unique_ptr<FILE, int (*)(FILE*)> piped(nullptr, pclose);
    if (c.kind == body::pipe) {
        piped.reset(popen(("head -c " + std::to_string(content.size()) + " /dev/zero").c_str(), "r"));
        ASSERT_TRUE(piped);
        stream = piped.get();
    }
    const std::string expected_body = c.kind == body::pipe ? std::string(content.size(), '\0') : content;
    const dv::response r = response_for(c.kind, content, stream);
    fake_transport out(c.how);
    ASSERT_TRUE(dv::send_response(out, r));
    EXPECT_EQ(without_date(out.received), without_date(dv::render_head(r) + expected_body));
    EXPECT_EQ(out.waiting_writes, 0) << "every write leaves the waiting to the writer";
}

const script kShort{7, false, SIZE_MAX, true};
const script kFull{SIZE_MAX, true, SIZE_MAX, true};
const script kShortAndFull{1000, true, SIZE_MAX, true};
const script kNoFileWrites{SIZE_MAX, true, SIZE_MAX, false};

INSTANTIATE_TEST_SUITE_P(Transports, WriterThroughTransport,
                         ::testing::Values(writer_case{"MemoryShort", body::memory, kShort},
                                           writer_case{"MemoryFullEveryOther", body::memory, kFull},
                                           writer_case{"SmallFileShortAndFull", body::small_file, kShortAndFull},
                                           writer_case{"LargeFileShortAndFull", body::large_file, kShortAndFull},
                                           writer_case{"LargeFileCopied", body::large_file, kNoFileWrites},
                                           writer_case{"PipeShortAndFull", body::pipe, kShortAndFull}),
                         [](const ::testing::TestParamInfo<writer_case>& info) { return info.param.name; });

// A peer that resets the connection ends the response: the writer says so
// and tries no further write.
TEST(WriterThroughTransport, APeerThatResetsEndsTheResponseAtOnce) {
    for (body kind : {body::memory, body::large_file}) {
        SCOPED_TRACE(kind == body::memory ? "memory" : "large file");
        const std::string content = pattern(100000);
        auto file = temp_file(content);
        ASSERT_TRUE(file);
        const dv::response r = response_for(kind, content, file.get());
        fake_transport out({1000, false, 5000, true});
        EXPECT_FALSE(dv::send_response(out, r));
        EXPECT_EQ(without_date(out.received), without_date((dv::render_head(r) + content).substr(0, 5000)));
        EXPECT_EQ(out.calls_after_failure, 0);
    }
}

// A transport that stays full is given up once its time-out has passed.
TEST(WriterThroughTransport, ATransportThatStaysFullIsGivenUp) {
    fake_transport out({SIZE_MAX, true, SIZE_MAX, true});
    out.stall();
    const std::string data = pattern(100);
    EXPECT_TRUE(dv::send_all(out, data.data(), 10)) << "the first call has room";
    EXPECT_FALSE(dv::send_all(out, data.data(), data.size()));
    EXPECT_EQ(out.received, data.substr(0, 10));
}

}  // namespace
