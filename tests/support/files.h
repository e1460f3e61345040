#pragma once
// Files and folders for tests.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace ferrovane::testing {

// A fresh folder under /tmp, removed with everything in it when the value goes.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::string str() const { return path_.string(); }

private:
    std::filesystem::path path_;
};

std::string readFile(const std::filesystem::path& path);  // empty when missing
void writeFile(const std::filesystem::path& path, const std::string& content);
// File mode bits (0777 mask), or -1 when the file is missing.
int fileMode(const std::filesystem::path& path);

// How many times `part` occurs in `text`, without overlaps.
size_t countOf(const std::string& text, const std::string& part);

// Polls `condition` every 20 ms until it holds or the time is up; returns its last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Sets ProgramData for this process (and children) to a fresh folder for the test's life.
class DataFolder {
public:
    DataFolder();
    ~DataFolder();
    const std::filesystem::path& root() const { return dir_.path(); }
    // The data folder inside it, as the program computes it.
    std::filesystem::path data() const { return dir_.path() / "ferrovane"; }

private:
    TempDir dir_;
};

}  // namespace ferrovane::testing
