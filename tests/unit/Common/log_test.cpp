// The two kinds of log line, as they arrive in the log stream.
#include "cm_log.h"

#include <gtest/gtest.h>

#include <stdio_ext.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Points logfile at a memory stream for the test and restores it afterwards.
class LogTest : public testing::Test {
protected:
    void SetUp() override {
        saved_file_ = logfile;
        saved_flag_ = cm_do_log;
        stream_ = open_memstream(&buffer_, &size_);
        ASSERT_NE(stream_, nullptr);
        logfile = stream_;
        cm_do_log = true;
    }
    void TearDown() override {
        logfile = saved_file_;
        cm_do_log = saved_flag_;
        std::fclose(stream_);
        std::free(buffer_);
    }
    std::string written() {
        std::fflush(stream_);
        return std::string(buffer_, size_);
    }

    FILE* stream_ = nullptr;
    char* buffer_ = nullptr;
    size_t size_ = 0;

private:
    FILE* saved_file_ = nullptr;
    bool saved_flag_ = false;
};

const std::regex kForcedLine(R"(\[(Mon|Tue|Wed|Thu|Fri|Sat|Sun) (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) )"
                             R"([0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-6][0-9] [^ \]]+ [0-9]{4}\] )");

TEST_F(LogTest, VerboseLineLayout) {
    cm_log("Server", "New connection accepted");
    cm_log("HTTP", "Request: %s %s %s", "GET", "/", "HTTP/1.1");
    cm_log("", "banner");
    cm_log("ABCDEFGHIJKLMNO", "cut");
    cm_log("ExactlyTwelv", "fits");
    cm_log(nullptr, "no name");
    EXPECT_EQ(written(),
              "Server...... New connection accepted\n"
              "HTTP........ Request: GET / HTTP/1.1\n"
              "............ banner\n"
              "ABCDEFGHIJKL cut\n"
              "ExactlyTwelv fits\n"
              "............ no name\n");
}

// The formats below are odd on purpose (what printf would not take), so the
// compiler's check of them against printf is off here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat"
#pragma GCC diagnostic ignored "-Wformat-zero-length"
#pragma GCC diagnostic ignored "-Wformat-overflow"
TEST_F(LogTest, FormatLanguage) {
    cm_log("T", "port %d%s", 80, nullptr);
    cm_log("T", "port %d%s", -7, "x");
    cm_log("T", "100%% done");
    cm_log("T", "%x=%d", 5);
    cm_log("T", "trailing %");
    cm_log("T", "%d %d %d", 0, INT_MIN, INT_MAX);
    cm_log("T", "%5d|%-s|%ld", 3);  // no widths or flags: "%5" drops the 5, "d" stays
    cm_log("T", "%s%s", "", "");
    cm_log("T", "");
    EXPECT_EQ(written(),
              "T........... port 80(null)\n"
              "T........... port -7x\n"
              "T........... 100 done\n"
              "T........... =5\n"
              "T........... trailing \n"
              "T........... 0 -2147483648 2147483647\n"
              "T........... d|s|d\n"
              "T........... \n"
              "T........... \n");
}
#pragma GCC diagnostic pop

// Values come from clients; none may end its line or forge another one.
TEST_F(LogTest, ControlBytesInValuesAreEscaped) {
    cm_log("HTTP", "Host: %s", "a\n[Mon Dec 21 02:49:00 UTC 2026] forged");
    cm_log("HTTP", "%s|%s|%s", "\r\t\x01\x1F", "\x7F", "\x20~\x80\xFF\\");
    cm_log("HTTP", "format\tkept %d\n", 1);
    EXPECT_EQ(written(),
              "HTTP........ Host: a\\x0A[Mon Dec 21 02:49:00 UTC 2026] forged\n"
              "HTTP........ \\x0D\\x09\\x01\\x1F|\\x7F| ~\x80\xFF\\\n"
              "HTTP........ format\tkept 1\n\n");
}

TEST_F(LogTest, VerboseOffWritesNothingAndReadsNoArgument) {
    cm_do_log = false;
    // A pointer that would fault if it were read as a text.
    cm_log("Server", "%s %s", reinterpret_cast<const char*>(1), reinterpret_cast<const char*>(2));
    EXPECT_EQ(written(), "");
    cm_force_log("still written");
    EXPECT_TRUE(std::regex_match(written(), std::regex(std::string(R"(\[.*\] still written\n)"))));
}

// Every value of a verbose line is cut after 1,024 bytes as written,
// escapes included, and "\..." marks the cut; an escape that would cross
// the bound is left out whole. The message's own text and a forced line's
// text are the server's, and are not cut.
TEST_F(LogTest, LongValuesAreCutAndMarked) {
    struct Case {
        std::string value, logged;
    };
    const std::string k(1024, 'x');
    const Case cases[] = {
        {k, k},
        {k + "y", k + "\\..."},
        {std::string(100000, 'x'), k + "\\..."},
        {std::string(1020, 'x') + "\n", std::string(1020, 'x') + "\\x0A"},
        {std::string(1021, 'x') + "\n", std::string(1021, 'x') + "\\..."},
        {std::string(1021, 'x') + "\nmore", std::string(1021, 'x') + "\\..."},
    };
    for (const Case& c : cases) cm_log("HTTP", "<%s>", c.value.c_str());
    std::string expected;
    for (const Case& c : cases) expected += "HTTP........ <" + c.logged + ">\n";
    EXPECT_EQ(written(), expected);

    // Each value is cut on its own.
    cm_log("HTTP", "%s|%s", std::string(2000, 'a').c_str(), std::string(2000, 'b').c_str());
    EXPECT_EQ(written().substr(expected.size()),
              "HTTP........ " + std::string(1024, 'a') + "\\...|" + std::string(1024, 'b') + "\\...\n");

    const std::string big(100000, 'z');
    cm_log("Config", (big + " %d").c_str(), 1);
    cm_force_log(big.c_str());
    const std::string out = written();
    EXPECT_NE(out.find("Config...... " + big + " 1\n"), std::string::npos);
    EXPECT_EQ(out.substr(out.size() - big.size() - 1), big + "\n");
}

TEST_F(LogTest, ForcedLineStampAndVerbatimText) {
    cm_force_log("50% off %s %d");
    const std::string out = written();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m, kForcedLine)) << out;
    EXPECT_EQ(m.position(0), 0);
    EXPECT_EQ(out.substr(m.length(0)), "50% off %s %d\n");
}

TEST_F(LogTest, ForcedLineUsesLocalTime) {
    const char* old_tz = std::getenv("TZ");
    const std::string saved = old_tz != nullptr ? old_tz : "";
    setenv("TZ", "UTC0", 1);
    tzset();
    cm_force_log("utc");
    setenv("TZ", "EST5", 1);
    tzset();
    cm_force_log("est");
    if (old_tz != nullptr)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
    const std::string out = written();
    EXPECT_NE(out.find(" UTC "), std::string::npos) << out;
    EXPECT_NE(out.find(" EST "), std::string::npos) << out;
}

// Verbose lines are not left to the stream's buffer: each reaches the file
// at once, in one write, and the stream is left untouched (nothing in it
// for a connection process to inherit or to lose when it ends).
TEST(LogStream, EveryLineReachesTheFileAtOnce) {
    char name[] = "/tmp/dorv-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    FILE* f = std::fopen(name, "a");
    ASSERT_NE(f, nullptr);
    static char buffer[BUFSIZ];
    std::setvbuf(f, buffer, _IOFBF, sizeof buffer);
    FILE* saved = logfile;
    const bool saved_flag = cm_do_log;
    logfile = f;
    cm_do_log = true;

    auto contents = [&] {
        std::ifstream in(name);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    };
    cm_log("Server", "first");
    EXPECT_EQ(contents(), "Server...... first\n");
    const std::string longer(3 * BUFSIZ, 'l');
    cm_log("Server", (longer + "%d").c_str(), 2);
    EXPECT_EQ(contents(), "Server...... first\nServer...... " + longer + "2\n");
    EXPECT_EQ(__fpending(f), 0u);
    cm_force_log("access");
    const std::string out = contents();
    const std::string tail = "] access\n";
    ASSERT_GT(out.size(), tail.size());
    EXPECT_EQ(out.substr(out.size() - tail.size()), tail);

    logfile = saved;
    cm_do_log = saved_flag;
    std::fclose(f);
    std::remove(name);
}

// Connection processes share one log file; each line, verbose or forced,
// even one longer than the stream's buffer, must arrive whole.
TEST(LogStream, ForcedLinesFromManyProcessesStayWhole) {
    char name[] = "/tmp/dorv-log-XXXXXX";
    const int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    close(fd);
    constexpr int kProcesses = 4;
    constexpr int kLines = 100;
    constexpr size_t kLength = 3 * BUFSIZ + 17;
    std::vector<pid_t> children;
    for (int c = 0; c < kProcesses; ++c) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            logfile = std::fopen(name, "a");
            if (logfile == nullptr) _exit(1);
            cm_do_log = true;
            const std::string text(kLength, static_cast<char>('a' + c));
            const std::string verbose = std::string(kLength, static_cast<char>('A' + c)) + "%d";
            for (int i = 0; i < kLines; ++i) {
                cm_log("Server", verbose.c_str(), i % 10);
                cm_force_log(text.c_str());
            }
            _exit(0);  // as a connection process ends: no flush of the stream
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    std::ifstream in(name);
    std::string line;
    int forced = 0, verbose = 0;
    while (std::getline(in, line)) {
        if (line.rfind("Server...... ", 0) == 0) {
            const std::string text = line.substr(13);
            ASSERT_EQ(text.size(), kLength + 1) << line.substr(0, 80);
            EXPECT_EQ(text.find_first_not_of(text[0]), kLength);
            ++verbose;
            continue;
        }
        const size_t open = line.find("] ");
        ASSERT_NE(open, std::string::npos) << line.substr(0, 80);
        const std::string text = line.substr(open + 2);
        ASSERT_EQ(text.size(), kLength) << line.substr(0, 80);
        EXPECT_EQ(text.find_first_not_of(text[0]), std::string::npos);
        ++forced;
    }
    EXPECT_EQ(forced, kProcesses * kLines);
    EXPECT_EQ(verbose, kProcesses * kLines);
    std::remove(name);
}

// Lines for no stream, or for one that fails every write, are dropped whole:
// the next stream that works gets exactly its own lines, nothing of theirs.
TEST(LogStream, NullStreamAndFailingWritesLeaveNothingBehind) {
    FILE* saved = logfile;
    const bool saved_flag = cm_do_log;
    cm_do_log = true;

    logfile = nullptr;
    cm_log("Server", "dropped %s", "x");
    cm_force_log("dropped");

    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    logfile = full;
    const std::string line(1000, 'y');
    for (int i = 0; i < 1000; ++i) {
        cm_log("Server", "%s", line.c_str());
        cm_force_log(line.c_str());
    }
    cm_flush_log();

    FILE* working = std::tmpfile();
    ASSERT_NE(working, nullptr);
    logfile = working;
    cm_log("Server", "after");
    cm_force_log("forced after");
    cm_flush_log();
    std::rewind(working);
    std::string text;
    for (int c; (c = std::fgetc(working)) != EOF;) text.push_back(static_cast<char>(c));
    logfile = saved;
    cm_do_log = saved_flag;
    std::fclose(full);
    std::fclose(working);

    EXPECT_EQ(text.find('y'), std::string::npos) << text;
    EXPECT_EQ(text.find("dropped"), std::string::npos) << text;
    EXPECT_EQ(text.rfind("Server...... after\n", 0), 0u) << text;
    EXPECT_TRUE(text.size() > 13 && text.compare(text.size() - 13, 13, "forced after\n") == 0) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 2) << text;
}

}  // namespace
