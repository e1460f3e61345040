#pragma once
// A fresh folder under the system's temporary folder for one test, removed afterwards. Plain
// standard C++, so the tests of both platforms' seams can use it.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

namespace ferrovane::platform {

class ScratchFolder {
public:
    ScratchFolder() {
        std::random_device random;
        path_ = std::filesystem::temp_directory_path() / ("ferrovane-test-" + std::to_string(random()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchFolder(const ScratchFolder&) = delete;
    ScratchFolder& operator=(const ScratchFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace ferrovane::platform
