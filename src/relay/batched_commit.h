#pragma once
// Commits that share their slowest step. Many threads call commit() at once; one of them at a
// time, the first to find nobody else at it, runs the batch step for every item handed in so
// far, its own included, and each caller returns once the batch that held its item is done,
// with the result the step gave that item. Items handed in while a batch runs make up the
// next one. There is no thread of its own: a caller does the work, so nothing is started or
// stopped, and a lone caller commits at once.

#include <condition_variable>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "common/error.h"

namespace ferrovane::relay {

template <class Item>
class BatchedCommit {
public:
    // Does the steps for all `items`, in the order they were handed in, and returns the
    // result of each, in the same order. Runs on one caller's thread, never twice at once.
    using Step = std::function<std::vector<Error>(const std::vector<Item*>& items)>;

    explicit BatchedCommit(Step step) : step_(std::move(step)) {}
    BatchedCommit(const BatchedCommit&) = delete;
    BatchedCommit& operator=(const BatchedCommit&) = delete;

    // Returns when the step has been run for `item`, with its result. The step may change
    // the item (its final name, say) before that.
    Error commit(Item& item) {
        Waiting mine{&item, Error(), false};
        std::unique_lock lock(mu_);
        waiting_.push_back(&mine);
        batchDone_.wait(lock, [&] { return mine.done || !committing_; });
        if (mine.done) return mine.result;

        // Nobody is committing: this thread takes everything that waits.
        committing_ = true;
        std::vector<Waiting*> batch = std::exchange(waiting_, {});
        lock.unlock();
        std::vector<Item*> items;
        items.reserve(batch.size());
        for (Waiting* w : batch) items.push_back(w->item);
        std::vector<Error> results = step_(items);
        results.resize(batch.size());
        lock.lock();
        // Only now, with the whole step done, is anyone in the batch told.
        for (size_t i = 0; i < batch.size(); i++) {
            batch[i]->result = std::move(results[i]);
            batch[i]->done = true;
        }
        committing_ = false;
        batchDone_.notify_all();
        return mine.result;
    }

    // Items handed in and not yet taken by a batch (tests line callers up with it).
    size_t waiting() {
        std::lock_guard lock(mu_);
        return waiting_.size();
    }

private:
    struct Waiting {
        Item* item;
        Error result;
        bool done = false;
    };

    const Step step_;
    std::mutex mu_;  // guards waiting_, committing_, and the result and done of each Waiting
    std::condition_variable batchDone_;
    std::vector<Waiting*> waiting_;  // handed in, not yet taken by a batch
    bool committing_ = false;        // a caller is running a batch
};

}  // namespace ferrovane::relay
