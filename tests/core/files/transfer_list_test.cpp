// The transfer list: one line per id, replaced by a newer transfer of that id; past its
// capacity the oldest finished lines go.

#include <gtest/gtest.h>

#include "telvano/core/files/status.hpp"

namespace {

using namespace telvano::core;
using files::add_status_line;
using files::running_count;
using files::set_status_outcome;

TEST(TransferList, ANewLineForAnIdReplacesTheOldOneWhateverItsDirection) {
    TransferList list;
    EXPECT_EQ(running_count(list), 0u);
    add_status_line(list, 7, "a.txt", TransferDirection::Sending, 10);
    add_status_line(list, 8, "b.txt", TransferDirection::Receiving, 20);
    set_status_outcome(list, 7, outcome::Done{});
    add_status_line(list, 7, "c.txt", TransferDirection::Receiving, 30);
    ASSERT_EQ(list.lines.size(), 2u);
    EXPECT_EQ(list.lines[0].name, "b.txt");
    EXPECT_EQ(list.lines[1].name, "c.txt");
    EXPECT_EQ(list.lines[1].direction, TransferDirection::Receiving);
    EXPECT_TRUE(list.lines[1].running());
    EXPECT_EQ(list.lines[1].transferred, 0u);
    EXPECT_EQ(running_count(list), 2u);
}

TEST(TransferList, OutcomesAndTheRunningCount) {
    TransferList list;
    add_status_line(list, 1, "a", TransferDirection::Receiving, 100);
    list.lines[0].transferred = 40;
    set_status_outcome(list, 1, outcome::Done{});
    EXPECT_EQ(list.lines[0].transferred, 100u);  // Done means every byte
    add_status_line(list, 2, "b", TransferDirection::Sending, 5);
    set_status_outcome(list, 2, outcome::Failed{"x"});
    add_status_line(list, 3, "c", TransferDirection::Sending, 5);
    set_status_outcome(list, 3, outcome::Cancelled{});
    EXPECT_EQ(running_count(list), 0u);
    // No line with that id: nothing changes.
    set_status_outcome(list, 99, outcome::Cancelled{});
    EXPECT_EQ(list.lines.size(), 3u);
    EXPECT_EQ(list.lines[1].outcome, TransferOutcome(outcome::Failed{"x"}));
}

// A task that outlives its line (its id was reused) must not write over the line of the
// transfer that replaced it.
TEST(TransferList, ATaskUpdatesOnlyItsOwnLine) {
    auto list = make_transfer_list();
    std::uint64_t first = 0, second = 0;
    {
        auto locked = lock_list(*list);
        first = add_status_line(locked.list, 5, "old", TransferDirection::Receiving, 10);
        second = add_status_line(locked.list, 5, "new", TransferDirection::Receiving, 20);
    }
    const files::StatusLine stale(list, 5, first);
    stale.set_transferred(9);
    stale.set_outcome(outcome::Cancelled{});
    files::StatusLine(list, 5, second).set_transferred(3);
    ASSERT_EQ(list->lines.size(), 1u);
    EXPECT_TRUE(list->lines[0].running());
    EXPECT_EQ(list->lines[0].transferred, 3u);
}

TEST(TransferList, AFloodOfIdsKeepsTheCapacityAndTheRunningLines) {
    TransferList list;
    add_status_line(list, 1, "corre", TransferDirection::Receiving, 10);
    for (std::uint32_t id = 2; id < 2'000; ++id) {
        add_status_line(list, id, std::string(300, 'n'), TransferDirection::Sending, 0);
        set_status_outcome(list, id, outcome::Failed{"x"});
        ASSERT_LE(list.lines.size(), kMaxStatusLines);
    }
    ASSERT_EQ(list.lines.size(), kMaxStatusLines);
    // The running line stays however old; the finished ones are the newest.
    EXPECT_EQ(list.lines.front().id, 1u);
    EXPECT_TRUE(list.lines.front().running());
    EXPECT_EQ(list.lines[1].id, 2'000u - kMaxStatusLines + 1);
    EXPECT_EQ(list.lines.back().id, 1'999u);
    EXPECT_EQ(list.lines.back().name, std::string(255, 'n'));
}

}  // namespace
