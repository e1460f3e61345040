#include "graph/mailbox.h"

namespace ferrovane::graph {

Sending sendingFor(const store::Config& config) { return {"/me", "/me", config.Account}; }

}  // namespace ferrovane::graph
