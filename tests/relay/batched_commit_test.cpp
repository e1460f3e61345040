// The group commit under the spool: who runs a batch, what goes in it, and who is told what.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "relay/batched_commit.h"
#include "support/files.h"

namespace ferrovane::relay {
namespace {

using testing::eventually;

struct Item {
    std::string name;
};

// Records each batch by the names in it; the result of an item is an error named after it,
// so each caller can tell it got its own.
struct Recorder {
    std::mutex mu;
    std::vector<std::vector<std::string>> batches;
    std::vector<Error> step(const std::vector<Item*>& items) {
        std::vector<Error> results;
        std::vector<std::string> names;
        for (Item* item : items) {
            names.push_back(item->name);
            results.push_back(Error("result of " + item->name));
        }
        std::lock_guard lock(mu);
        batches.push_back(names);
        return results;
    }
};

TEST(BatchedCommitTest, ALoneCallerCommitsAtOnce) {
    Recorder recorder;
    BatchedCommit<Item> commits([&](const std::vector<Item*>& items) { return recorder.step(items); });
    Item a{"a"};
    EXPECT_EQ(commits.commit(a).text(), "result of a");
    Item b{"b"};
    EXPECT_EQ(commits.commit(b).text(), "result of b");
    EXPECT_EQ(recorder.batches, (std::vector<std::vector<std::string>>{{"a"}, {"b"}}));
}

TEST(BatchedCommitTest, ItemsHandedInDuringABatchMakeUpTheNextOneInOrder) {
    Recorder recorder;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::promise<void> firstRuns;
    BatchedCommit<Item> commits([&](const std::vector<Item*>& items) {
        if (items.front()->name == "first") {
            firstRuns.set_value();
            released.wait();
        }
        return recorder.step(items);
    });

    Item first{"first"}, b{"b"}, c{"c"};
    std::string firstResult, bResult, cResult;
    std::thread one([&] { firstResult = commits.commit(first).text(); });
    firstRuns.get_future().wait();
    // While the first batch runs, b and then c are handed in, and wait.
    std::thread two([&] { bResult = commits.commit(b).text(); });
    ASSERT_TRUE(eventually([&] { return commits.waiting() == 1; }));
    std::thread three([&] { cResult = commits.commit(c).text(); });
    ASSERT_TRUE(eventually([&] { return commits.waiting() == 2; }));
    release.set_value();
    one.join();
    two.join();
    three.join();

    EXPECT_EQ(recorder.batches, (std::vector<std::vector<std::string>>{{"first"}, {"b", "c"}}));
    EXPECT_EQ(firstResult, "result of first");
    EXPECT_EQ(bResult, "result of b");
    EXPECT_EQ(cResult, "result of c");
    EXPECT_EQ(commits.waiting(), 0u);
}

TEST(BatchedCommitTest, ManyCallersEachGetTheirOwnResultOnce) {
    Recorder recorder;
    BatchedCommit<Item> commits([&](const std::vector<Item*>& items) { return recorder.step(items); });
    constexpr int callers = 8, each = 200;
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < callers; t++) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; i++) {
                Item item{std::to_string(t) + "-" + std::to_string(i)};
                if (commits.commit(item).text() != "result of " + item.name) wrong++;
            }
        });
    }
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong, 0);
    std::multiset<std::string> committed;
    for (const auto& batch : recorder.batches) committed.insert(batch.begin(), batch.end());
    EXPECT_EQ(committed.size(), size_t(callers * each));
    EXPECT_EQ(std::set<std::string>(committed.begin(), committed.end()).size(), size_t(callers * each));
}

}  // namespace
}  // namespace ferrovane::relay
