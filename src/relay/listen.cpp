#include "relay/listen.h"

namespace ferrovane::relay {

Result<std::unique_ptr<CopierServer>> listenSMTP(int) {
    return fail("copier mail isn't available in this build yet");
}

}  // namespace ferrovane::relay
