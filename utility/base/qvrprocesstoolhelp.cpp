/*
 * Wraps Win32 process and file-system calls. A Toolhelp process snapshot taken at construction is
 * walked by ForEachProcess for name lookups, and the static helpers stand alone. KillProcess asks
 * a process's windows to close before it terminates the process. DevicePathToDosPath builds its
 * device-to-drive map on first use and keeps it for the object's life. StartAsUser and
 * OpenUrlAsUser run a program directly when not elevated and otherwise go through
 * LaunchWithShellToken, which borrows the shell process's token.
 */
#include "utility/base/qvrprocesstoolhelp.h"

#include <tlhelp32.h>
#include <shellapi.h>

#include <vector>

#include "nqpublic/nqbase/com/nqcomdemand.h"
#include "nqpublic/nqbase/log/nqbaselog.h"
#include "nqpublic/nqbase/nqsecurity.h"

namespace {

// Each wait bounds one phase of KillProcess, so a process that ignores both the close request and
// termination costs at most 6 s.
constexpr DWORD kCloseWaitMs = 3000;
constexpr DWORD kTerminateWaitMs = 3000;

using CreateProcessWithTokenWFn = BOOL(WINAPI*)(HANDLE, DWORD, LPCWSTR, LPWSTR, DWORD, LPVOID, LPCWSTR,
                                                LPSTARTUPINFOW, LPPROCESS_INFORMATION);

// EnumWindows callback: `lp` carries the target process id, and each top-level window of that
// process gets a close system command and WM_CLOSE, posted so that no window can block the caller;
// returning TRUE keeps the enumeration going.
BOOL CALLBACK CloseWindowsOfProcess(HWND hwnd, LPARAM lp) {
    DWORD owner = 0;
    ::GetWindowThreadProcessId(hwnd, &owner);
    if (owner == static_cast<DWORD>(lp)) {
        ::PostMessageW(hwnd, WM_SYSCOMMAND, SC_CLOSE, 0);
        ::PostMessageW(hwnd, WM_CLOSE, 0, 0);
    }
    return TRUE;
}

// Walks the snapshot from its first entry; `visit` returns false to stop.
template <typename Visit>
void ForEachProcess(HANDLE snapshot, Visit visit) {
    // A failed snapshot behaves as an empty process list, so lookups find nothing instead of
    // failing.
    if (snapshot == INVALID_HANDLE_VALUE || snapshot == nullptr) return;
    PROCESSENTRY32W entry = {};
    // Process32FirstW requires dwSize to hold the structure's size before the first call.
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snapshot, &entry); more; more = ::Process32NextW(snapshot, &entry)) {
        if (entry.th32ProcessID == 0) continue;
        if (!visit(entry)) return;
    }
}

}  // namespace

static_assert(sizeof(PROCESSENTRY32W) == 556, "PROCESSENTRY32W layout");

CProcessToolHelp::CProcessToolHelp() : snapshot_(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0)) {
    if (!snapshot_) TRACE_FAILURE("CreateToolhelp32Snapshot failed");
}

DWORD CProcessToolHelp::FindProcessIdByName(const wchar_t* name) const {
    DWORD found = kNoProcess;
    ForEachProcess(snapshot_.get(), [&](const PROCESSENTRY32W& e) {
        // A null name is compared as the empty string; returning true moves to the next entry, and
        // the first match records its id and returns false to end the walk.
        if (::lstrcmpiW(e.szExeFile, name ? name : L"") != 0) return true;
        found = e.th32ProcessID;
        return false;
    });
    return found;
}

std::vector<DWORD> CProcessToolHelp::FindProcessIdsByName(const wchar_t* name) const {
    std::vector<DWORD> ids;
    ForEachProcess(snapshot_.get(), [&](const PROCESSENTRY32W& e) {
        // Here the visitor always returns true, so every entry is visited and all processes with
        // that executable name are collected.
        if (::lstrcmpiW(e.szExeFile, name ? name : L"") == 0) ids.push_back(e.th32ProcessID);
        return true;
    });
    return ids;
}

bool CProcessToolHelp::BuildDeviceMap() {
    // Called without a buffer, GetLogicalDriveStringsW returns the length the list needs, final
    // zero included; with drives C: and D: that is 9 characters ("C:\" 0 "D:\" 0 0).
    const DWORD units = ::GetLogicalDriveStringsW(0, nullptr);
    std::vector<wchar_t> roots;
    bool ok = units != 0;
    if (ok) {
        roots.assign(units + 1, L'\0');
        const DWORD got = ::GetLogicalDriveStringsW(units, roots.data());
        // A result larger than the buffer means the list changed between the two calls and would
        // be cut short, so it counts as failure.
        ok = got != 0 && got <= units;
    }
    if (!ok) {
        TRACE_FAILURE("GetLogicalDriveStrings failed");
        return false;
    }
    // Each root is "X:\" and a terminating zero; the list ends with an empty root.
    for (const wchar_t* root = roots.data(); *root; root += wcslen(root) + 1) {
        // Only the two-character "X:" form goes to QueryDosDeviceW; drives it cannot resolve are
        // left out of the map.
        if (wcslen(root) < 2) continue;
        const std::wstring drive(root, 2);
        wchar_t device[MAX_PATH] = {};
        if (::QueryDosDeviceW(drive.c_str(), device, MAX_PATH)) deviceMap_[device] = drive;
    }
    return true;
}

int CProcessToolHelp::DevicePathToDosPath(std::wstring& path) {
    // The map is built on first use; if building fails, the map stays empty and the next call
    // tries again.
    if (deviceMap_.empty() && !BuildDeviceMap()) return 0;

    // The device prefix: everything before the third backslash.
    size_t cut = std::wstring::npos;
    size_t from = 0;
    // Trace for "\Device\HarddiskVolume2\a\b.exe": backslashes are found at 0, 7 and 23, so cut is
    // 23 and the prefix is "\Device\HarddiskVolume2"; with fewer than three the loop leaves cut at
    // npos.
    for (int i = 0; i < 3; ++i) {
        cut = path.find(L'\\', from);
        if (cut == std::wstring::npos) break;
        from = cut + 1;
    }
    if (cut == std::wstring::npos || cut == 0) return 1;
    const std::wstring prefix = path.substr(0, cut);

    // Only the leading prefix is the device: text further on that happens to
    // look like a device name belongs to the path and is kept.
    auto it = deviceMap_.find(prefix);
    // An unknown prefix maps to the empty string, so replace removes it and the result starts at
    // the backslash before the rest.
    const std::wstring drive = it == deviceMap_.end() ? std::wstring() : it->second;
    path.replace(0, prefix.size(), drive);
    return 1;
}

bool CProcessToolHelp::KillProcess(DWORD pid) {
    if (pid == 0) return true;

    ::EnumWindows(&CloseWindowsOfProcess, static_cast<LPARAM>(pid));
    // The debug privilege is enabled before OpenProcess so that processes of other accounts can be
    // opened; its result is ignored and it stays enabled afterwards.
    SetPrivilege(L"SeDebugPrivilege", true);

    nq::unique_handle process(::OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid));
    // OpenProcess fails with ERROR_INVALID_PARAMETER when no process has that id, which counts as
    // gone; any other failure, such as access denied, gives false.
    if (!process) return ::GetLastError() == ERROR_INVALID_PARAMETER;

    // The first wait gives the posted close messages time to work; TerminateProcess runs only if
    // the process is still alive after it.
    if (::WaitForSingleObject(process.get(), kCloseWaitMs) != WAIT_OBJECT_0)
        ::TerminateProcess(process.get(), 0);
    return ::WaitForSingleObject(process.get(), kTerminateWaitMs) == WAIT_OBJECT_0;
}

bool CProcessToolHelp::SetPrivilege(const wchar_t* name, bool enable) {
    nq::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES, token.put())) {
        TRACE_FAILURE("OpenProcessToken failed!");
        return false;
    }
    TOKEN_PRIVILEGES tp = {};
    if (!::LookupPrivilegeValueW(nullptr, name ? name : L"", &tp.Privileges[0].Luid)) {
        TRACE_FAILURE("LookupPrivilegeValue failed!");
        return false;
    }
    tp.PrivilegeCount = 1;
    tp.Privileges[0].Attributes = enable ? SE_PRIVILEGE_ENABLED : 0;
    // The disable-all flag is FALSE, so only the one privilege in tp changes and the token's other
    // privileges stay as they are.
    if (!::AdjustTokenPrivileges(token.get(), FALSE, &tp, sizeof tp, nullptr, nullptr)) {
        TRACE_FAILURE("AdjustTokenPrivileges failed!");
        return false;
    }
    return true;
}

std::wstring CProcessToolHelp::ExplorerCommandLine(const wchar_t* program, const wchar_t* parameters) {
    // The shell's program by its full path: an explorer.exe in the current
    // directory or beside the installer never runs.
    std::wstring line = L"\"" + nq::WindowsFolder() + L"\\explorer.exe\" ";
    // A null program or parameters still yield an empty quoted argument, so explorer.exe always
    // receives two arguments.
    line += L'"';
    line += program ? program : L"";
    line += L"\" \"";
    line += parameters ? parameters : L"";
    line += L'"';
    return line;
}

UINT CProcessToolHelp::LaunchViaExplorer(const wchar_t* program, const wchar_t* parameters) {
    const std::wstring line = ExplorerCommandLine(program, parameters);
    // WinExec takes a narrow string, so the line is converted to the thread's ANSI code page; the
    // length -1 makes n include the terminating zero.
    const int n = ::WideCharToMultiByte(CP_THREAD_ACP, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
    if (n <= 0) return 0;
    std::string ansi(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_THREAD_ACP, 0, line.c_str(), -1, &ansi[0], n, nullptr, nullptr);
    return ::WinExec(ansi.c_str(), SW_SHOWNORMAL);
}

int CProcessToolHelp::LaunchWithShellToken(const wchar_t* application, const wchar_t* commandLine,
                                           const wchar_t* currentDirectory) {
    const HWND shell = ::GetShellWindow();
    if (!shell) return kNoShellWindow;
    DWORD shellPid = 0;
    ::GetWindowThreadProcessId(shell, &shellPid);
    if (shellPid == 0) return kNoShellProcessId;

    nq::unique_handle shellProcess(::OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, shellPid));
    if (!shellProcess) return kOpenShellProcessFailed;
    nq::unique_handle shellToken;
    // The shell token only needs TOKEN_DUPLICATE; the rights that the launch uses are requested on
    // the duplicate instead.
    if (!::OpenProcessToken(shellProcess.get(), TOKEN_DUPLICATE, shellToken.put())) return kOpenShellTokenFailed;
    nq::unique_handle primary;
    constexpr DWORD kRights =
        TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT | TOKEN_ADJUST_SESSIONID;
    // The duplicate is made a primary token because a new process can only be started with a
    // primary one.
    if (!::DuplicateTokenEx(shellToken.get(), kRights, nullptr, SecurityImpersonation, TokenPrimary, primary.put()))
        return kDuplicateTokenFailed;

    // CreateProcessWithTokenW is looked up at run time, so a system without it yields
    // kNoCreateProcessWithToken.
    nq::unique_hmodule advapi(nq::LoadSystemLibrary(L"Advapi32.dll"));
    auto create = advapi ? reinterpret_cast<CreateProcessWithTokenWFn>(
                               reinterpret_cast<void*>(::GetProcAddress(advapi.get(), "CreateProcessWithTokenW")))
                         : nullptr;
    if (!create) return kNoCreateProcessWithToken;

    // The command line must be writable.
    std::wstring line = commandLine ? commandLine : L"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi = {};
    // An empty command line is passed as null, leaving the application name alone to decide what
    // runs; the new process's handles are closed on return and it is not waited for.
    if (!create(primary.get(), 0, application, line.empty() ? nullptr : &line[0], 0, nullptr, currentDirectory,
                &si, &pi))
        return kCreateProcessFailed;
    nq::unique_handle thread(pi.hThread);
    nq::unique_handle process(pi.hProcess);
    return kLaunchOk;
}

int CProcessToolHelp::StartAsUser(const wchar_t* application, const wchar_t* commandLine,
                                  const wchar_t* currentDirectory) {
    if (!nq::ProcessIsElevated()) {
        // The installer runs with the user's own token: start it directly.
        std::wstring line = commandLine ? commandLine : L"";
        STARTUPINFOW si = {};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi = {};
        // The child inherits no handles and gets this process's environment; its handles are
        // closed at return, without waiting for it.
        if (!::CreateProcessW(application, line.empty() ? nullptr : &line[0], nullptr, nullptr, FALSE, 0, nullptr,
                              currentDirectory, &si, &pi))
            return kCreateProcessFailed;
        const nq::unique_handle thread(pi.hThread);
        const nq::unique_handle process(pi.hProcess);
        return kLaunchOk;
    }
    return LaunchWithShellToken(application, commandLine, currentDirectory);
}

std::wstring CProcessToolHelp::OpenUrlCommandLine(const wchar_t* url) {
    return L"\"" + nq::SystemPath(L"rundll32.exe") + L"\" url.dll,FileProtocolHandler " + (url ? url : L"");
}

int CProcessToolHelp::OpenUrlAsUser(const wchar_t* url) {
    const std::wstring text = url ? url : L"";
    // Only web addresses: anything else (a file, a program) would be run.
    if (_wcsnicmp(text.c_str(), L"http://", 7) != 0 && _wcsnicmp(text.c_str(), L"https://", 8) != 0)
        return kNotAWebAddress;
    // Only a process that is not elevated opens the address directly; a ShellExecuteW result above
    // 32 means success, and anything else is reported as kCreateProcessFailed.
    if (!nq::ProcessIsElevated()) {
        nq::need_com();
        const INT_PTR r =
            reinterpret_cast<INT_PTR>(::ShellExecuteW(nullptr, nullptr, text.c_str(), nullptr, nullptr, SW_SHOWNORMAL));
        return r > 32 ? kLaunchOk : kCreateProcessFailed;
    }
    // The system's URL handler, started with the shell's token, opens the
    // address in the user's browser at the user's level.
    const std::wstring program = nq::SystemPath(L"rundll32.exe");
    return LaunchWithShellToken(program.c_str(), OpenUrlCommandLine(text.c_str()).c_str(), nullptr);
}

DWORD CProcessToolHelp::CreateDirectoryChain(const wchar_t* path) {
    // As the shell: a full path starts with a backslash or a drive letter.
    if (!path || !path[0] || (path[0] != L'\\' && path[1] != L':')) return ERROR_BAD_PATHNAME;
    std::wstring folder(path);
    while (folder.size() > 3 && folder.back() == L'\\') folder.pop_back();
    // Trailing backslashes were trimmed to no fewer than three characters, so "C:\a\" is created
    // as "C:\a" while "C:\" stays whole; a first direct try covers a parent that already exists.
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return ERROR_SUCCESS;
    const DWORD error = ::GetLastError();
    // Only a missing parent leads to building the chain; errors such as an existing name or access
    // denied are returned at once.
    if (error != ERROR_PATH_NOT_FOUND && error != ERROR_FILE_NOT_FOUND) return error;
    // The missing parents from the top down. One that cannot be made (a file
    // in the way, a drive that is not there) shows in the folder's own error;
    // tries at a drive or server name above the first real folder fail
    // harmlessly.
    for (size_t at = 1; at < folder.size(); ++at)
        if (folder[at] == L'\\' && folder[at - 1] != L'\\') ::CreateDirectoryW(folder.substr(0, at).c_str(), nullptr);
    return ::CreateDirectoryW(folder.c_str(), nullptr) ? ERROR_SUCCESS : ::GetLastError();
}

bool CProcessToolHelp::EnsureDirectory(const wchar_t* path) {
    const DWORD rc = CreateDirectoryChain(path);
    // ERROR_ALREADY_EXISTS also comes back when a file has that name, and that too counts as
    // success here.
    return rc == ERROR_SUCCESS || rc == ERROR_FILE_EXISTS || rc == ERROR_ALREADY_EXISTS;
}
