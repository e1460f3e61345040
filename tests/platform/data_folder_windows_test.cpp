// The data folder on Windows: where it is, who may use it, and its lock.
#include "platform/windows/win32.h"

#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include "platform/install.h"
#include "platform/platform.h"
#include "platform/windows/access.h"
#include "scratch_folder.h"
#include "support/environment.h"

namespace ferrovane::platform {
namespace {

namespace fs = std::filesystem;

const std::string systemSid = "S-1-5-18";
const std::string administratorsSid = "S-1-5-32-544";
// NT SERVICE\Ferrovane: S-1-5-80 and the SHA-1 of "FERROVANE" in UTF-16LE.
const std::string serviceSid = "S-1-5-80-3264678223-1722855204-419233289-4183185546-2349632990";

// Sets an environment variable for one test and puts the old value back afterwards.
class Environment {
public:
    explicit Environment(const wchar_t* name) : name_(name) {
        DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
        if (size > 0) {
            std::wstring value(size, L'\0');
            value.resize(GetEnvironmentVariableW(name, value.data(), size));
            old_ = value;
        }
    }
    ~Environment() { SetEnvironmentVariableW(name_, old_ ? old_->c_str() : nullptr); }
    void set(const wchar_t* value) { SetEnvironmentVariableW(name_, value); }  // null: unset

private:
    const wchar_t* name_;
    std::optional<std::wstring> old_;
};

// Windows' own answer (the known-folder API), not the variable: under Wine a service's
// environment names C:\users\Public, and install and the service used two folders.
TEST(WindowsDataFolder, TakesWindowsOwnProgramDataBeforeTheVariable) {
    const wchar_t* variables[] = {nullptr, L"", L"C:\\users\\Public", L"D:\\Data\\"};
    Environment programData(L"ProgramData");
    for (const wchar_t* value : variables) {
        SCOPED_TRACE(value == nullptr ? "(unset)" : narrow(value));
        programData.set(value);
        EXPECT_EQ(dataDir(), "C:\\ProgramData\\Ferrovane");
    }
}

TEST(WindowsDataFolder, ProgramFolderFollowsProgramFiles) {
    Environment programFiles(L"ProgramFiles");
    programFiles.set(nullptr);
    EXPECT_EQ(installDir(), "C:\\Program Files\\Ferrovane");
    EXPECT_EQ(installedExecutable(), "C:\\Program Files\\Ferrovane\\Ferrovane.exe");
    programFiles.set(L"E:\\Apps");
    EXPECT_EQ(installedExecutable(), "E:\\Apps\\Ferrovane\\Ferrovane.exe");
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "?";
    std::string out;
    for (const wchar_t* c = text; *c != L'\0'; c++) out += static_cast<char>(*c);  // digits and dashes only
    LocalFree(text);
    return out;
}

struct AccessList {
    bool isProtected = false;
    std::set<std::string> sids;
    bool allFullControl = true;
    bool allPassedOn = true;   // to the files and folders inside
    bool noneInherited = true;  // from the folder above
    bool allInherited = true;
    int entries = 0;
};

void addEntries(const ACL* dacl, AccessList& out) {
    for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; i++) {
        ACCESS_ALLOWED_ACE* ace = nullptr;
        if (!GetAce(const_cast<ACL*>(dacl), i, reinterpret_cast<void**>(&ace))) continue;
        out.entries++;
        EXPECT_EQ(ace->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
        out.sids.insert(sidText(&ace->SidStart));
        out.allFullControl &= (ace->Mask & FILE_ALL_ACCESS) == FILE_ALL_ACCESS;
        out.allPassedOn &= (ace->Header.AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)) ==
                           (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE);
        out.noneInherited &= (ace->Header.AceFlags & INHERITED_ACE) == 0;
        out.allInherited &= (ace->Header.AceFlags & INHERITED_ACE) != 0;
    }
}

AccessList readAccessList(const fs::path& path) {
    AccessList out;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD err = GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                      nullptr, &descriptor);
    EXPECT_EQ(err, static_cast<DWORD>(ERROR_SUCCESS)) << path;
    if (err != ERROR_SUCCESS) return out;
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    GetSecurityDescriptorControl(descriptor, &control, &revision);
    out.isProtected = (control & SE_DACL_PROTECTED) != 0;
    addEntries(dacl, out);
    LocalFree(descriptor);
    return out;
}

const std::set<std::string> members = {systemSid, administratorsSid, serviceSid};

TEST(WindowsDataFolder, ThePrivateAccessListAdmitsOnlySystemAdministratorsAndTheService) {
    auto list = privateAccessList();
    ASSERT_TRUE(list) << list.error().text();
    AccessList acl;
    addEntries(reinterpret_cast<const ACL*>(list->data()), acl);
    EXPECT_EQ(acl.entries, 3);
    EXPECT_EQ(acl.sids, members);
    EXPECT_TRUE(acl.allFullControl);
    EXPECT_TRUE(acl.allPassedOn);
    EXPECT_TRUE(acl.noneInherited);
}

// ProgramData lets every local user read what is made in it; the data folder must not.
TEST(WindowsDataFolder, PrivateFoldersKeepTheAccessListAndNothingInherited) {
    ScratchFolder scratch;
    fs::path data = scratch.path() / "Ferrovane";
    fs::path queue = data / "queue";
    Error err = makePrivateFolders(queue.string());
    ASSERT_FALSE(err) << err.text();
    ASSERT_TRUE(fs::is_directory(queue));
    // Making them again changes nothing and is no error.
    EXPECT_FALSE(makePrivateFolders(queue.string()));
    EXPECT_FALSE(makePrivateFolders(data.string() + "\\"));
    // Wine keeps no access lists on files: it turns them into Unix permission bits and reads
    // back a list made from those.
    if (testing::underWine()) GTEST_SKIP() << "Wine keeps no access lists on files";

    for (const fs::path& folder : {data, queue}) {
        SCOPED_TRACE(folder.string());
        AccessList acl = readAccessList(folder);
        EXPECT_TRUE(acl.isProtected) << "nothing may be inherited from the folder above";
        EXPECT_EQ(acl.entries, 3);
        EXPECT_EQ(acl.sids, members);
        EXPECT_TRUE(acl.allFullControl);
        EXPECT_TRUE(acl.allPassedOn);
        EXPECT_TRUE(acl.noneInherited);
    }
    // A file made inside takes the same three entries.
    fs::path config = data / "config.json";
    std::ofstream(config) << "{}";
    AccessList file = readAccessList(config);
    EXPECT_EQ(file.sids, members);
    EXPECT_TRUE(file.allInherited);
}

TEST(WindowsDataFolder, ServiceAccountSidIsDerivedAsWindowsDoes) {
    // The installer's account, whose SID every Windows has published.
    auto installer = serviceAccountSid(L"TrustedInstaller");
    ASSERT_TRUE(installer) << installer.error().text();
    EXPECT_EQ(sidText(installer->data()), "S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464");
    auto ours = serviceAccountSid(L"Ferrovane");
    ASSERT_TRUE(ours) << ours.error().text();
    EXPECT_EQ(sidText(ours->data()), serviceSid);
}

TEST(WindowsDataFolder, ABadFolderNameIsAClearError) {
    ScratchFolder scratch;
    std::ofstream(scratch.path() / "file") << "not a folder";
    Error err = makePrivateFolders((scratch.path() / "file" / "queue").string());
    ASSERT_TRUE(err);
    EXPECT_NE(err.text().find("couldn't create the folder "), std::string::npos) << err.text();
}

// A console uses a data folder that is not there yet or that it made, and refuses a link in its
// place (any local user may make one in ProgramData), saying what to do; nothing is changed.
// The service makes a missing one first, so that nobody can make it between the check and its
// first use.
TEST(WindowsDataFolder, AMissingFolderIsFineAndALinkIsRefused) {
    ScratchFolder scratch;
    const fs::path missing = scratch.path() / "Ferrovane";
    EXPECT_FALSE(checkDataFolder(missing.string(), DataFolderUser::console));
    EXPECT_FALSE(fs::exists(missing));
    ASSERT_FALSE(makePrivateFolders(missing.string()));
    EXPECT_FALSE(checkDataFolder(missing.string(), DataFolderUser::console));
    const fs::path forTheService = scratch.path() / "Service";
    EXPECT_FALSE(checkDataFolder(forTheService.string(), DataFolderUser::service));
    EXPECT_TRUE(fs::is_directory(forTheService));

    const fs::path elsewhere = scratch.path() / "elsewhere";
    fs::create_directory(elsewhere);
    const fs::path link = scratch.path() / "Linked";
    if (!CreateSymbolicLinkW(link.c_str(), elsewhere.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE)) {
        GTEST_SKIP() << "this system lets this user make no folder link (error " << GetLastError() << ")";
    }
    DWORD attributes = GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        RemoveDirectoryW(link.c_str());
        GTEST_SKIP() << "the link shows as a plain folder here (Wine makes it a link of the host)";
    }
    Error err = checkDataFolder(link.string(), DataFolderUser::console);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), link.string() + " is a link to another place, so Ferrovane didn't use it and nothing was "
                                          "changed. Delete the link (rd \"" + link.string() +
                              "\") and start Ferrovane again.");
    EXPECT_TRUE(fs::is_empty(elsewhere));
    RemoveDirectoryW(link.c_str());
}

// The owner and access list of a file, as text.
std::string securityOf(const fs::path& path) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              nullptr, nullptr, nullptr, nullptr, &descriptor) != ERROR_SUCCESS) {
        return "?";
    }
    wchar_t* text = nullptr;
    std::string out = "?";
    if (ConvertSecurityDescriptorToStringSecurityDescriptorW(
            descriptor, SDDL_REVISION_1, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION, &text, nullptr)) {
        out = narrow(text);
        LocalFree(text);
    }
    LocalFree(descriptor);
    return out;
}

// A hard link in the data folder is another name of a file elsewhere (a system file, say):
// taking the folder over removes that name and leaves the file as it was, while what is
// Ferrovane's own stays.
TEST(WindowsDataFolder, TakingTheFolderOverRemovesHardLinksAndLeavesTheirFiles) {
    ScratchFolder scratch;
    const fs::path data = scratch.path() / "Ferrovane";
    fs::create_directories(data / "queue");
    std::ofstream(data / "config.json") << "{}";
    const fs::path elsewhere = scratch.path() / "system.dll";
    std::ofstream(elsewhere) << "not Ferrovane's";
    const std::string before = securityOf(elsewhere);
    for (const fs::path& link : {data / "planted.json", data / "queue" / "planted.eml"}) {
        ASSERT_TRUE(CreateHardLinkW(link.c_str(), elsewhere.c_str(), nullptr)) << GetLastError();
    }

    Error err = claimDataFolder(data.string());
    ASSERT_FALSE(err) << err.text();
    EXPECT_FALSE(fs::exists(data / "planted.json"));
    EXPECT_FALSE(fs::exists(data / "queue" / "planted.eml"));
    EXPECT_TRUE(fs::exists(data / "config.json"));
    EXPECT_TRUE(fs::is_directory(data / "queue"));
    std::ifstream file(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "not Ferrovane's");
    EXPECT_EQ(securityOf(elsewhere), before);
}

// One Ferrovane per data folder: another process opening the lock file as we do is refused
// the lock, and cannot delete the file to make a fresh one.
TEST(WindowsDataFolder, TheLockKeepsOthersOut) {
    ScratchFolder scratch;  // the held lock file stays behind in it: it goes with the process
    std::string dir = scratch.path().string();
    auto first = lockDataFolder(dir);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_TRUE(*first);

    fs::path lockFile = scratch.path() / dataLockName;
    HANDLE other = CreateFileW(lockFile.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                               nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(other, INVALID_HANDLE_VALUE);
    OVERLAPPED whole{};
    EXPECT_FALSE(LockFileEx(other, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &whole));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_LOCK_VIOLATION));
    CloseHandle(other);
    EXPECT_FALSE(DeleteFileW(lockFile.c_str()));

    auto again = lockDataFolder(dir);  // this process already holds it
    ASSERT_TRUE(again);
    EXPECT_TRUE(*again);
}

}  // namespace
}  // namespace ferrovane::platform
