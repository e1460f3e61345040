#include "relay/outcome.h"

#include "graph/call.h"

namespace ferrovane::relay {

bool blocksAll(const Error& err) {
    // A body that stopped moving part way says nothing about the sends beside it: a large
    // scan on a slow line must not hold back the small ones.
    if (err.is(ErrorKind::stalled)) return false;
    const Error* g = err.find(ErrorKind::graph);
    if (g == nullptr) return true;
    return g->code() == 429 || g->code() == 401;
}

Outcome outcomeOf(const Error& err, const Time& arrived, const Time& now) {
    if (!err) return {Fate::sent};
    // Stopping cut the request short, or nobody is signed in: nothing can go out.
    if (err.is(ErrorKind::cancelled) || err.is(ErrorKind::signedOut)) return {Fate::untouched, true};
    // Refused for every scan alike until a person changes a permission: they all wait.
    if (err.is(ErrorKind::sendDenied)) return {Fate::untouched, true};
    if (err.is(ErrorKind::tooBig)) return {Fate::tooBig};
    // Compared through add: a far-off time from a damaged record must not overflow.
    bool tooOld = !arrived.isZero() && now > arrived.add(giveUpAfter);
    if (graph::permanent(err) || tooOld) return {Fate::givenUp};
    return {Fate::retry, blocksAll(err)};
}

}  // namespace ferrovane::relay
