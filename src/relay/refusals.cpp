#include "relay/refusals.h"

#include <chrono>
#include <map>
#include <mutex>
#include <string>

#include "common/time.h"
#include "relay/local_network.h"
#include "store/log.h"

namespace ferrovane::relay {

namespace {

constexpr auto logEvery = std::chrono::minutes(1);
// Addresses remembered at once. Past this many within a minute the log would only repeat
// what it already shows (many hosts knocking), and the table must not grow without end.
constexpr size_t mostAddresses = 4096;

struct Noted {
    Time lastLine;       // when the last line about this address was written
    int64_t since = 0;  // refusals after that line
};

std::mutex refusalMu;
std::map<std::string, Noted>& refusals() {
    static auto* table = new std::map<std::string, Noted>();
    return *table;
}

// Makes room for one more address by forgetting those not refused for a minute.
bool makeRoom(std::map<std::string, Noted>& table, const Time& now) {
    if (table.size() < mostAddresses) return true;
    for (auto it = table.begin(); it != table.end();) {
        it = now.since(it->second.lastLine) >= logEvery ? table.erase(it) : std::next(it);
    }
    return table.size() < mostAddresses;
}

}  // namespace

void logRefusal(const std::vector<uint8_t>& ip) {
    std::string address = ipText(ip);
    Time now = Time::now();
    int64_t count = 0;
    Time previous;
    {
        std::lock_guard lock(refusalMu);
        auto& table = refusals();
        auto it = table.find(address);
        if (it == table.end()) {
            if (!makeRoom(table, now)) return;
            table[address] = Noted{now, 0};
        } else {
            it->second.since++;
            if (now.since(it->second.lastLine) < logEvery) return;
            count = it->second.since;
            previous = it->second.lastLine;
            it->second = Noted{now, 0};
        }
    }
    // Written after the lock is released: the log has locks of its own.
    if (count == 0) {
        store::logf("Refused a connection from %s (not on this network)", address.c_str());
        return;
    }
    std::string at = previous.local().dateTime().substr(11);
    store::logf("Refused a connection from %s (not on this network; %lld refusals since %s)", address.c_str(),
                static_cast<long long>(count), at.c_str());
}

void resetRefusalsForTest() {
    std::lock_guard lock(refusalMu);
    refusals().clear();
}

}  // namespace ferrovane::relay
