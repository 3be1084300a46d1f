// The idle board: the longest-idle process is found and claimed once, across
// processes, and busy, unknown or claimed ones are passed over.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "idle_board.h"

namespace {

class IdleBoard : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dv_idle::create()); }
    void TearDown() override { dv_idle::destroy(); }
};

TEST_F(IdleBoard, TheLongestIdleIsClaimedOnce) {
    dv_idle::set_idle(1001);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    dv_idle::set_idle(1002);
    dv_idle::set_idle(1003);
    dv_idle::set_busy(1003);
    const pid_t pids[] = {1003, 1002, 1001, 1004};
    EXPECT_EQ(dv_idle::claim_longest_idle(pids, 4), 1001);
    EXPECT_EQ(dv_idle::idle_since(1001), 0u);
    EXPECT_EQ(dv_idle::claim_longest_idle(pids, 4), 1002);
    EXPECT_EQ(dv_idle::claim_longest_idle(pids, 4), -1);
    // Idle again after a request: it may be asked again.
    dv_idle::set_idle(1002);
    EXPECT_EQ(dv_idle::claim_longest_idle(pids, 4), 1002);
}

TEST_F(IdleBoard, AFinishingProcessIsNotIdle) {
    dv_idle::set_idle(1005);
    dv_idle::set_finishing(1005);
    EXPECT_TRUE(dv_idle::finishing(1005));
    EXPECT_EQ(dv_idle::idle_since(1005), 0u);
    const pid_t pid = 1005;
    EXPECT_EQ(dv_idle::claim_longest_idle(&pid, 1), -1);
    dv_idle::set_busy(1005);
    EXPECT_FALSE(dv_idle::finishing(1005));
}

// A kept connection reading its next head is busy: never asked to close
// as idle, and its head's start is told until it is busy again.
TEST_F(IdleBoard, AProcessReadingALaterHeadIsNotIdle) {
    const uint64_t before = dv_idle::now_ms();
    dv_idle::set_idle(1006);
    dv_idle::set_reading_head(1006);
    EXPECT_EQ(dv_idle::idle_since(1006), 0u);
    EXPECT_FALSE(dv_idle::finishing(1006));
    const pid_t pid = 1006;
    EXPECT_EQ(dv_idle::claim_longest_idle(&pid, 1), -1);
    const uint64_t since = dv_idle::reading_head_since(1006);
    EXPECT_GE(since, before);
    EXPECT_LE(since, dv_idle::now_ms());
    dv_idle::set_busy(1006);
    EXPECT_EQ(dv_idle::reading_head_since(1006), 0u);
    dv_idle::set_idle(1006);
    EXPECT_EQ(dv_idle::reading_head_since(1006), 0u);
}

TEST_F(IdleBoard, PidsOutsideTheBoardAreNeverIdle) {
    dv_idle::set_idle(0);
    dv_idle::set_idle(-5);
    dv_idle::set_idle(1 << 30);
    const pid_t pids[] = {0, -5, 1 << 30};
    EXPECT_EQ(dv_idle::claim_longest_idle(pids, 3), -1);
}

TEST_F(IdleBoard, AChildsWordIsSeenByItsParent) {
    const pid_t child = fork();
    if (child == 0) {
        dv_idle::set_idle(getpid());
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_NE(dv_idle::idle_since(child), 0u);
    EXPECT_EQ(dv_idle::claim_longest_idle(&child, 1), child);
    dv_idle::set_busy(child);
}

}  // namespace
