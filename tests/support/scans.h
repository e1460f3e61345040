#pragma once
// Messages as a copier sends them, for tests and benchmarks.

#include <cstddef>
#include <string>

namespace ferrovane::testing {

// A scan: a short text part and a PDF of `bytes` random bytes in base64, its subject
// "Scan <n>". Each n gives other bytes.
std::string copierScan(int n, size_t bytes);

}  // namespace ferrovane::testing
