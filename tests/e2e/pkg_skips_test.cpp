// `make test` ends with the skipped tests and their reasons: tests/report-skips
// reads them from ctest's log, in the form GoogleTest and ctest write it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "dorv_harness.h"

namespace dorv::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Feeds hand-built ctest logs to the report-skips script, run as a child process, and compares its
// whole standard output. The helper below composes one log block per test; the case joins blocks
// into a log in a temporary directory and passes that path as the script's only argument.
const std::string kReportSkips = std::string(DORV_SOURCE_DIR) + "/tests/report-skips";

// One test's block of ctest's LastTest.log.
std::string block(int index, const std::string& name, const std::string& output, const std::string& result) {
    // `output` lands between the RUN line and the end-of-output marker, so it must end in a
    // newline to keep the marker on a line of its own. The total of 3 is fixed, even in the log
    // that holds a single block.
    return std::to_string(index) + "/3 Testing: " + name + "\n" + std::to_string(index) + "/3 Test: " + name +
           "\nCommand: \"/b/t\" \"--gtest_filter=" + name + "\"\nDirectory: /b\n\"" + name +
           "\" start time: Dec 22 07:01 UTC\nOutput:\n----------------------------------------------------------\n"
           "[ RUN      ] " +
           name + "\n" + output +
           "<end of output>\nTest time =   0.00 sec\n"
           "----------------------------------------------------------\n" +
           result + "\n\"" + name +
           "\" end time: Dec 22 07:01 UTC\n----------------------------------------------------------\n\n";
}

TEST(ReportSkips, ListsEachSkippedTestWithItsReasonAndNothingElse) {
    TempDir dir;
    // Browser.Loads comes first in the log but last in the expected report, so the log's order is
    // not kept. Its two reason lines are joined by a space, while A.Quiet's blank line becomes
    // "(no reason given)".
    dir.write("LastTest.log", block(1, "Browser.Loads",
                                    "t.cpp:3: Skipped\nChromium is not installed\n(Debian package chromium)\n"
                                    "[  SKIPPED ] Browser.Loads (0 ms)\n",
                                    "Test Pass Reason:\nSkip regular expression found in output.") +
                                  block(2, "A.Passes", "[       OK ] A.Passes (0 ms)\n", "Test Passed.") +
                                  block(3, "A.Quiet", "t.cpp:9: Skipped\n\n[  SKIPPED ] A.Quiet (0 ms)\n",
                                        "Test Pass Reason:\nSkip regular expression found in output."));
    auto r = run_process(kReportSkips, {kReportSkips, dir / "LastTest.log"});
    EXPECT_EQ(r.exit_status, 0);
    EXPECT_EQ(r.out,
              "\nSkipped tests and why:\n"
              "    A.Quiet: (no reason given)\n"
              "    Browser.Loads: Chromium is not installed (Debian package chromium)\n");

    // Without a skipped test, or without a log, it says nothing.
    dir.write("LastTest.log", block(1, "A.Passes", "[       OK ] A.Passes (0 ms)\n", "Test Passed."));
    // missing.log is never written, so the second pass covers a path that does not exist.
    for (const std::string& log : {dir / "LastTest.log", dir / "missing.log"}) {
        auto quiet = run_process(kReportSkips, {kReportSkips, log});
        EXPECT_EQ(quiet.exit_status, 0);
        EXPECT_EQ(quiet.out, "");
        EXPECT_EQ(quiet.err, "");
    }
}

}  // namespace
}  // namespace dorv::e2e
