#pragma once
// The sender's index of the queue folder: the scans it knows by the name of their record,
// oldest first, which of them are being sent, and those that went out but whose files could
// not be removed.
//
// The rules, in one place:
// - A listing of the folder adds the names the index does not know yet; nothing else does.
// - A pass takes each waiting scan at most once, oldest first. A scan that joined behind
//   the pass's place (a failed scan put back under its old name) waits for the next pass.
// - A taken scan is in flight until it is finished; nothing takes it again meanwhile, so no
//   scan is ever in two sends at once.
// - A taken scan is finished with what became of it: gone from the queue (forgotten),
//   waiting still (taken again by the next pass), or went out but stays on disk (never
//   taken again while this process lives: sending it again would deliver it twice).
// - A new folder (another data folder) starts afresh.

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferrovane::relay {

class QueueIndex {
public:
    enum class After { gone, waiting, wentOut };

    // The folder the names are from; another one empties the index.
    void useFolder(const std::string& dir);
    const std::string& folder() const { return dir_; }

    // Names of records found by a listing of the folder. Those not known yet join.
    void learn(const std::vector<std::string>& listed);
    // No scan waits (none known, or all of them went out or are in flight).
    bool empty() const { return waiting_.size() == inFlight_.size(); }

    // Starts a pass at the oldest scan.
    void startPass() { passAt_.reset(); }
    // The next scan of the pass, oldest first, now in flight; none when the pass has been
    // through them.
    std::optional<std::string> next();
    void finish(const std::string& name, After after);

    size_t inFlight() const { return inFlight_.size(); }
    // Went out, files still on disk.
    bool wentOut(const std::string& name) const { return wentOut_.count(name) > 0; }

private:
    std::string dir_;
    std::set<std::string> waiting_;  // in flight or not
    std::set<std::string> inFlight_;
    std::set<std::string> wentOut_;
    std::optional<std::string> passAt_;  // the last name the pass took
};

}  // namespace ferrovane::relay
