// What a program that may run elevated needs so that nobody else's code runs
// with its rights: the DLL search path restricted to the system folder,
// system DLLs and programs named by their full path, private folders, and a
// test of whether a file or folder can be changed by anyone but the
// administrators.
//
// Header only (kernel32 and advapi32, both on Windows' known-DLL list), so
// that the installer, the uninstaller host and the product's own programs use
// the same code. Every function leaves the caller's objects unchanged on
// failure.
#pragma once

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <string>

#include "nqhandle.h"

namespace nq {

#ifndef LOAD_LIBRARY_SEARCH_SYSTEM32
#define LOAD_LIBRARY_SEARCH_SYSTEM32 0x00000800
#endif
#ifndef LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR
#define LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR 0x00000100
#endif
#ifndef BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE
#define BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE 0x00000001
#define BASE_SEARCH_PATH_PERMANENT 0x00008000
#endif

// The first act of every program that may run elevated: DLLs loaded later by
// name come from the system folder only, never from the program's own folder
// (a download folder) or the current directory. On a system without the
// call (Windows 7 without its loader update) the current directory at least
// leaves the search. True when the search path is the system folder alone.
inline bool RestrictDllSearch() {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    using SetDirs = BOOL(WINAPI*)(DWORD);
    using SetMode = BOOL(WINAPI*)(DWORD);
    ::SetDllDirectoryW(L"");
    if (auto mode = reinterpret_cast<SetMode>(::GetProcAddress(kernel, "SetSearchPathMode")))
        mode(BASE_SEARCH_PATH_ENABLE_SAFE_SEARCHMODE | BASE_SEARCH_PATH_PERMANENT);
    auto set = reinterpret_cast<SetDirs>(::GetProcAddress(kernel, "SetDefaultDllDirectories"));
    return set && set(LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// The system folder (System32, or SysWOW64 as a 32-bit program sees it),
// without a trailing separator; "" when it cannot be read.
inline std::wstring SystemFolder() {
    wchar_t buf[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(buf, MAX_PATH);
    return (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(buf, n);
}

// The Windows folder, without a trailing separator.
inline std::wstring WindowsFolder() {
    wchar_t buf[MAX_PATH] = {};
    const UINT n = ::GetSystemWindowsDirectoryW(buf, MAX_PATH);
    return (n == 0 || n >= MAX_PATH) ? std::wstring() : std::wstring(buf, n);
}

// Full path of a system program or DLL: "regsvr32.exe" -> "C:\Windows\System32\regsvr32.exe".
inline std::wstring SystemPath(const wchar_t* name) {
    const std::wstring folder = SystemFolder();
    return folder.empty() ? std::wstring() : folder + L"\\" + name;
}

// Loads a system DLL by its full path in the system folder.
inline HMODULE LoadSystemLibrary(const wchar_t* name) {
    const std::wstring path = SystemPath(name);
    if (path.empty()) return nullptr;
    HMODULE module = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    // Systems that do not know the flag refuse it: the full path alone then.
    if (!module && ::GetLastError() == ERROR_INVALID_PARAMETER) module = ::LoadLibraryW(path.c_str());
    return module;
}

// True when `name` is a bare file name: no folder, no drive.
inline bool IsBareName(const std::wstring& name) {
    return !name.empty() && name.find_first_of(L"\\/:") == std::wstring::npos;
}

// True for a full path: "C:\..." or "\\server\share\...".
inline bool IsFullPath(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) return true;
    return path.size() >= 3 && (path[0] == L'\\' || path[0] == L'/') && (path[1] == L'\\' || path[1] == L'/');
}

// Loads a DLL a script or a caller names: a bare name from the system folder,
// a full path as given with its own dependencies searched beside it and in
// the system folder. A relative path is refused (ERROR_BAD_PATHNAME): it would
// be read against whatever the current directory is.
inline HMODULE LoadLibraryChecked(const std::wstring& name) {
    if (name.empty()) {
        ::SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    if (IsBareName(name)) return LoadSystemLibrary(name.c_str());
    if (!IsFullPath(name)) {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return nullptr;
    }
    HMODULE module =
        ::LoadLibraryExW(name.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
    if (!module && ::GetLastError() == ERROR_INVALID_PARAMETER)
        module = ::LoadLibraryExW(name.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    return module;
}

// True when the process runs with an administrator's full token (elevated),
// or as SYSTEM.
inline bool ProcessIsElevated() {
    nq::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    TOKEN_ELEVATION elevation = {};
    DWORD size = 0;
    if (::GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size) &&
        elevation.TokenIsElevated)
        return true;
    BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
    if (!::GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size)) return false;
    return ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinLocalSystemSid) != FALSE;
}

// The running user's SID as text ("S-1-5-21-..."); "" when it cannot be read.
inline std::wstring CurrentUserSid() {
    nq::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return L"";
    BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size)) return L"";
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text)) return L"";
    const nq::unique_hlocal hold(text);
    return text;
}

// The access list of private objects, as SDDL: full access for SYSTEM and
// the administrators, inherited by what is created inside when `inherit`,
// protected from what the parent hands down. The running user (`userSid`)
// gets an entry only when the process is not `elevated`: an elevated run
// does not trust the user who started it (a program of that user, not
// elevated, must not change what the elevated run relies on).
inline std::wstring PrivateSddl(bool inherit, bool elevated, const std::wstring& userSid) {
    const std::wstring flags = inherit ? L"OICI" : L"";
    std::wstring sddl = L"D:P(A;" + flags + L";GA;;;SY)(A;" + flags + L";GA;;;BA)";
    if (!elevated && !userSid.empty()) sddl += L"(A;" + flags + L";GA;;;" + userSid + L")";
    return sddl;
}

// A security descriptor made from PrivateSddl for this process: SYSTEM and
// the administrators, and the running user when the process is not
// elevated. Kept alive as long as the SECURITY_ATTRIBUTES made from it are
// used.
class PrivateSecurity {
public:
    explicit PrivateSecurity(bool inherit = true) {
        const std::wstring sddl = PrivateSddl(inherit, ProcessIsElevated(), CurrentUserSid());
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
            sd_.reset(sd);
        attributes_.nLength = sizeof attributes_;
        attributes_.lpSecurityDescriptor = sd_.get();
        attributes_.bInheritHandle = FALSE;
    }
    bool valid() const { return sd_.valid(); }
    SECURITY_ATTRIBUTES* attributes() { return valid() ? &attributes_ : nullptr; }
    PSECURITY_DESCRIPTOR descriptor() const { return sd_.get(); }

private:
    nq::unique_hlocal sd_;
    SECURITY_ATTRIBUTES attributes_ = {};
};

// A random 64-bit number from the system's generator (advapi32's
// RtlGenRandom, exported as SystemFunction036); false when it cannot be had.
inline bool RandomBits(unsigned long long* out) {
    using GenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    HMODULE advapi = ::GetModuleHandleW(L"advapi32.dll");
    if (!advapi) return false;
    auto gen = reinterpret_cast<GenRandom>(::GetProcAddress(advapi, "SystemFunction036"));
    return gen && gen(out, sizeof *out);
}

// Creates a new folder `<parent>\<prefix><random>` that only SYSTEM, the
// administrators and (when not elevated) the running user may open. It must
// not exist yet: a folder of that name made by someone else is never used
// (another name is tried). Returns the folder's path, "" on failure.
inline std::wstring CreatePrivateFolder(const std::wstring& parent, const std::wstring& prefix) {
    PrivateSecurity security;
    if (!security.valid() || parent.empty()) return L"";
    std::wstring base = parent;
    if (base.back() != L'\\') base += L'\\';
    for (int attempt = 0; attempt < 8; ++attempt) {
        unsigned long long bits = 0;
        if (!RandomBits(&bits)) return L"";
        wchar_t suffix[24];
        ::wsprintfW(suffix, L"%08lX%08lX", static_cast<unsigned long>(bits >> 32), static_cast<unsigned long>(bits));
        const std::wstring path = base + prefix + suffix;
        if (::CreateDirectoryW(path.c_str(), security.attributes())) return path;
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return L"";
    }
    return L"";
}

// The temporary folder for the running account: the system's (the Windows
// folder's Temp) when running as SYSTEM, whose own temporary folder any user
// may add to, the user's otherwise. No trailing separator.
inline std::wstring AccountTempFolder() {
    nq::unique_handle token;
    bool system = false;
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_USER)] = {};
        DWORD size = 0;
        system = ::GetTokenInformation(token.get(), TokenUser, buf, sizeof buf, &size) &&
                 ::IsWellKnownSid(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, WinLocalSystemSid);
    }
    if (system) {
        const std::wstring windows = WindowsFolder();
        if (!windows.empty()) return windows + L"\\Temp";
    }
    wchar_t temp[MAX_PATH + 1] = {};
    DWORD n = ::GetTempPathW(MAX_PATH, temp);
    if (n == 0 || n > MAX_PATH) return L"";
    std::wstring path(temp, n);
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    return path;
}

namespace detail {
// SIDs trusted with write access to code: SYSTEM, the administrators, the
// installer service account and the creator-owner placeholder (which stands
// for whoever made the object, checked through the owner).
inline bool IsTrustedSid(PSID sid) {
    if (::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid) ||
        ::IsWellKnownSid(sid, WinCreatorOwnerSid))
        return true;
    wchar_t* text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return false;
    const nq::unique_hlocal hold(text);
    // NT SERVICE\TrustedInstaller
    return lstrcmpiW(text, L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464") == 0;
}
}  // namespace detail

// True when the kernel object behind `handle` is owned by SYSTEM, the
// administrators, or the owner this process gives what it makes (its token's
// default owner: the administrators when elevated, the user otherwise): an
// object of that name made first by a standard user is not to be trusted.
inline bool TrustedOwner(HANDLE handle) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetSecurityInfo(handle, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &sd) != ERROR_SUCCESS)
        return false;
    const nq::unique_hlocal hold(sd);
    if (!owner) return false;
    if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid)) return true;
    nq::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
    BYTE buf[SECURITY_MAX_SID_SIZE + sizeof(TOKEN_OWNER)] = {};
    DWORD size = 0;
    if (!::GetTokenInformation(token.get(), TokenOwner, buf, sizeof buf, &size)) return false;
    return ::EqualSid(owner, reinterpret_cast<TOKEN_OWNER*>(buf)->Owner) != FALSE;
}

// Rights that change what a file or folder holds, or who may change it.
constexpr DWORD kChangeRights = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                                FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// True when nobody but SYSTEM, the administrators and the installer service
// may change the file or folder at `path`: its owner is one of them and no
// entry of its access list that applies to it gives anyone else a right to
// write, append, delete, or change its access list or owner. A missing access
// list (everyone may do anything) or one that cannot be read counts as
// writable.
inline bool OnlyAdministratorsMayChange(const std::wstring& path) {
    PSID owner = nullptr;
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                &owner, nullptr, &dacl, nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const nq::unique_hlocal hold(sd);
    if (!dacl || !owner) return false;
    if (!detail::IsTrustedSid(owner) || ::IsWellKnownSid(owner, WinCreatorOwnerSid)) return false;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) return false;
        if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // applies to children only
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        if ((ace->Mask & kChangeRights) == 0) continue;
        if (!detail::IsTrustedSid(&ace->SidStart)) return false;
    }
    return true;
}

}  // namespace nq
