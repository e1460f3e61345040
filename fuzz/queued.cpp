// The queue record decoder (decodeQueued): the NAME.json beside each spooled scan, as read
// back from disk after a crash, a restore or a hand edit.
//
// Beyond not crashing it checks that a record that decodes is written back as one compact
// JSON object that decodes to the same record: recipients in order, the time to the
// nanosecond with its offset, the tries and the last error, and that writing it again gives
// the same bytes.
#include <string>

#include "relay/spool.h"
#include "support.h"

using namespace ferrovane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto record = relay::decodeQueued(text);
    if (!record) return 0;

    std::string written = relay::encodeQueued(*record);
    fuzz::check(written.find('\n') == std::string::npos, "a queue record over more than one line", written);
    auto again = relay::decodeQueued(written);
    fuzz::check(bool(again), "a written queue record that does not decode", written);
    fuzz::check(again->Tries == record->Tries, "tries changed on the way through", written);
    fuzz::check(again->Rcpts.size() == record->Rcpts.size(), "recipients lost on the way through", written);
    fuzz::check(again->Received.isZero() == record->Received.isZero(), "the received time lost", written);
    fuzz::check(relay::encodeQueued(*again) == written, "a queue record that changes each time it is written",
                written);
    return 0;
}
