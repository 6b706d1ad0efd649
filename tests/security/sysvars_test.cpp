// The system's folder variables, which an elevated run takes from the system
// rather than from the environment the user's session gave it.
#include "nqpublic/nqbase/nqsysvars.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/testutil.h"

namespace {

std::wstring Env(const wchar_t* name) {
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = ::GetEnvironmentVariableW(name, buf, MAX_PATH + 1);
    return n > 0 && n <= MAX_PATH ? std::wstring(buf, n) : std::wstring();
}

std::wstring Expand(const wchar_t* text) {
    wchar_t buf[MAX_PATH] = {};
    const DWORD n = ::ExpandEnvironmentStringsW(text, buf, MAX_PATH);
    return n > 0 && n <= MAX_PATH ? std::wstring(buf) : std::wstring();
}

std::wstring Known(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    std::wstring out;
    if (SUCCEEDED(::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path))) out = path;
    ::CoTaskMemFree(path);
    return out;
}

// Each variable redefined in this process (as a user's HKCU\Environment
// redefines it for what the user starts), then put back from the system.
TEST(SystemVariables, RedefinedFoldersArePutBackFromTheSystem) {
    wchar_t windows[MAX_PATH] = {};
    ASSERT_GT(::GetSystemWindowsDirectoryW(windows, MAX_PATH), 0u);
    BOOL wow64 = FALSE;
    ::IsWow64Process(::GetCurrentProcess(), &wow64);
    struct Row {
        const wchar_t* name;
        std::wstring system;
    };
    const std::vector<Row> rows = {
        {L"ProgramFiles", Known(FOLDERID_ProgramFiles)},
        {L"ProgramFiles(x86)", wow64 ? Known(FOLDERID_ProgramFilesX86) : L""},
        {L"CommonProgramFiles", Known(FOLDERID_ProgramFilesCommon)},
        {L"SystemRoot", windows},
        {L"windir", windows},
        {L"ProgramData", Known(FOLDERID_ProgramData)},
        {L"ALLUSERSPROFILE", Known(FOLDERID_ProgramData)},
    };
    const std::wstring mine = L"C:\\users\\someone\\mine";
    for (const Row& row : rows) ::SetEnvironmentVariableW(row.name, mine.c_str());
    const std::vector<std::wstring> changed = nq::ResetSystemVariables();
    for (const Row& row : rows) {
        SCOPED_TRACE(testutil::WideToUtf8(row.name));
        ASSERT_FALSE(row.system.empty() && std::wstring(row.name) != L"ProgramFiles(x86)");
        EXPECT_EQ(Env(row.name), row.system);
        EXPECT_NE(std::find(changed.begin(), changed.end(), row.name), changed.end()) << "reported as changed";
    }
    EXPECT_EQ(Expand(L"%ProgramFiles%\\Contoso"), Known(FOLDERID_ProgramFiles) + L"\\Contoso");
    // Run again: nothing left to change.
    EXPECT_TRUE(nq::ResetSystemVariables().empty());
}

}  // namespace
