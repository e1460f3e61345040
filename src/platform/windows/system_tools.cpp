#include "platform/windows/system_tools.h"

#include "platform/windows/win32.h"  // first: windows.h before the headers below

#include <thread>

#include "common/text.h"
#include "platform/command_line.h"

namespace ferrovane::platform {

namespace {

constexpr DWORD toolTimeLimitMs = 2 * 60 * 1000;

std::wstring systemToolPath(const std::string& name) {
    wchar_t folder[MAX_PATH];
    UINT n = GetSystemDirectoryW(folder, MAX_PATH);
    // Never a bare name, which CreateProcess would look for in the current folder first: an
    // empty path, which it refuses (the caller reports that it couldn't run the tool).
    if (n == 0 || n >= MAX_PATH) return std::wstring();
    return joinPath(std::wstring(folder, n), widen(name + ".exe"));
}

std::wstring commandLineOf(const std::wstring& path, const std::vector<std::string>& args) {
    std::vector<std::string> all = {narrow(path)};
    all.insert(all.end(), args.begin(), args.end());
    return widen(windowsCommandLine(all));
}

// Console tools write in the OEM code page to a pipe.
std::string fromOEM(const std::string& bytes) {
    if (bytes.empty()) return {};
    int n = MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_OEMCP, 0, bytes.data(), static_cast<int>(bytes.size()), wide.data(), n);
    return narrow(wide);
}

// The handles a started tool gets: these and no others (a socket or file of ours is none of
// its business).
class InheritedHandles {
public:
    explicit InheritedHandles(std::vector<HANDLE> handles) : handles_(std::move(handles)) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        buffer_.resize(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data());
        ok_ = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
              UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                        handles_.size() * sizeof(HANDLE), nullptr, nullptr);
    }
    ~InheritedHandles() {
        if (ok_) DeleteProcThreadAttributeList(list());
    }
    bool ok() const { return ok_; }
    LPPROC_THREAD_ATTRIBUTE_LIST list() { return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer_.data()); }

private:
    std::vector<HANDLE> handles_;
    std::vector<BYTE> buffer_;
    bool ok_ = false;
};

// The first line of a tool's output, trimmed, for an error text.
std::string firstLine(const std::string& output) {
    std::string text = trimSpace(output);
    auto eol = text.find_first_of("\r\n");
    if (eol != std::string::npos) text = trimSpace(text.substr(0, eol));
    return text;
}

}  // namespace

Result<SystemToolResult> runSystemTool(const std::string& name, const std::vector<std::string>& args) {
    std::wstring path = systemToolPath(name);
    std::wstring commandLine = commandLineOf(path, args);
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        return fail(windowsError("couldn't run " + name + ": ", GetLastError()));
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE nothing = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable, OPEN_EXISTING,
                                 0, nullptr);

    PROCESS_INFORMATION process{};
    DWORD err = 0;
    {
        InheritedHandles handles({nothing, writeEnd});
        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        startup.StartupInfo.hStdInput = nothing;
        startup.StartupInfo.hStdOutput = writeEnd;
        startup.StartupInfo.hStdError = writeEnd;
        startup.lpAttributeList = handles.list();
        if (nothing == INVALID_HANDLE_VALUE || !handles.ok() ||
            !CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                            CREATE_NO_WINDOW | EXTENDED_STARTUPINFO_PRESENT, nullptr, nullptr, &startup.StartupInfo,
                            &process)) {
            err = GetLastError();
        }
    }
    // Only the tool holds the pipe's writing end now: its end is the end of the output.
    CloseHandle(writeEnd);
    if (nothing != INVALID_HANDLE_VALUE) CloseHandle(nothing);
    if (err != 0) {
        CloseHandle(readEnd);
        return fail(windowsError("couldn't run " + name + ": ", err));
    }
    CloseHandle(process.hThread);

    std::string bytes;
    std::thread reader([&] {
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(readEnd, buf, sizeof buf, &n, nullptr) && n > 0) {
            // A chatty tool must not fill our memory; the start of its output is what explains.
            if (bytes.size() < 64 * 1024) bytes.append(buf, n);
        }
    });
    bool finished = WaitForSingleObject(process.hProcess, toolTimeLimitMs) == WAIT_OBJECT_0;
    if (!finished) TerminateProcess(process.hProcess, 1);
    reader.join();
    CloseHandle(readEnd);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (!finished) return fail(format("%s didn't finish within two minutes and was stopped", name.c_str()));
    return SystemToolResult{code, fromOEM(bytes)};
}

Error runSystemToolChecked(const std::string& name, const std::vector<std::string>& args) {
    auto result = runSystemTool(name, args);
    if (!result) return result.error();
    if (result->exitCode == 0) return Error();
    std::string text = format("%s failed with exit code %lu", name.c_str(), result->exitCode);
    std::string line = firstLine(result->output);
    if (!line.empty()) text += " (" + line + ")";
    return Error(text);
}

void startSystemTool(const std::string& name, const std::vector<std::string>& args) {
    std::wstring path = systemToolPath(name);
    std::wstring commandLine = commandLineOf(path, args);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                       &process)) {
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}

}  // namespace ferrovane::platform
