#include "tests/common/linkutil.h"

#include <functional>
#include <string>

#include "tests/common/testutil.h"

namespace testutil {
namespace {

// Wine's own conversions between its Windows paths and the Unix paths below them.
using UnixNameFn = char*(CDECL*)(const wchar_t*);
using DosNameFn = wchar_t*(CDECL*)(const char*);

template <typename Fn>
Fn WineFunction(const char* name) {
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    return kernel ? reinterpret_cast<Fn>(reinterpret_cast<void*>(::GetProcAddress(kernel, name))) : nullptr;
}

bool UnderWine() { return WineFunction<UnixNameFn>("wine_get_unix_file_name") != nullptr; }

// The Unix path of an existing Windows path, or "".
std::string UnixPath(const std::wstring& path) {
    const auto fn = WineFunction<UnixNameFn>("wine_get_unix_file_name");
    if (!fn) return "";
    char* unix = fn(path.c_str());
    if (!unix) return "";
    std::string out = unix;
    ::HeapFree(::GetProcessHeap(), 0, unix);
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    return out;
}

// The Windows path Wine gives a Unix file, or "".
std::wstring DosPath(const char* unixPath) {
    const auto fn = WineFunction<DosNameFn>("wine_get_dos_file_name");
    if (!fn) return L"";
    wchar_t* dos = fn(unixPath);
    if (!dos) return L"";
    std::wstring out = dos;
    ::HeapFree(::GetProcessHeap(), 0, dos);
    return out;
}

std::wstring Quoted(const std::string& arg) { return L"\"" + Utf8ToWide(arg) + L"\""; }

// Starts a Unix program with its arguments (Wine starts Unix programs given to
// CreateProcess) and waits until `done` holds. Wine hands back no process to
// wait for, so the program's effect is what is waited for.
bool RunUnix(const char* program, const std::wstring& arguments, const std::function<bool()>& done,
             std::string* why) {
    const std::wstring exe = DosPath(program);
    if (exe.empty() || !FileExists(exe)) {
        if (why) *why = std::string(program) + " is not reachable from the prefix";
        return false;
    }
    std::wstring line = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(exe.c_str(), &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        if (why) *why = std::string("Wine did not start ") + program + " (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    if (pi.hThread) ::CloseHandle(pi.hThread);
    if (pi.hProcess) ::CloseHandle(pi.hProcess);
    for (DWORD waited = 0; waited < 30000; waited += 20) {
        if (done()) return true;
        ::Sleep(20);
    }
    if (why) *why = std::string(program) + " had no effect within 30 s";
    return false;
}

std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? L"" : path.substr(0, slash);
}

}  // namespace

bool IsLink(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

bool MakeDirectoryLink(const std::wstring& link, const std::wstring& target, std::string* why) {
    if (UnderWine()) {
        const std::wstring parent = ParentOf(link);
        const std::string unixParent = UnixPath(parent), unixTarget = UnixPath(target);
        if (unixParent.empty() || unixTarget.empty()) {
            if (why) *why = "no Unix path for " + WideToUtf8(unixParent.empty() ? parent : target);
            return false;
        }
        const std::string unixLink = unixParent + "/" + WideToUtf8(link.substr(parent.size() + 1));
        if (!RunUnix("/bin/ln", L"-s -- " + Quoted(unixTarget) + L" " + Quoted(unixLink),
                     [&] { return ::GetFileAttributesW(link.c_str()) != INVALID_FILE_ATTRIBUTES; }, why))
            return false;
    } else if (!::CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
        if (why) *why = "CreateSymbolicLinkW failed with error " + std::to_string(::GetLastError());
        return false;
    }
    const DWORD attributes = ::GetFileAttributesW(link.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || !(attributes & FILE_ATTRIBUTE_REPARSE_POINT) ||
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
        if (why) *why = "the link was made but the system does not show it as a directory reparse point";
        RemoveLink(link);
        return false;
    }
    return true;
}

bool RemoveLink(const std::wstring& link) {
    if (!IsLink(link)) return false;
    if (!UnderWine()) return ::RemoveDirectoryW(link.c_str()) || ::DeleteFileW(link.c_str());
    // The link's own Unix name (its parent's path and its name: nothing that
    // resolves the link), removed by rm without -r, which removes a symbolic
    // link itself and refuses a real folder.
    const std::wstring parent = ParentOf(link);
    const std::string unixParent = UnixPath(parent);
    if (unixParent.empty()) return false;
    const std::string unixLink = unixParent + "/" + WideToUtf8(link.substr(parent.size() + 1));
    return RunUnix("/bin/rm", L"-f -- " + Quoted(unixLink), [&] { return !IsLink(link); }, nullptr);
}

}  // namespace testutil
