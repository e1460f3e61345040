// The custom actions of Ferrovane's Windows Installer package (FerrovaneActions.dll, carried in
// the package and never installed). The package only puts Ferrovane.exe into Program Files;
// everything else is the program's own install and uninstall, which these actions run:
//
// - PrepareFerrovane (immediate) reads the package's properties and writes the command lines
//   the deferred actions run, as their CustomActionData. Each property that is given becomes
//   one argument "--option=value", quoted as CommandLineToArgvW reads it back, so nothing in a
//   value (quotes, spaces, &, %, --purge) can become a second argument. MSI's own formatting of
//   a command line substitutes values without quoting, which is why no ExeCommand is used.
// - RunFerrovane (deferred, as SYSTEM) runs the command line it is given, copies the program's
//   words into the installer's log, and fails the package when the program fails.
//
// The properties are named in Ferrovane.wxs (the property FerrovaneOptions): the option names
// of install, each read from the property of the same name in capitals without its dashes
// (alert-email from ALERTEMAIL).

#include "platform/windows/win32.h"  // first: windows.h before msiquery.h

#include <msiquery.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "common/text.h"
#include "platform/command_line.h"
#include "platform/install.h"

using ferrovane::platform::narrow;
using ferrovane::platform::serviceExists;
using ferrovane::platform::widen;

namespace {

// A handle of the installer's, closed when it goes.
class MsiHandle {
public:
    explicit MsiHandle(MSIHANDLE h) : h_(h) {}
    MsiHandle(const MsiHandle&) = delete;
    MsiHandle& operator=(const MsiHandle&) = delete;
    ~MsiHandle() {
        if (h_ != 0) MsiCloseHandle(h_);
    }
    MSIHANDLE get() const { return h_; }

private:
    MSIHANDLE h_;
};

std::wstring property(MSIHANDLE install, const std::wstring& name) {
    DWORD size = 0;
    wchar_t none[1] = L"";
    if (MsiGetPropertyW(install, name.c_str(), none, &size) != ERROR_MORE_DATA) return L"";
    std::wstring value(size + 1, L'\0');
    size = static_cast<DWORD>(value.size());
    if (MsiGetPropertyW(install, name.c_str(), value.data(), &size) != ERROR_SUCCESS) return L"";
    value.resize(size);
    return value;
}

// One line in the installer's log (and, for an error, in the message the person sees). The text
// goes in as a field, not as the template: brackets in it are not read as properties.
void tell(MSIHANDLE install, INSTALLMESSAGE kind, const std::string& text) {
    MsiHandle record(MsiCreateRecord(1));
    MsiRecordSetStringW(record.get(), 0, L"[1]");
    MsiRecordSetStringW(record.get(), 1, widen(text).c_str());
    MsiProcessMessage(install, kind, record.get());
}

// The property that holds an install option's value: "alert-email" is read from ALERTEMAIL.
std::wstring propertyOf(std::string option) {
    std::erase(option, '-');
    return widen(ferrovane::toUpper(option));
}

std::vector<std::string> installArguments(MSIHANDLE install) {
    std::vector<std::string> args = {"install", "--quiet"};
    std::string options = narrow(property(install, L"FerrovaneOptions")) + ";";
    for (size_t at = 0, end; (end = options.find(';', at)) != std::string::npos; at = end + 1) {
        std::string option = options.substr(at, end - at);
        if (option.empty()) continue;
        // A property that is not given is empty: the option is left out and the setting keeps
        // its value, as install does with an option not given.
        std::wstring value = property(install, propertyOf(option));
        if (!value.empty()) args.push_back("--" + option + "=" + narrow(value));
    }
    return args;
}

// Copies what the program writes into the log, a line at a time; `pending` keeps a line that
// has not ended yet.
void relay(MSIHANDLE install, HANDLE output, std::string& pending, std::string& all) {
    DWORD available = 0;
    while (PeekNamedPipe(output, nullptr, 0, nullptr, &available, nullptr) && available > 0) {
        std::string chunk(available, '\0');
        DWORD got = 0;
        if (!ReadFile(output, chunk.data(), available, &got, nullptr) || got == 0) return;
        chunk.resize(got);
        all += chunk;
        pending += chunk;
        for (size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1)) {
            std::string line = pending.substr(0, end);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            tell(install, INSTALLMESSAGE_INFO, "Ferrovane: " + line);
        }
    }
}

struct Ran {
    DWORD exitCode = 0;
    std::string output;
    std::string error;  // why it could not be run, or ""
};

// Runs the command line with its standard output and error going into the log, and waits.
// Only the program ends the wait: a process it started that keeps the pipe open does not.
Ran run(MSIHANDLE install, const std::wstring& commandLine, const std::wstring& program) {
    Ran ran;
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
        ran.error = ferrovane::platform::windowsError("", GetLastError()).text();
        return ran;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError = writeEnd;
    PROCESS_INFORMATION process{};
    std::wstring line = commandLine;
    BOOL started = CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                  nullptr, &startup, &process);
    DWORD startError = GetLastError();
    CloseHandle(writeEnd);
    if (!started) {
        CloseHandle(readEnd);
        ran.error = ferrovane::platform::windowsError("", startError).text();
        return ran;
    }
    CloseHandle(process.hThread);
    std::string pending;
    for (;;) {
        DWORD waited = WaitForSingleObject(process.hProcess, 200);
        relay(install, readEnd, pending, ran.output);
        if (waited != WAIT_TIMEOUT) break;
    }
    if (!pending.empty()) tell(install, INSTALLMESSAGE_INFO, "Ferrovane: " + pending);
    GetExitCodeProcess(process.hProcess, &ran.exitCode);
    CloseHandle(process.hProcess);
    CloseHandle(readEnd);
    return ran;
}

std::wstring uninstallLine(const std::string& program) {
    return widen(ferrovane::platform::windowsCommandLine({program, "uninstall", "--quiet"}));
}

// Runs Ferrovane.exe COMMAND as the command line says, with its words in the log; false (after
// an error message with its words) when it could not be run or failed.
bool runAndTell(MSIHANDLE install, const std::string& program, const std::wstring& commandLine,
                const std::string& command) {
    std::string what = "Ferrovane.exe " + command;
    tell(install, INSTALLMESSAGE_INFO, "Running " + what + ".");
    Ran ran = run(install, commandLine, widen(program));
    if (!ran.error.empty()) {
        tell(install, INSTALLMESSAGE_ERROR,
             "Couldn't start " + program + " (" + ran.error + "). Run the package again to put it back.");
        return false;
    }
    if (ran.exitCode != 0) {
        std::string words = ferrovane::trimSpace(ran.output);
        tell(install, INSTALLMESSAGE_ERROR,
             ferrovane::format("%s failed with exit code %lu: %s", what.c_str(), ran.exitCode,
                               words.empty() ? "it said nothing." : words.c_str()));
        return false;
    }
    tell(install, INSTALLMESSAGE_INFO, what + " ended with exit code 0.");
    return true;
}

}  // namespace

// Immediate: the command lines of the deferred actions, each set as the property named after
// its action (the installer hands it to that action as CustomActionData).
extern "C" __declspec(dllexport) UINT __stdcall PrepareFerrovane(MSIHANDLE install) {
    std::wstring folder = property(install, L"ProgramFolder");
    if (folder.empty()) {
        tell(install, INSTALLMESSAGE_ERROR, "Ferrovane's package is damaged: it names no program folder. Get the "
                                            "package again.");
        return ERROR_INSTALL_FAILURE;
    }
    std::string program = narrow(ferrovane::platform::joinPath(folder, L"Ferrovane.exe"));

    std::vector<std::string> installLine = {program};
    for (auto& arg : installArguments(install)) installLine.push_back(std::move(arg));
    MsiSetPropertyW(install, L"RunInstall", widen(ferrovane::platform::windowsCommandLine(installLine)).c_str());
    MsiSetPropertyW(install, L"RunUninstall", uninstallLine(program).c_str());
    return ERROR_SUCCESS;
}

// Deferred: runs the command line in CustomActionData and fails when the program does, with its
// words. A first install that failed after it made the service takes away what it set up with
// the program's uninstall (the installer's rollback then removes the file); a service that was
// there before (an update, or Ferrovane installed without the package) stays as it is.
extern "C" __declspec(dllexport) UINT __stdcall RunFerrovane(MSIHANDLE install) {
    std::wstring commandLine = property(install, L"CustomActionData");
    int count = 0;
    wchar_t** args = CommandLineToArgvW(commandLine.c_str(), &count);
    if (args == nullptr || count < 2) {
        if (args != nullptr) LocalFree(args);
        tell(install, INSTALLMESSAGE_ERROR, "Ferrovane's package is damaged: it gave its step no command to run. "
                                            "Get the package again.");
        return ERROR_INSTALL_FAILURE;
    }
    std::string program = narrow(args[0]);
    std::string command = narrow(args[1]);
    LocalFree(args);

    bool firstInstall = command == "install" && !serviceExists();
    if (!runAndTell(install, program, commandLine, command)) {
        if (firstInstall && serviceExists()) {
            runAndTell(install, program, uninstallLine(program), "uninstall");
        }
        return ERROR_INSTALL_FAILURE;
    }
    return ERROR_SUCCESS;
}
