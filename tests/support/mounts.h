#pragma once
// Mounts for tests that need a full disk or a read-only folder: made in a mount namespace
// of this process's own, so the machine's mounts never change and nothing is left behind.

#include <cstdint>
#include <filesystem>
#include <string>

namespace ferrovane::testing {

// Moves the calling thread (and the programs it starts later) into a mount namespace of its
// own whose mounts are private. Call it before other threads start. Returns an empty text on
// success, else what went wrong.
std::string enterPrivateMounts();

// A mount over a folder, undone when the value goes. ok() tells whether it worked.
class Mount {
public:
    // A tmpfs of `bytes` over `at`.
    static Mount tmpfs(const std::filesystem::path& at, uint64_t bytes);
    // `at` seen read-only through a bind mount over itself.
    static Mount readOnly(const std::filesystem::path& at);

    Mount() = default;
    ~Mount();
    Mount(Mount&& other) noexcept;
    Mount& operator=(Mount&& other) noexcept;

    bool ok() const { return !at_.empty(); }
    const std::string& error() const { return error_; }
    // Undoes the mount now (lazily, should something still use it).
    void undo();

private:
    std::filesystem::path at_;
    std::string error_;
};

// Fills the file system that holds `dir` with the file `dir`/name until a write fails for
// want of space. Returns the bytes written.
uint64_t fillDisk(const std::filesystem::path& dir, const std::string& name = "filler");

}  // namespace ferrovane::testing
