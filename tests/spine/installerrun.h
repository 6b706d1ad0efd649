// One run of the demo installer (the event-recording scripts) as a user's
// program or another program starts it, shared by the end-to-end tests.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/common/procutil.h"
#include "tests/common/testutil.h"

namespace spinetest {

using testutil::Quote;

constexpr wchar_t kErrorCaption[] = L":-( 杯具，脚本执行时发生错误";

inline std::wstring Exe(const wchar_t* name) { return testutil::ExeDir() + L"\\" + name; }

inline std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

inline std::string TodayLogName() {
    SYSTEMTIME t;
    ::GetLocalTime(&t);
    char buf[64];
    std::snprintf(buf, sizeof buf, "Install_%d-%02d-%02d.log", t.wYear, t.wMonth, t.wDay);
    return buf;
}

// The demo installer copied into the run's folder with `zip` as its skin
// package (resource "ZIP" 249).
inline std::wstring DemoWithSkin(const std::wstring& dir, const std::string& zip) {
    const std::wstring exe = dir + L"\\setup.exe";
    if (!::CopyFileW(Exe(L"qvrinstaller_demo.exe").c_str(), exe.c_str(), FALSE)) return L"";
    HANDLE update = ::BeginUpdateResourceW(exe.c_str(), FALSE);
    if (!update) return L"";
    const BOOL added = ::UpdateResourceW(update, L"ZIP", MAKEINTRESOURCEW(249), MAKELANGID(LANG_NEUTRAL, SUBLANG_NEUTRAL),
                                         const_cast<char*>(zip.data()), static_cast<DWORD>(zip.size()));
    if (!::EndUpdateResourceW(update, !added) || !added) return L"";
    return exe;
}

// Where the window's buttons are, at 100 %.
struct SkinPoints {
    POINT install, start, card, close;
};
// The shipped skin (resources/skin/Layout/Layout.xml).
constexpr SkinPoints kShippedSkin{{216, 202}, {219, 383}, {125, 212}, {578, 22}};

// The demo installer's window ("安装": the demo names no product) of process `pid`.
inline HWND WaitForInstallerWindow(DWORD pid, DWORD timeoutMs) {
    HWND found = nullptr;
    testutil::WaitUntil(
        [&] {
            found = testutil::FindTopWindow(L"安装", pid);
            return found != nullptr;
        },
        timeoutMs);
    return found;
}

// A click as the mouse gives it to the window (posted, in client coordinates).
inline void ClickAt(HWND window, POINT pt) {
    const LPARAM at = MAKELPARAM(pt.x, pt.y);
    ::PostMessageW(window, WM_MOUSEMOVE, 0, at);
    ::PostMessageW(window, WM_LBUTTONDOWN, MK_LBUTTON, at);
    ::PostMessageW(window, WM_LBUTTONUP, 0, at);
}

// One run of an installer in its own temporary folder (TMP/TEMP point there,
// so the log file is the run's own) with its own instance name.
class InstallerRun : public testing::Test {
protected:
    void SetUp() override {
        dir_ = testutil::MakeTempDir(L"spine");
        ASSERT_FALSE(dir_.empty());
        events_ = dir_ + L"\\events.txt";
        env_ = {{L"TMP", dir_}, {L"TEMP", dir_}, {L"QVR_TEST_EVENTS", events_},
                {L"QVR_TEST_MUTEX", L"Local\\qvr-spine-test-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                        std::to_wstring(counter_++)}};
    }
    void TearDown() override { testutil::RemoveTree(dir_); }

    std::vector<std::string> Events() const { return Lines(testutil::ReadFileOr(events_)); }
    std::string Log() const { return testutil::ReadFileOr(dir_ + L"\\" + testutil::Utf8ToWide(TodayLogName())); }

    DWORD RunDemo(const std::wstring& args, DWORD timeout = 60000) {
        testutil::Child child;
        if (!child.Start(Quote(Exe(L"qvrinstaller_demo.exe")) + L" " + args, env_)) return ~0u;
        mainThread_ = child.MainThreadId();
        if (!child.Wait(timeout)) {
            child.Kill();
            return ~0u;
        }
        return child.ExitCode();
    }

    std::wstring dir_, events_;
    std::map<std::wstring, std::wstring> env_;
    DWORD mainThread_ = 0;  // of the last RunDemo's installer
    static inline int counter_ = 0;
};

}  // namespace spinetest
