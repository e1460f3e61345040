#pragma once
// Files and folders for tests.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace ferrovane::testing {

// A fresh folder in the system's temporary folder, removed with everything in it when the
// value goes.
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
// Sets when a file or folder was last changed, in nanoseconds since 1970 (Windows keeps steps
// of 100 ns); false when it cannot.
bool setChangeTime(const std::filesystem::path& path, int64_t nanos);

#ifndef _WIN32
// File mode bits (0777 mask), or -1 when the file is missing. Windows has no modes: who may
// use a file there is its access list.
int fileMode(const std::filesystem::path& path);
#endif

// How the file functions refuse a folder read as a file, in the system's words: Linux opens
// the folder and fails to read it, Windows fails to open it.
std::string folderAsFileFailure(const std::filesystem::path& path);

// How many times `part` occurs in `text`, without overlaps.
size_t countOf(const std::string& text, const std::string& part);

// Polls `condition` every 20 ms until it holds or the time is up; returns its last answer.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Makes `folder` this process's ProgramData folder, the one the data folder is made in (and
// the children's, through the variable); an empty one gives the system's back.
void setProgramData(const std::string& folder);

// Makes a fresh folder this process's ProgramData (and the children's) for the test's life.
class DataFolder {
public:
    DataFolder();
    ~DataFolder();
    const std::filesystem::path& root() const { return dir_.path(); }
    // The data folder inside it, as the program computes it.
#ifdef _WIN32
    std::filesystem::path data() const { return dir_.path() / "Ferrovane"; }
#else
    std::filesystem::path data() const { return dir_.path() / "ferrovane"; }
#endif

private:
    TempDir dir_;
};

}  // namespace ferrovane::testing
