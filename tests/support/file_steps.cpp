#include "support/file_steps.h"

#include <algorithm>
#include <cerrno>

namespace ferrovane::testing {

FileSteps::FileSteps() {
    platform::watchFileStepsForTest([this](const platform::FileStep& step) { return seen(step); });
}

FileSteps::~FileSteps() { platform::watchFileStepsForTest(nullptr); }

std::vector<std::string> FileSteps::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

void FileSteps::mark(const std::string& line) {
    std::lock_guard lock(mu_);
    lines_.push_back(line);
}

void FileSteps::failFolderSync(const std::string& dir) {
    std::lock_guard lock(mu_);
    failing_.push_back(dir);
}

Error FileSteps::seen(const platform::FileStep& step) {
    using Kind = platform::FileStep::Kind;
    std::string line;
    switch (step.kind) {
    case Kind::fileSynced:
        line = "synced " + platform::nameOf(step.path);
        break;
    case Kind::renamed:
        line = "renamed " + platform::nameOf(step.from) + " -> " + platform::nameOf(step.path);
        break;
    case Kind::folderSynced:
        line = "synced folder " + platform::nameOf(step.path);
        break;
    }
    std::lock_guard lock(mu_);
    lines_.push_back(line);
    if (step.kind == Kind::folderSynced && std::count(failing_.begin(), failing_.end(), step.path) > 0) {
        return Error::fromErrno("couldn't sync " + step.path + ": ", EIO);
    }
    return Error();
}

int indexOf(const std::vector<std::string>& lines, const std::string& line, int from) {
    for (int i = std::max(from, 0); i < static_cast<int>(lines.size()); i++) {
        if (lines[i] == line) return i;
    }
    return -1;
}

}  // namespace ferrovane::testing
