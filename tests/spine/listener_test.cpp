// What the caller's /InstallListenWnd window hears: message 3014 once, for an
// installation that completed, when its changes are final (the change journal
// committed); nothing for a run that failed, which is rolled back before the
// process ends. Both modes, silent and the window. The README's sentence
// about the listener is the one these runs show.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/procutil.h"
#include "tests/common/testutil.h"
#include "tests/spine/installerrun.h"

#ifndef QVR_SOURCE_DIR
#error QVR_SOURCE_DIR names the source tree
#endif

using testutil::Child;
using namespace spinetest;

namespace {

const wchar_t kTestKey[] = L"Software\\QVRSpineListener";
const wchar_t kPointerKey[] = L"Software\\QVR Installer\\Rollback";

// The README's row for the switch, as the runs below show it.
const char kReadmeRow[] =
    "| `/InstallListenWnd <decimal handle>` | window that receives message 3014 (wParam 0, lParam 0) once, when the "
    "installation has completed and its changes are final (the change journal committed): in the silent mode after "
    "`QVRSE_AfterComplete`, just before the run ends with 0 or 3010; in the window when the completion page comes. A "
    "run that does not complete (a failure, rolled back before the process ends; a refused folder; 1618; any exit "
    "code but 0 and 3010) sends nothing |";

std::wstring RegText(HKEY root, const wchar_t* key, const wchar_t* name) {
    wchar_t data[256] = {};
    DWORD size = sizeof data - sizeof(wchar_t);
    if (::RegGetValueW(root, key, name, RRF_RT_REG_SZ, nullptr, data, &size) != ERROR_SUCCESS) return L"<none>";
    return data;
}

bool PointerNamed(const std::wstring& product) {
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER})
        if (RegText(root, kPointerKey, product.c_str()) != L"<none>") return true;
    return false;
}

// What the run has left at one moment: its file, its registry value, its
// journal beside the install folder and the journal's registry pointer.
struct State {
    bool file = false;
    std::wstring value;
    bool journalFolder = false;
    bool journalPointer = false;
};

class Listener : public InstallerRun {
protected:
    void SetUp() override {
        InstallerRun::SetUp();
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
        app_ = dir_ + L"\\Contoso Translator";
        env_[L"QVR_TEST_INSTALL_PATH"] = app_;
        env_[L"QVR_TEST_WRITE_TO"] = app_;
        env_[L"QVR_TEST_MAIN_APP"] = L"no-such-product.exe";
        env_[L"QVR_TEST_SHOW_COMPLETE"] = L"0";  // the window starts the product and closes by itself
    }
    void TearDown() override {
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
        InstallerRun::TearDown();
    }
    State Now() const {
        State s;
        s.file = testutil::FileExists(app_ + L"\\settings.dat");
        s.value = RegText(HKEY_CURRENT_USER, kTestKey, L"Done");
        WIN32_FIND_DATAW fd;
        nq::unique_hfind find(::FindFirstFileW((dir_ + L"\\~Contoso Translator.rollback.*").c_str(), &fd));
        s.journalFolder = static_cast<bool>(find);
        s.journalPointer = PointerNamed(env_.at(L"QVR_TEST_MUTEX"));
        return s;
    }
    std::wstring app_;
};

// Completed and failed runs in both modes: 3014 exactly once, while the
// installer waits for it, with the installation final; a run that failed
// after a recorded failure hears nothing and finds everything undone.
TEST_F(Listener, HearsCompleteOnceOnlyForACommittedInstallation) {
    struct Case {
        const char* what;
        bool window;
        bool fail;
    };
    std::string zip;
    ASSERT_TRUE(testutil::ReadFileBytes(QVR_TEST_SKIN_ZIP, zip));
    const std::wstring windowExe = DemoWithSkin(dir_, zip);
    ASSERT_FALSE(windowExe.empty());
    for (const Case& c : {Case{"silent, completed", false, false}, Case{"silent, recorded failure", false, true},
                          Case{"window, completed", true, false}, Case{"window, recorded failure", true, true}}) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(events_.c_str());
        ::DeleteFileW((dir_ + L"\\" + testutil::Utf8ToWide(TodayLogName())).c_str());
        auto env = env_;
        if (c.fail) env[L"QVR_TEST_RECORDED_FAILURE"] = L"1";
        testutil::RecordingWindow listener;
        ASSERT_TRUE(listener.hwnd());
        std::vector<State> heard;
        listener.OnMessage([&](UINT msg, WPARAM, LPARAM) {
            if (msg == 3014) heard.push_back(Now());
        });
        const std::wstring listen = L" /InstallListenWnd " + std::to_wstring(reinterpret_cast<ULONG_PTR>(listener.hwnd()));
        Child child;
        if (c.window) {
            ASSERT_TRUE(child.Start(Quote(windowExe) + listen, env));
            const HWND window = WaitForInstallerWindow(child.Pid(), 60000);
            ASSERT_TRUE(window) << "no installer window";
            testutil::PumpFor(500);
            ClickAt(window, kShippedSkin.install);
        } else {
            ASSERT_TRUE(child.Start(Quote(Exe(L"qvrinstaller_demo.exe")) + L" /InstallSlience true" + listen, env));
        }
        // The listener takes its messages while the run goes on.
        ASSERT_TRUE(testutil::WaitUntil([&] { return !child.Running(); }, 120000)) << "the run did not end";
        testutil::PumpFor(200);
        const auto events = Events();
        ASSERT_TRUE(std::find(events.begin(), events.end(), "file=true") != events.end()) << testutil::ReadFileOr(events_);
        const std::string log = Log();
        const State after = Now();
        EXPECT_FALSE(after.journalFolder) << "the journal is gone when the process ends";
        EXPECT_FALSE(after.journalPointer);
        if (c.fail) {
            EXPECT_EQ(child.ExitCode(), 6u) << log;
            EXPECT_TRUE(heard.empty()) << "a failed run told the listener";
            EXPECT_EQ(listener.Count(3014), 0);
            EXPECT_FALSE(after.file) << "rolled back before the process ended";
            EXPECT_FALSE(testutil::FileExists(app_)) << "the install folder the run made is gone";
            EXPECT_EQ(after.value, L"<none>");
            EXPECT_TRUE(std::find(events.begin(), events.end(), "QVRSE_AfterComplete") == events.end());
            const size_t rollback = log.find("rolling back the installation");
            EXPECT_NE(rollback, std::string::npos) << log;
            EXPECT_EQ(log.find("telling the listener"), std::string::npos) << log;
            continue;
        }
        EXPECT_EQ(child.ExitCode(), 0u) << log;
        ASSERT_EQ(heard.size(), 1u) << "3014 exactly once";
        EXPECT_EQ(listener.Params(3014)[0], (std::pair<WPARAM, LPARAM>{0, 0}));
        // When it came, the installation was final.
        EXPECT_TRUE(heard[0].file);
        EXPECT_EQ(heard[0].value, L"yes");
        EXPECT_FALSE(heard[0].journalFolder) << "3014 before the commit";
        EXPECT_FALSE(heard[0].journalPointer) << "3014 before the commit";
        EXPECT_TRUE(after.file);
        EXPECT_LT(log.find("change journal committed"), log.find("telling the listener")) << log;
        if (!c.window) {
            // Silent: after QVRSE_AfterComplete, which runs after the commit.
            EXPECT_LT(log.find("change journal committed"), log.find("event QVRSE_AfterComplete")) << log;
            EXPECT_LT(log.find("event QVRSE_AfterComplete"), log.find("telling the listener")) << log;
        }
        testutil::RemoveTree(app_);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kTestKey);
    }
    // The README says what these runs show.
    std::string readme;
    ASSERT_TRUE(testutil::ReadFileBytes(testutil::Utf8ToWide(std::string(QVR_SOURCE_DIR) + "/README.md"), readme));
    EXPECT_NE(readme.find(kReadmeRow), std::string::npos) << "README's row for /InstallListenWnd:\n" << kReadmeRow;
}

// Runs that end before the installation, or refused, tell the listener
// nothing either: a refused install folder.
TEST_F(Listener, ARefusedFolderIsNotAnnounced) {
    testutil::RecordingWindow listener;
    env_[L"QVR_TEST_INSTALL_PATH"] = L"relative\\folder";
    EXPECT_EQ(RunDemo(L"/InstallSlience true /InstallListenWnd " +
                      std::to_wstring(reinterpret_cast<ULONG_PTR>(listener.hwnd()))),
              5u);
    testutil::PumpFor(200);
    EXPECT_EQ(listener.Count(3014), 0);
}

// Run as SYSTEM, the account's temporary folder lies below the Windows
// folder: a script's clean-up there is refused as a protected folder, and
// the log says which step and why (here the temporary folder is set there
// as SYSTEM has it).
TEST_F(Listener, ASystemRunLogsTheStepsRefusedAsProtected) {
    wchar_t windows[MAX_PATH] = {};
    ASSERT_GT(::GetWindowsDirectoryW(windows, MAX_PATH), 0u);
    const std::wstring temp = std::wstring(windows) + L"\\Temp\\qvr-system-" + std::to_wstring(::GetCurrentProcessId());
    ::CreateDirectoryW((std::wstring(windows) + L"\\Temp").c_str(), nullptr);
    ASSERT_TRUE(::CreateDirectoryW(temp.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring product = temp + L"\\ContosoTranslator";
    ASSERT_TRUE(::CreateDirectoryW(product.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    ASSERT_TRUE(testutil::WriteFileBytes(product + L"\\cache.dat", "cache"));
    env_[L"TMP"] = env_[L"TEMP"] = temp;
    env_.erase(L"QVR_TEST_WRITE_TO");
    env_[L"QVR_TEST_DEL_TREE"] = L"%TEMP%\\ContosoTranslator";
    const DWORD code = RunDemo(L"/InstallSlience true");
    const std::string log = testutil::ReadFileOr(temp + L"\\" + testutil::Utf8ToWide(TodayLogName()));
    const bool kept = testutil::FileExists(product + L"\\cache.dat");
    testutil::RemoveTree(temp);
    EXPECT_EQ(code, 0u) << log;
    EXPECT_TRUE(kept) << "a protected folder was deleted";
    const std::string line = "step refused, nothing deleted: " + testutil::WideToAnsi(product) +
                             " is a protected folder (the Windows folder or a folder inside it)";
    for (const char* step : {"[QVRScriptEngine::DeleteDirectories]", "[QVRScriptEngine::DeleteDirectoriesEx]"})
        EXPECT_NE(log.find(line + " " + step), std::string::npos) << line << " " << step << "\nin\n" << log;
}

}  // namespace
