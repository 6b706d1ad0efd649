/*
 * Windows helpers for tests that drive other programs. They copy a built program under a new name,
 * quote text and wait for files. They also turn paths into a comparable full long form and query
 * processes through OpenProcess and a Toolhelp snapshot.
 */
#include "tests/common/procutil.h"

#include <tlhelp32.h>

#include "tests/common/testutil.h"

namespace testutil {

std::wstring CopyProgram(const std::wstring& fileName, const std::wstring& dir, const std::wstring& newName) {
    const std::wstring from = ExeDir() + L"\\" + fileName;
    const std::wstring to = dir + L"\\" + newName;
    // With FALSE as the last argument, an existing file at the target is overwritten.
    return ::CopyFileW(from.c_str(), to.c_str(), FALSE) ? to : L"";
}

std::wstring Quote(const std::wstring& text) { return L"\"" + text + L"\""; }

bool WaitForFile(const std::wstring& path, DWORD timeoutMs) {
    return WaitUntil([&] { return FileExists(path); }, timeoutMs);
}

std::wstring LongPath(const std::wstring& path) {
    wchar_t full[MAX_PATH] = {};
    // Falls back step by step: the input unchanged when the full path fails, and the full path
    // when the long form fails.
    if (!::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr)) return path;
    wchar_t longer[MAX_PATH] = {};
    if (!::GetLongPathNameW(full, longer, MAX_PATH)) return full;
    return longer;
}

bool ProcessRunning(DWORD pid) {
    // SYNCHRONIZE is enough for the zero-timeout wait. An id that cannot be opened counts as not
    // running.
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, pid);
    if (!h) return false;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return running;
}

std::vector<DWORD> ChildProcesses(DWORD parent, const std::wstring& exeName) {
    std::vector<DWORD> out;
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return out;
    PROCESSENTRY32W pe = {};
    pe.dwSize = sizeof pe;
    // Id 0 is skipped. The parent is matched by id alone, and the executable name is compared
    // without regard to case.
    for (BOOL ok = ::Process32FirstW(snap, &pe); ok; ok = ::Process32NextW(snap, &pe))
        if (pe.th32ProcessID && pe.th32ParentProcessID == parent && _wcsicmp(pe.szExeFile, exeName.c_str()) == 0)
            out.push_back(pe.th32ProcessID);
    ::CloseHandle(snap);
    return out;
}

}  // namespace testutil
