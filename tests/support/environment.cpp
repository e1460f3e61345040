#include "support/environment.h"

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdlib>
#include <ctime>

namespace ferrovane::testing {

#ifdef _WIN32
bool underWine() {
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// _putenv_s sets the variable in the C runtime and in the process; an empty value removes it
// from both, as Windows keeps no empty variables.
void setEnv(const std::string& name, const std::string& value) { _putenv_s(name.c_str(), value.c_str()); }
void unsetEnv(const std::string& name) { _putenv_s(name.c_str(), ""); }
#else
bool underWine() { return false; }

void setEnv(const std::string& name, const std::string& value) { setenv(name.c_str(), value.c_str(), 1); }
void unsetEnv(const std::string& name) { unsetenv(name.c_str()); }
#endif

// A name of three letters, then the offset west of UTC: "LOC-3" is three hours east. glibc
// reads it as POSIX says; Windows' C runtime takes exactly three letters of name and knows
// neither the quoted "<+03>" names nor daylight-saving rules.
LocalZone::LocalZone(int hoursEast) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setEnv("TZ", "LOC" + std::to_string(-hoursEast));
    tzset();
}

LocalZone::~LocalZone() {
    if (saved_) setEnv("TZ", *saved_);
    else unsetEnv("TZ");
    tzset();
}

}  // namespace ferrovane::testing
