/*
 * Reads the system-folder variables from the system itself and writes them into this process's
 * environment. SystemVariables builds the list from known folders, the 64-bit registry view and
 * the Windows folder. ResetSystemVariables then compares each entry with the current environment
 * and sets or removes the ones that differ. An empty value stands for a folder the system lacks
 * and means the variable is removed.
 */
#include "nqsysvars.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "nqhandle.h"
#include "nqsecurity.h"

namespace nq {
namespace {

std::wstring KnownFolder(REFKNOWNFOLDERID id) {
    PWSTR path = nullptr;
    // KF_FLAG_DONT_VERIFY returns the path without checking that the folder exists. The hold frees
    // the buffer whatever the result.
    const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
    const nq::unique_cotaskmem hold(path);
    return SUCCEEDED(hr) && path ? std::wstring(path) : std::wstring();
}

// A value of HKLM\SOFTWARE\Microsoft\Windows\CurrentVersion in the 64-bit
// view (the 64-bit folders, which a 32-bit program's known folders do not
// give).
std::wstring CurrentVersionValue(const wchar_t* name) {
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows\\CurrentVersion", 0,
                        KEY_QUERY_VALUE | KEY_WOW64_64KEY, key.put()) != ERROR_SUCCESS)
        return L"";
    wchar_t buf[MAX_PATH] = {};
    // One character is held back so the zeroed buffer stays terminated even when the stored string
    // is not.
    DWORD size = sizeof buf - sizeof(wchar_t);
    DWORD type = 0;
    // Only REG_SZ is accepted, so a REG_EXPAND_SZ value yields "".
    if (::RegQueryValueExW(key.get(), name, nullptr, &type, reinterpret_cast<BYTE*>(buf), &size) != ERROR_SUCCESS ||
        type != REG_SZ)
        return L"";
    return buf;
}

bool SystemIs64Bit() {
    BOOL wow64 = FALSE;
    // True only when the call succeeds and the process runs under WOW64.
    return ::IsWow64Process(::GetCurrentProcess(), &wow64) && wow64;
}

}  // namespace

std::vector<SystemVariable> SystemVariables() {
    const std::wstring windows = WindowsFolder();
    const bool is64 = SystemIs64Bit();
    const std::vector<SystemVariable> all = {
        {L"ProgramFiles", KnownFolder(FOLDERID_ProgramFiles)},
        {L"ProgramFiles(x86)", is64 ? KnownFolder(FOLDERID_ProgramFilesX86) : std::wstring()},
        {L"ProgramW6432", is64 ? CurrentVersionValue(L"ProgramFilesDir") : std::wstring()},
        {L"CommonProgramFiles", KnownFolder(FOLDERID_ProgramFilesCommon)},
        {L"CommonProgramFiles(x86)", is64 ? KnownFolder(FOLDERID_ProgramFilesCommonX86) : std::wstring()},
        {L"CommonProgramW6432", is64 ? CurrentVersionValue(L"CommonFilesDir") : std::wstring()},
        {L"SystemRoot", windows},
        {L"windir", windows},
        {L"SystemDrive", windows.size() >= 2 && windows[1] == L':' ? windows.substr(0, 2) : std::wstring()},
        {L"ProgramData", KnownFolder(FOLDERID_ProgramData)},
        {L"ALLUSERSPROFILE", KnownFolder(FOLDERID_ProgramData)},
        {L"PUBLIC", KnownFolder(FOLDERID_Public)},
    };
    std::vector<SystemVariable> found;
    for (const SystemVariable& v : all) {
        const bool only64 = v.name.find(L"(x86)") != std::wstring::npos || v.name.find(L"W6432") != std::wstring::npos;
        // An empty value is kept only for a 64-bit-only name on a system that is not 64-bit, so
        // that it gets removed. For example, ProgramW6432 on a 32-bit system stays with "". Any
        // other folder that could not be read is dropped.
        if (!v.value.empty() || (only64 && !is64)) found.push_back(v);
    }
    return found;
}

std::vector<std::wstring> ResetSystemVariables() {
    std::vector<std::wstring> changed;
    for (const SystemVariable& v : SystemVariables()) {
        wchar_t current[MAX_PATH + 1] = {};
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(v.name.c_str(), current, MAX_PATH + 1);
        // The error was cleared first, so an n of 0 without ERROR_ENVVAR_NOT_FOUND means the
        // variable exists with an empty value.
        const bool present = n > 0 || ::GetLastError() != ERROR_ENVVAR_NOT_FOUND;
        // A current value longer than MAX_PATH makes n its needed size, which is above MAX_PATH,
        // so it counts as different.
        const bool same =
            v.value.empty() ? !present
                            : n > 0 && n <= MAX_PATH &&
                                  ::CompareStringOrdinal(current, -1, v.value.c_str(), -1, TRUE) == CSTR_EQUAL;
        if (same) continue;
        ::SetEnvironmentVariableW(v.name.c_str(), v.value.empty() ? nullptr : v.value.c_str());
        changed.push_back(v.name);
    }
    return changed;
}

}  // namespace nq
