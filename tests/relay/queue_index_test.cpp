#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "relay/queue_index.h"

namespace ferrovane::relay {
namespace {

using After = QueueIndex::After;

// What the sender does: the next scan of the pass, taken.
std::optional<std::string> takeNext(QueueIndex& index) {
    std::optional<std::string> name = index.peek();
    if (name) index.take(*name);
    return name;
}

// Every name a pass takes, oldest first, each finished as `after` says (waiting by default).
std::vector<std::string> pass(QueueIndex& index, const std::map<std::string, After>& after = {}) {
    std::vector<std::string> taken;
    index.startPass();
    while (std::optional<std::string> name = takeNext(index)) {
        taken.push_back(*name);
        auto it = after.find(*name);
        index.finish(*name, it == after.end() ? After::waiting : it->second);
    }
    return taken;
}

TEST(QueueIndexTest, APassTakesEachWaitingScanOnceOldestFirst) {
    QueueIndex index;
    index.useFolder("/q", {});
    EXPECT_TRUE(index.nothingWaiting());
    index.learn({"3.json", "1.json", "2.json"});
    EXPECT_EQ(pass(index, {{"2.json", After::gone}}), (std::vector<std::string>{"1.json", "2.json", "3.json"}));
    // What stays waiting is taken again by the next pass; what is gone is not.
    EXPECT_EQ(pass(index), (std::vector<std::string>{"1.json", "3.json"}));
    // A listing that still shows a name brings nothing new twice.
    index.learn({"1.json", "3.json"});
    EXPECT_EQ(pass(index), (std::vector<std::string>{"1.json", "3.json"}));
}

TEST(QueueIndexTest, AScanThatWentOutIsNeverTakenAgain) {
    QueueIndex index;
    index.useFolder("/q", {});
    index.learn({"1.json", "2.json"});
    EXPECT_EQ(pass(index, {{"1.json", After::wentOut}}), (std::vector<std::string>{"1.json", "2.json"}));
    EXPECT_TRUE(index.wentOut("1.json"));
    // Its files are still there, so every listing shows it again.
    for (int i = 0; i < 3; i++) {
        index.learn({"1.json", "2.json"});
        EXPECT_EQ(pass(index), std::vector<std::string>{"2.json"});
    }
    index.learn({"1.json"});
    EXPECT_EQ(pass(index, {{"2.json", After::gone}}), std::vector<std::string>{"2.json"});
    EXPECT_TRUE(index.nothingWaiting());
}

// What went out before a restart (the names the settings keep) is never taken, however
// often a listing shows it; another folder's names don't count.
TEST(QueueIndexTest, ScansThatWentOutBeforeARestartAreNeverTaken) {
    QueueIndex index;
    index.useFolder("/q", {"1.json"});
    index.learn({"1.json", "2.json"});
    EXPECT_TRUE(index.wentOut("1.json"));
    EXPECT_EQ(pass(index), std::vector<std::string>{"2.json"});
    EXPECT_EQ(pass(index), std::vector<std::string>{"2.json"});
    index.useFolder("/other", {});
    index.learn({"1.json"});
    EXPECT_EQ(pass(index), std::vector<std::string>{"1.json"});
}

// Peeking doesn't take: the pass may wait for room before it starts the scan.
TEST(QueueIndexTest, APeekedScanIsTakenOnlyWhenStarted) {
    QueueIndex index;
    index.useFolder("/q", {});
    index.learn({"1.json", "2.json"});
    index.startPass();
    EXPECT_EQ(index.peek(), "1.json");
    EXPECT_EQ(index.peek(), "1.json");
    EXPECT_EQ(index.inFlight(), 0u);
    index.take("1.json");
    EXPECT_EQ(index.inFlight(), 1u);
    EXPECT_EQ(index.peek(), "2.json");
}

TEST(QueueIndexTest, NamesLearnedDuringAPassJoinInOrder) {
    QueueIndex index;
    index.useFolder("/q", {});
    index.learn({"2.json", "4.json"});
    index.startPass();
    ASSERT_EQ(takeNext(index), "2.json");
    index.finish("2.json", After::waiting);
    // A new scan behind the pass's place, and a scan put back under an old name before it.
    index.learn({"1.json", "3.json", "5.json"});
    std::vector<std::string> rest;
    while (auto name = takeNext(index)) {
        rest.push_back(*name);
        index.finish(*name, After::waiting);
    }
    EXPECT_EQ(rest, (std::vector<std::string>{"3.json", "4.json", "5.json"}));
    // The one put back before it waits for the next pass.
    EXPECT_EQ(pass(index), (std::vector<std::string>{"1.json", "2.json", "3.json", "4.json", "5.json"}));
}

TEST(QueueIndexTest, AScanInFlightIsNeverTakenTwice) {
    QueueIndex index;
    index.useFolder("/q", {});
    index.learn({"1.json", "2.json", "3.json"});
    index.startPass();
    ASSERT_EQ(takeNext(index), "1.json");
    ASSERT_EQ(takeNext(index), "2.json");
    EXPECT_EQ(index.inFlight(), 2u);
    // A new pass (or a listing that shows them again) while both are still being sent skips them.
    index.learn({"1.json", "2.json", "3.json"});
    index.startPass();
    EXPECT_EQ(takeNext(index), "3.json");
    EXPECT_EQ(takeNext(index), std::nullopt);
    EXPECT_TRUE(index.nothingWaiting()) << "nothing waits that is not already being sent";
    // Finished, each is where its outcome says.
    index.finish("1.json", After::gone);
    index.finish("2.json", After::waiting);
    index.finish("3.json", After::wentOut);
    EXPECT_EQ(index.inFlight(), 0u);
    EXPECT_EQ(pass(index), std::vector<std::string>{"2.json"});
}

TEST(QueueIndexTest, AnotherFolderStartsAfresh) {
    QueueIndex index;
    index.useFolder("/a", {});
    index.learn({"1.json", "2.json"});
    pass(index, {{"1.json", After::wentOut}});
    index.useFolder("/a", {});
    EXPECT_EQ(pass(index), std::vector<std::string>{"2.json"});
    index.useFolder("/b", {});
    EXPECT_TRUE(index.nothingWaiting());
    EXPECT_FALSE(index.wentOut("1.json"));
    index.learn({"1.json"});
    EXPECT_EQ(pass(index), std::vector<std::string>{"1.json"});
}

}  // namespace
}  // namespace ferrovane::relay
