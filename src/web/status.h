#pragma once
// The status document of "/api/status": everything the setup page shows, built afresh for
// every request. The status command reads the same document.

#include "common/json.h"

namespace ferrovane::web {

// The 25 keys in ascending order (a record whose keys are inserted in that order, so the
// nested health, event and sign-in records keep their own declared order).
json::Record status();

}  // namespace ferrovane::web
