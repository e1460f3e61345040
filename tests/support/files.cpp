#include "support/files.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#endif

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/environment.h"
#include "platform/files.h"
#include "platform/platform.h"
#ifdef _WIN32
#include "platform/windows/error_text.h"
#endif

namespace ferrovane::testing {

#ifdef _WIN32
TempDir::TempDir() {
    std::random_device random;
    for (int attempt = 0; attempt < 100; attempt++) {
        auto path = std::filesystem::temp_directory_path() / ("ferrovane-test-" + std::to_string(random()));
        std::error_code ec;
        if (std::filesystem::create_directory(path, ec)) {
            path_ = path;
            return;
        }
    }
    throw std::runtime_error("couldn't make a temporary folder");
}
#else
TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "ferrovane-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}
#endif

TempDir::~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

std::string readFile(const std::filesystem::path& path) {
#ifdef _WIN32
    // As the program's own readers do: sharing the file, so a test that reads never blocks the
    // rename or delete it checks (std::ifstream would).
    return platform::readFile(path.string()).value_or("");
#else
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
#endif
}

void writeFile(const std::filesystem::path& path, const std::string& content) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

#ifdef _WIN32
bool setChangeTime(const std::filesystem::path& path, int64_t nanos) {
    // FILETIME counts 100 ns steps since 1601.
    constexpr int64_t from1601 = 11644473600LL * 10000000;
    uint64_t steps = static_cast<uint64_t>(nanos / 100 + from1601);
    FILETIME t{static_cast<DWORD>(steps), static_cast<DWORD>(steps >> 32)};
    HANDLE h = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    bool ok = SetFileTime(h, nullptr, nullptr, &t);
    CloseHandle(h);
    return ok;
}
#else
bool setChangeTime(const std::filesystem::path& path, int64_t nanos) {
    timespec t{static_cast<time_t>(nanos / 1000000000), static_cast<long>(nanos % 1000000000)};
    timespec times[2] = {t, t};
    return ::utimensat(AT_FDCWD, path.c_str(), times, 0) == 0;
}

int fileMode(const std::filesystem::path& path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return -1;
    return static_cast<int>(st.st_mode & 0777);
}
#endif

#ifdef _WIN32
std::string folderAsFileFailure(const std::filesystem::path& path) {
    return "couldn't open " + path.string() + ": " + platform::windowsErrorText(ERROR_ACCESS_DENIED);
}
#else
std::string folderAsFileFailure(const std::filesystem::path& path) {
    return "couldn't read " + path.string() + ": Is a directory";
}
#endif

size_t countOf(const std::string& text, const std::string& part) {
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
    return n;
}

bool eventually(const std::function<bool()>& condition, std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return condition();
}

void setProgramData(const std::string& folder) {
    // Windows takes its ProgramData from the system, not from the variable.
    platform::setProgramDataForTest(folder);
    if (folder.empty()) {
        unsetEnv("ProgramData");
    } else {
        setEnv("ProgramData", folder);
    }
}

DataFolder::DataFolder() { setProgramData(dir_.str()); }

DataFolder::~DataFolder() { setProgramData(""); }

}  // namespace ferrovane::testing
