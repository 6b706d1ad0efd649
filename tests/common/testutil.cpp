/*
 * File, process, text and window helpers shared by the tests. Temporary folders are made per
 * process and counter, and RemoveTree deletes them without following links, using the link
 * helpers. Child starts a process with a merged environment and waits while dispatching messages,
 * and Run chains Start, Wait and Kill. WaitUntil and PumpFor poll while pumping the calling
 * thread's messages, so its windows keep answering; RecordingWindow logs application messages sent
 * to it. The window finders and dialog helpers locate another process's windows and press their
 * buttons.
 */
#include "tests/common/testutil.h"

#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <atomic>

#include "tests/common/linkutil.h"

namespace testutil {

// Example: a program at C:\t\x.exe gives C:\t, with no trailing backslash.
std::wstring ExeDir() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    ::PathRemoveFileSpecW(path);
    return path;
}

std::wstring MakeTempDir(const std::wstring& tag) {
    // Shared by all calls in the process. Together with the process id, it keeps names from
    // parallel tests apart, for example qvrtest_io_1234_0.
    static std::atomic<int> counter{0};
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    std::wstring base = temp;
    if (!base.empty() && base.back() != L'\\') base += L'\\';
    for (;;) {
        std::wstring dir = base + L"qvrtest_" + tag + L"_" + std::to_wstring(::GetCurrentProcessId()) + L"_" +
                           std::to_wstring(counter++);
        if (::CreateDirectoryW(dir.c_str(), nullptr)) return dir;
        // A name that already exists moves on to the next counter, and any other error gives "".
        if (::GetLastError() != ERROR_ALREADY_EXISTS) return L"";
    }
}

void RemoveTree(const std::wstring& path) {
    if (path.empty()) return;
    // A link goes as a link: what it leads to is not the tree's.
    if (IsLink(path)) {
        RemoveLink(path);
        return;
    }
    // The links first, while what they lead to (maybe in the same tree) is
    // still there to show them as links.
    std::vector<std::wstring> links, folders, files;
    WIN32_FIND_DATAW fd;
    HANDLE h = ::FindFirstFileW((path + L"\\*").c_str(), &fd);
    if (h != INVALID_HANDLE_VALUE) {
        do {
            std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            std::wstring full = path + L"\\" + name;
            // A reparse point is put among the links even when it is a folder, so the recursion
            // never walks into what a link leads to.
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)
                links.push_back(full);
            else if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
                folders.push_back(full);
            else
                files.push_back(full);
        } while (::FindNextFileW(h, &fd));
        ::FindClose(h);
    }
    for (const std::wstring& link : links) RemoveLink(link);
    for (const std::wstring& folder : folders) {
        ::SetFileAttributesW(folder.c_str(), FILE_ATTRIBUTE_NORMAL);
        RemoveTree(folder);
    }
    for (const std::wstring& file : files) {
        ::SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_NORMAL);
        ::DeleteFileW(file.c_str());
    }
    ::RemoveDirectoryW(path.c_str());
}

bool WriteFileBytes(const std::wstring& path, const std::string& bytes) {
    // Share mode 0 and CREATE_ALWAYS replace any existing file and keep others out while writing.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    const BOOL ok = ::WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    ::CloseHandle(h);
    // A short write counts as failure.
    return ok && written == bytes.size();
}

bool ReadFileBytes(const std::wstring& path, std::string& bytes) {
    bytes.clear();
    // The wide sharing lets the read go through while another process still has the file open for
    // writing or deleting.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    char buf[65536];
    DWORD got = 0;
    bool ok = true;
    while ((ok = ::ReadFile(h, buf, sizeof buf, &got, nullptr) != 0) && got > 0) bytes.append(buf, got);
    ::CloseHandle(h);
    return ok;
}

std::string ReadFileOr(const std::wstring& path, const std::string& fallback) {
    std::string bytes;
    // An existing empty file gives "", not the fallback.
    return ReadFileBytes(path, bytes) ? bytes : fallback;
}

bool FileExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// Returns the first allow entry that grants any write-type right to Users, Authenticated Users,
// Everyone or Interactive, as "SID 0xMASK". It returns "" when there is none, and a parenthesised
// note when the list cannot be judged. Deny entries are not weighed.
std::wstring StandardUserWriteEntry(const std::wstring& path) {
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                                nullptr, &sd) != ERROR_SUCCESS)
        return L"(access list not readable)";
    // Frees the descriptor on every return path below; dacl points into it.
    struct Free {
        PSECURITY_DESCRIPTOR p;
        ~Free() { ::LocalFree(p); }
    } hold{sd};
    // A null access list grants everyone full access.
    if (!dacl) return L"(no access list: everyone may do anything)";
    constexpr DWORD kWrite = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                             FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        // Inherit-only entries do not apply to the object itself.
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
            (header->AceFlags & INHERIT_ONLY_ACE))
            continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        PSID sid = &ace->SidStart;
        if (!(ace->Mask & kWrite)) continue;
        if (::IsWellKnownSid(sid, WinBuiltinUsersSid) || ::IsWellKnownSid(sid, WinAuthenticatedUserSid) ||
            ::IsWellKnownSid(sid, WinWorldSid) || ::IsWellKnownSid(sid, WinInteractiveSid)) {
            wchar_t* text = nullptr;
            std::wstring entry = ::ConvertSidToStringSidW(sid, &text) ? text : L"?";
            if (text) ::LocalFree(text);
            wchar_t mask[16];
            ::wsprintfW(mask, L" 0x%08lX", ace->Mask);
            return entry + mask;
        }
    }
    return L"";
}

std::wstring Utf8ToWide(const std::string& s) {
    if (s.empty()) return L"";
    // The first call only measures. Empty input is handled before this because a result of 0 would
    // also mean failure.
    int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(n, L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n);
    return out;
}

std::string WideToUtf8(const std::wstring& s) {
    if (s.empty()) return "";
    int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::string WideToAnsi(const std::wstring& s) {
    if (s.empty()) return "";
    // Characters the ANSI code page lacks become its default character.
    int n = ::WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n, '\0');
    ::WideCharToMultiByte(CP_ACP, 0, s.data(), static_cast<int>(s.size()), &out[0], n, nullptr, nullptr);
    return out;
}

Child::~Child() {
    if (pi_.hProcess) ::CloseHandle(pi_.hProcess);
    if (pi_.hThread) ::CloseHandle(pi_.hThread);
}

// The source is zeroed so that only one object closes the handles.
Child::Child(Child&& o) noexcept : pi_(o.pi_) { o.pi_ = {}; }

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // Closes this object's handles before taking over those of o.
        this->~Child();
        pi_ = o.pi_;
        o.pi_ = {};
    }
    return *this;
}

bool Child::Start(const std::wstring& commandLine, const std::map<std::wstring, std::wstring>& env,
                  const std::wstring& cwd) {
    // Environment block: this process's variables with `env` laid over them.
    std::map<std::wstring, std::wstring, bool (*)(const std::wstring&, const std::wstring&)> vars(
        [](const std::wstring& a, const std::wstring& b) { return _wcsicmp(a.c_str(), b.c_str()) < 0; });
    if (wchar_t* block = ::GetEnvironmentStringsW()) {
        for (const wchar_t* p = block; *p; p += wcslen(p) + 1) {
            std::wstring entry = p;
            // The search starts at index 1 because some entries kept by Windows begin with '='.
            // Entries with no '=' after the first character are dropped.
            const size_t eq = entry.find(L'=', 1);
            if (eq == std::wstring::npos) continue;
            vars[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        ::FreeEnvironmentStringsW(block);
    }
    for (const auto& kv : env) vars[kv.first] = kv.second;
    std::wstring envBlock;
    // Sorted "name=value\0" entries end with an extra "\0"; for example, {A=1, b=2} becomes
    // "A=1\0b=2\0\0".
    for (const auto& kv : vars) envBlock += kv.first + L"=" + kv.second + L'\0';
    envBlock += L'\0';

    // CreateProcessW may write into the command-line buffer, so it gets a modifiable copy.
    std::wstring cmd = commandLine;
    STARTUPINFOW si = {sizeof si};
    // Handles are not inherited, and an empty cwd keeps this process's folder.
    return ::CreateProcessW(nullptr, &cmd[0], nullptr, nullptr, FALSE, CREATE_UNICODE_ENVIRONMENT, &envBlock[0],
                            cwd.empty() ? nullptr : cwd.c_str(), &si, &pi_) != 0;
}

bool Child::Wait(DWORD timeoutMs) {
    if (!pi_.hProcess) return false;
    const DWORD start = ::GetTickCount();
    for (;;) {
        // Unsigned subtraction keeps elapsed correct across a GetTickCount wraparound.
        const DWORD elapsed = ::GetTickCount() - start;
        // At the deadline, a last zero wait reports whether the process ended.
        if (elapsed >= timeoutMs) return ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_OBJECT_0;
        // Returns early on new input. The messages are dispatched, and the wait resumes with the
        // time that is left.
        const DWORD r = ::MsgWaitForMultipleObjects(1, &pi_.hProcess, FALSE, timeoutMs - elapsed, QS_ALLINPUT);
        if (r == WAIT_OBJECT_0) return true;
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

DWORD Child::ExitCode() const {
    // Stays ~0u when there is no process or the query fails. A process still running reports
    // STILL_ACTIVE.
    DWORD code = ~0u;
    if (pi_.hProcess) ::GetExitCodeProcess(pi_.hProcess, &code);
    return code;
}

bool Child::Running() const { return pi_.hProcess && ::WaitForSingleObject(pi_.hProcess, 0) == WAIT_TIMEOUT; }

void Child::Kill(UINT code) {
    // Waits up to 5 s for the ending, so a caller sees it as ended afterwards in most cases.
    if (Running()) {
        ::TerminateProcess(pi_.hProcess, code);
        ::WaitForSingleObject(pi_.hProcess, 5000);
    }
}

DWORD Run(const std::wstring& commandLine, const std::map<std::wstring, std::wstring>& env, DWORD timeoutMs) {
    Child c;
    // Both a failed start and a timeout give ~0u, and a timed-out process is killed first.
    if (!c.Start(commandLine, env)) return ~0u;
    if (!c.Wait(timeoutMs)) {
        c.Kill();
        return ~0u;
    }
    return c.ExitCode();
}

void PumpFor(DWORD ms) {
    const DWORD start = ::GetTickCount();
    while (::GetTickCount() - start < ms) {
        ::MsgWaitForMultipleObjects(0, nullptr, FALSE, 20, QS_ALLINPUT);
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            ::TranslateMessage(&msg);
            ::DispatchMessageW(&msg);
        }
    }
}

bool WaitUntil(const std::function<bool()>& cond, DWORD timeoutMs) {
    const DWORD start = ::GetTickCount();
    for (;;) {
        // The condition is tested before any pumping, so a timeout of 0 still tests it once. After
        // that it is tested about every 50 ms.
        if (cond()) return true;
        if (::GetTickCount() - start >= timeoutMs) return false;
        PumpFor(50);
    }
}

RecordingWindow::RecordingWindow() {
    static const wchar_t* kClass = L"QvrTestRecordingWindow";
    static bool registered = false;
    // The class is registered once per process.
    if (!registered) {
        WNDCLASSW wc = {};
        wc.lpfnWndProc = &RecordingWindow::Proc;
        wc.hInstance = ::GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        ::RegisterClassW(&wc);
        registered = true;
    }
    // Passing this as the creation parameter lets Proc find the object.
    hwnd_ = ::CreateWindowExW(0, kClass, L"qvr test listener", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                              ::GetModuleHandleW(nullptr), this);
}

RecordingWindow::~RecordingWindow() {
    if (hwnd_) ::DestroyWindow(hwnd_);
}

LRESULT CALLBACK RecordingWindow::Proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    // The object pointer is stored on WM_NCCREATE. Messages before it see no object and are only
    // passed on.
    if (msg == WM_NCCREATE) {
        auto* cs = reinterpret_cast<CREATESTRUCTW*>(lp);
        ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(cs->lpCreateParams));
    }
    auto* self = reinterpret_cast<RecordingWindow*>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    // Only WM_USER and above are recorded. The hook sees each one before it is stored, and every
    // message still reaches DefWindowProcW.
    if (self && msg >= WM_USER) {
        if (self->hook_) self->hook_(msg, wp, lp);
        self->seen_[msg].push_back({wp, lp});
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

int RecordingWindow::Count(UINT msg) const {
    auto it = seen_.find(msg);
    return it == seen_.end() ? 0 : static_cast<int>(it->second.size());
}

std::vector<std::pair<WPARAM, LPARAM>> RecordingWindow::Params(UINT msg) const {
    auto it = seen_.find(msg);
    // Returns a copy, so later messages do not change a list already handed out.
    return it == seen_.end() ? std::vector<std::pair<WPARAM, LPARAM>>{} : it->second;
}

namespace {
// A pid of 0 matches windows of any process.
struct FindData {
    std::wstring title;
    DWORD pid;
    HWND found;
    bool anyDialog = false;  // any dialog-class window instead of a title
};
BOOL CALLBACK FindTopProc(HWND hwnd, LPARAM lp) {
    auto* d = reinterpret_cast<FindData*>(lp);
    if (!::IsWindowVisible(hwnd)) return TRUE;
    DWORD pid = 0;
    ::GetWindowThreadProcessId(hwnd, &pid);
    if (d->pid && pid != d->pid) return TRUE;
    wchar_t title[512] = {};
    if (d->anyDialog)
        ::GetClassNameW(hwnd, title, 512);
    else
        ::GetWindowTextW(hwnd, title, 512);
    // "#32770" is the system's dialog class name.
    if (d->anyDialog ? std::wstring(title) == L"#32770" : d->title == title) {
        d->found = hwnd;
        // FALSE stops the enumeration at the first match.
        return FALSE;
    }
    return TRUE;
}
// EnumChildWindows also visits deeper descendants. Texts are joined with no separator.
BOOL CALLBACK CollectStatics(HWND hwnd, LPARAM lp) {
    wchar_t cls[64] = {};
    ::GetClassNameW(hwnd, cls, 64);
    if (_wcsicmp(cls, L"Static") == 0) {
        const int len = ::GetWindowTextLengthW(hwnd);
        // One extra character leaves room for the terminator, which is cut off again afterwards.
        std::wstring text(static_cast<size_t>(len) + 1, L'\0');
        ::GetWindowTextW(hwnd, &text[0], len + 1);
        text.resize(static_cast<size_t>(len));
        auto* out = reinterpret_cast<std::wstring*>(lp);
        *out += text;
    }
    return TRUE;
}
}  // namespace

HWND FindTopWindow(const std::wstring& title, DWORD pid) {
    FindData d{title, pid, nullptr};
    ::EnumWindows(&FindTopProc, reinterpret_cast<LPARAM>(&d));
    return d.found;
}

HWND WaitForTopWindow(const std::wstring& title, DWORD pid, DWORD timeoutMs) {
    HWND found = nullptr;
    // found is filled inside the condition; it stays null on timeout.
    WaitUntil([&] { return (found = FindTopWindow(title, pid)) != nullptr; }, timeoutMs);
    return found;
}

HWND WaitForDialog(DWORD pid, DWORD timeoutMs) {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            FindData d{L"", pid, nullptr, true};
            ::EnumWindows(&FindTopProc, reinterpret_cast<LPARAM>(&d));
            return (found = d.found) != nullptr;
        },
        timeoutMs);
    return found;
}

std::wstring DialogText(HWND dialog) {
    std::wstring text;
    ::EnumChildWindows(dialog, &CollectStatics, reinterpret_cast<LPARAM>(&text));
    return text;
}

bool PressDialogButton(HWND dialog, int id) {
    HWND button = ::GetDlgItem(dialog, id);
    if (!button) return false;
    ::PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(button));
    return true;
}

}  // namespace testutil
