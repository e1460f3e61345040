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
//   taken again: sending it again would deliver it twice).
// - A new folder (another data folder) starts afresh, with the names of that folder's scans
//   that went out earlier (the sender keeps them in the settings, so a restart doesn't send
//   them again).

#include <optional>
#include <set>
#include <string>
#include <vector>

namespace ferrovane::relay {

class QueueIndex {
public:
    enum class After { gone, waiting, wentOut };

    // The folder the names are from, and its scans that went out already; another folder
    // empties the index.
    void useFolder(const std::string& dir, const std::vector<std::string>& wentOut);
    const std::string& folder() const { return dir_; }

    // Names of records found by a listing of the folder. Those not known yet join.
    void learn(const std::vector<std::string>& listed);
    // No scan waits to be taken (in flight and went out don't count).
    bool nothingWaiting() const { return waiting_.empty(); }

    // Starts a pass at the oldest scan.
    void startPass() { passAt_.reset(); }
    // The next scan of the pass, oldest first; none when the pass has been through them.
    std::optional<std::string> peek() const;
    // Takes that scan: it is in flight from now on, and the pass moves past it.
    void take(const std::string& name);
    void finish(const std::string& name, After after);

    size_t inFlight() const { return inFlight_.size(); }
    // Went out, files still on disk.
    bool wentOut(const std::string& name) const { return wentOut_.count(name) > 0; }

private:
    std::string dir_;
    std::set<std::string> waiting_;   // known, not in flight, not gone out
    std::set<std::string> inFlight_;
    std::set<std::string> wentOut_;
    std::optional<std::string> passAt_;  // the last name the pass took
};

}  // namespace ferrovane::relay
