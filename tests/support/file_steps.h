#pragma once
// The steps by which the program makes files and names durable, recorded as they happen
// (platform::watchFileStepsForTest), between marks the test sets itself ("answered NAME"), so a
// test can tell that a sync happened at all, and before what.

#include <mutex>
#include <string>
#include <vector>

#include "platform/files.h"

namespace ferrovane::testing {

class FileSteps {
public:
    FileSteps();   // starts watching
    ~FileSteps();  // stops
    FileSteps(const FileSteps&) = delete;
    FileSteps& operator=(const FileSteps&) = delete;

    // Every step and mark so far, in order, by the last part of each path:
    // "synced NAME" (a file's bytes), "renamed NAME -> NAME", "synced folder NAME", or a mark.
    std::vector<std::string> lines() const;
    // Adds a line of the test's own, in its place among the steps.
    void mark(const std::string& line);
    // From now on a sync of the folder `dir` fails with EIO once the real one has run, as a
    // disk that reports an error after the fact.
    void failFolderSync(const std::string& dir);

private:
    Error seen(const platform::FileStep& step);

    mutable std::mutex mu_;  // guards lines_ and failing_
    std::vector<std::string> lines_;
    std::vector<std::string> failing_;
};

// The index of the first of `lines` at or after `from` that equals `line`; -1 when none.
int indexOf(const std::vector<std::string>& lines, const std::string& line, int from = 0);

}  // namespace ferrovane::testing
