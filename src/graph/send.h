#pragma once
// Sending one spooled scan as the signed-in mailbox.

#include <functional>
#include <string>
#include <vector>

#include "common/error.h"

namespace ferrovane::graph {

inline constexpr size_t largeThreshold = 2900000;

// Kind ErrorKind::tooBig; the text says what to do.
Error tooBigError(size_t size, bool allowLarge);

Error send(const std::string& message, const std::vector<std::string>& rcpts);

// Tests of the sender replace `send`; an empty function restores it.
using SendFunc = std::function<Error(const std::string& message, const std::vector<std::string>& rcpts)>;
void setSendForTest(SendFunc fn);
// What the sender calls: `send`, or the test's replacement.
Error sendScan(const std::string& message, const std::vector<std::string>& rcpts);

}  // namespace ferrovane::graph
