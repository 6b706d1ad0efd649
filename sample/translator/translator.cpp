// Contoso 翻译 标准版: the product's main program.
//
// A small dictionary window. Command line:
//   /auto                 started with Windows: minimised to the notification area
//   /menu                 started from the start menu
//   #/translate?tab=<t>   open the page <t> (the installer's completion page uses it)
// A second start hands its command line to the running window and ends.
// Every start is recorded in %LOCALAPPDATA%\ContosoTranslator\launches.log.
#include <windows.h>
#include <shellapi.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "nqpublic/nqbase/nqsecurity.h"
#include "sample/common/contoso.h"

namespace {

// Callback message of the notification icon; WndProc handles it and reads the mouse event from lp.
constexpr UINT kTrayMessage = WM_APP + 1;
constexpr UINT kTrayId = 1;

// Everything Paint shows. ApplyArgs sets page and startedBy, entries is counted once at start-up,
// and inTray tells RemoveTrayIcon whether there is an icon to delete.
struct AppState {
    std::wstring page = L"home";
    std::wstring startedBy = L"user";
    size_t entries = 0;
    bool inTray = false;
};
AppState g_state;
// Stays 0 until wWinMain registers it under the same name the support library posts after making
// the desktop shortcut.
UINT g_shortcutMessage = 0;

// Whole-argument, case-insensitive match: "/AUTO" matches "/auto", but "/auto2" does not.
bool HasArg(const std::vector<std::wstring>& args, const wchar_t* arg) {
    for (const auto& a : args)
        if (_wcsicmp(a.c_str(), arg) == 0) return true;
    return false;
}

// Drops argv[0], so a caller with a bare argument string must put a dummy program name first. If
// CommandLineToArgvW fails, argv is null and the result is empty.
std::vector<std::wstring> SplitCommandLine(const wchar_t* commandLine) {
    std::vector<std::wstring> out;
    int n = 0;
    nq::unique_hlocal mem(reinterpret_cast<HLOCAL>(::CommandLineToArgvW(commandLine, &n)));
    auto** argv = static_cast<wchar_t**>(mem.get());
    for (int i = 1; argv && i < n; ++i) out.emplace_back(argv[i]);
    return out;
}

// The page named by a "#/translate?tab=<page>" argument, or "".
std::wstring PageFromArgs(const std::vector<std::wstring>& args) {
    // The first matching argument wins: "#/translate?tab=dict" gives "dict". "#/translate?tab="
    // gives "", which ApplyArgs treats as no page.
    for (const auto& a : args) {
        const std::wstring prefix = L"#/translate?tab=";
        if (a.compare(0, prefix.size(), prefix) == 0) return a.substr(prefix.size());
        if (a == L"#/translate") return L"translate";
    }
    return L"";
}

// Only a REG_DWORD equal to 1 counts; a missing value, another type or any other number means no
// tray.
bool RunToTrayPreference() {
    DWORD value = 0, size = sizeof value;
    return ::RegGetValueW(HKEY_CURRENT_USER, contoso::kProductKey, L"RunToTray", RRF_RT_REG_DWORD, nullptr, &value,
                          &size) == ERROR_SUCCESS &&
           value == 1;
}

// Counts the entries of the dictionary beside the program (tab-separated lines).
size_t CountDictionaryEntries() {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    ::PathRemoveFileSpecW(path);
    const std::wstring dict = std::wstring(path) + L"\\data\\dict\\zh-en.dict";
    nq::unique_hfile file(::CreateFileW(dict.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    if (!file) return 0;
    // Counts '\n' bytes, so a last line without a newline is not counted: "a\tb\nc\td" gives 1. A
    // missing file gives 0.
    size_t lines = 0;
    char buf[8192];
    DWORD got = 0;
    while (::ReadFile(file.get(), buf, sizeof buf, &got, nullptr) && got > 0)
        for (DWORD i = 0; i < got; ++i)
            if (buf[i] == '\n') ++lines;
    return lines;
}

// hwnd is null at start-up, before the window exists. /auto wins over /menu, and with neither the
// previous startedBy stays.
void ApplyArgs(HWND hwnd, const std::vector<std::wstring>& args) {
    const std::wstring page = PageFromArgs(args);
    if (!page.empty()) g_state.page = page;
    if (HasArg(args, L"/auto"))
        g_state.startedBy = L"windows start-up";
    else if (HasArg(args, L"/menu"))
        g_state.startedBy = L"start menu";
    if (hwnd) ::InvalidateRect(hwnd, nullptr, TRUE);
}

void AddTrayIcon(HWND hwnd) {
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kTrayId;
    nid.uFlags = NIF_MESSAGE | NIF_ICON | NIF_TIP;
    nid.uCallbackMessage = kTrayMessage;
    nid.hIcon = ::LoadIconW(::GetModuleHandleW(nullptr), MAKEINTRESOURCEW(1));
    lstrcpynW(nid.szTip, contoso::kProductName, ARRAYSIZE(nid.szTip));
    // A failed NIM_ADD leaves inTray false; wWinMain then minimises the window so it stays
    // reachable.
    g_state.inTray = ::Shell_NotifyIconW(NIM_ADD, &nid) != FALSE;
}

void RemoveTrayIcon(HWND hwnd) {
    // Skips NIM_DELETE when no icon was ever added.
    if (!g_state.inTray) return;
    NOTIFYICONDATAW nid = {};
    nid.cbSize = sizeof nid;
    nid.hWnd = hwnd;
    nid.uID = kTrayId;
    ::Shell_NotifyIconW(NIM_DELETE, &nid);
    g_state.inTray = false;
}

void Paint(HWND hwnd) {
    PAINTSTRUCT ps;
    HDC dc = ::BeginPaint(hwnd, &ps);
    RECT rc;
    ::GetClientRect(hwnd, &rc);
    ::InflateRect(&rc, -16, -16);
    // Rebuilt on every paint from g_state, so changing a field only needs an InvalidateRect to
    // show.
    std::wstring text = std::wstring(contoso::kProductName) + L"  1.0.3.0\r\n\r\n页面: " + g_state.page +
                        L"\r\n启动方式: " + g_state.startedBy + L"\r\n词典条目: " +
                        std::to_wstring(g_state.entries);
    ::SetBkMode(dc, TRANSPARENT);
    ::DrawTextW(dc, text.c_str(), -1, &rc, DT_LEFT | DT_TOP | DT_WORDBREAK);
    ::EndPaint(hwnd, &ps);
}

LRESULT CALLBACK WndProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
    case WM_PAINT:
        Paint(hwnd);
        return 0;
    case WM_COPYDATA: {
        // Another start of the product hands over its command line.
        const auto* cds = reinterpret_cast<const COPYDATASTRUCT*>(lp);
        // Needs at least one whole wchar_t; an odd trailing byte is dropped by the division below.
        if (cds && cds->lpData && cds->cbData >= sizeof(wchar_t)) {
            // The sender includes the terminator in cbData, so trailing NULs are stripped before
            // splitting.
            std::wstring commandLine(static_cast<const wchar_t*>(cds->lpData), cds->cbData / sizeof(wchar_t));
            while (!commandLine.empty() && commandLine.back() == L'\0') commandLine.pop_back();
            // The "x " stands in for the program name that SplitCommandLine skips.
            const auto args = SplitCommandLine((L"x " + commandLine).c_str());
            ApplyArgs(hwnd, args);
            // A handover from a Windows start-up run leaves the window as it is instead of
            // bringing it forward.
            if (!HasArg(args, L"/auto")) {
                ::ShowWindow(hwnd, SW_SHOWNORMAL);
                ::SetForegroundWindow(hwnd);
            }
        }
        // TRUE is returned even when the data was empty or unusable.
        return TRUE;
    }
    case kTrayMessage:
        if (LOWORD(lp) == WM_LBUTTONDBLCLK) {
            ::ShowWindow(hwnd, SW_SHOWNORMAL);
            ::SetForegroundWindow(hwnd);
        }
        return 0;
    case WM_DESTROY:
        RemoveTrayIcon(hwnd);
        ::PostQuitMessage(0);
        return 0;
    }
    // A registered message number is only known at run time, so it cannot be a case label.
    if (msg == g_shortcutMessage && g_shortcutMessage != 0) {
        // The installer created the desktop shortcut: nothing to refresh here
        // beyond a repaint.
        ::InvalidateRect(hwnd, nullptr, TRUE);
        return 0;
    }
    return ::DefWindowProcW(hwnd, msg, wp, lp);
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, LPWSTR, int show) {
    // DLLs from the system folder only, never from the folder it was started in.
    nq::RestrictDllSearch();
    const auto args = SplitCommandLine(::GetCommandLineW());
    // Either /auto or the RunToTray preference starts the program in the notification area.
    const bool tray = HasArg(args, L"/auto") || RunToTrayPreference();
    // Recorded before the single-instance check, so a start that only hands over is logged too.
    contoso::RecordLaunch(L"ContosoTranslator.exe", tray ? L"tray=1" : L"tray=0");

    // One window per user session: a second start hands over its arguments.
    if (HWND running = ::FindWindowW(contoso::kMainWindowClass, nullptr)) {
        // The raw text after the program name, unsplit; the running window splits it on receipt.
        const wchar_t* rest = ::PathGetArgsW(::GetCommandLineW());
        COPYDATASTRUCT cds = {};
        cds.dwData = 1;
        cds.cbData = static_cast<DWORD>((wcslen(rest) + 1) * sizeof(wchar_t));
        cds.lpData = const_cast<wchar_t*>(rest);
        DWORD_PTR result = 0;
        ::SendMessageTimeoutW(running, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cds), SMTO_ABORTIFHUNG, 5000, &result);
        return 0;
    }

    g_shortcutMessage = ::RegisterWindowMessageW(L"ContosoTranslator.DesktopShortcut");
    // Counted once; nothing in this program recounts it while it runs.
    g_state.entries = CountDictionaryEntries();
    // Applied before the window exists so the first paint already shows the page and start method.
    ApplyArgs(nullptr, args);

    WNDCLASSEXW wc = {};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WndProc;
    wc.hInstance = instance;
    wc.hIcon = ::LoadIconW(instance, MAKEINTRESOURCEW(1));
    wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_WINDOW + 1);
    wc.lpszClassName = contoso::kMainWindowClass;
    if (!::RegisterClassExW(&wc)) return 1;
    HWND hwnd = ::CreateWindowExW(0, contoso::kMainWindowClass, contoso::kProductName, WS_OVERLAPPEDWINDOW,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 520, 360, nullptr, nullptr, instance, nullptr);
    if (!hwnd) return 1;
    if (tray) {
        AddTrayIcon(hwnd);
        if (!g_state.inTray) ::ShowWindow(hwnd, SW_SHOWMINNOACTIVE);
    } else {
        ::ShowWindow(hwnd, show == SW_HIDE ? SW_SHOWNORMAL : show);
    }
    ::UpdateWindow(hwnd);

    MSG msg;
    // GetMessageW returns -1 on error, which also ends the loop because of the "> 0" test.
    while (::GetMessageW(&msg, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&msg);
        ::DispatchMessageW(&msg);
    }
    return 0;
}
