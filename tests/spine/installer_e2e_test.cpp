// The real installer executable, started as a user's program would start it.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <set>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/procutil.h"
#include "tests/common/testutil.h"
#include "tests/common/ziputil.h"
#include "tests/spine/installerrun.h"

using testutil::Child;
using namespace spinetest;

namespace {


// Runs the installer silently with a listener window whose handle goes on the command line as a
// decimal number, then checks the event file, the messages the window recorded, the dated log and
// the restart schedule.
TEST_F(InstallerRun, SilentRunRunsFiveEventsInOrderAndTellsTheListener) {
    testutil::RecordingWindow listener;
    ASSERT_TRUE(listener.hwnd());
    env_[L"QVR_TEST_INSTALL_PATH"] = dir_ + L"\\Contoso Translator";
    // The handle is cast to ULONG_PTR so that std::to_wstring prints it as a plain decimal, the
    // form the /InstallListenWnd switch is given here.
    const std::wstring args =
        L"/InstallSlience true /InstallListenWnd " + std::to_wstring(reinterpret_cast<ULONG_PTR>(listener.hwnd()));
    ASSERT_EQ(RunDemo(args), 0u);

    // Event lines are compared as UTF-8, so the wide install path is converted before it is put
    // into the expected InstallPath= line.
    const std::string installPath = testutil::WideToUtf8(dir_ + L"\\Contoso Translator");
    // Seven lines: the five QVRSE_ events, plus the two lines the script writes between
    // BeforeInstall and OnInstall. The second InstallerRun test below counts these same seven
    // lines in the first run's event file.
    const std::vector<std::string> expected = {
        "QVRSE_BeforeInit", "QVRSE_BeforeInstall",  "InstallPath=" + installPath, "global_ss_install=true",
        "QVRSE_OnInstall",  "QVRSE_BeforeComplete", "QVRSE_AfterComplete"};
    EXPECT_EQ(Events(), expected);

    // The listener must have received message 3014 exactly once, and the assertion stops here so
    // that Params(3014)[0] is never read from an empty list.
    ASSERT_EQ(listener.Count(3014), 1);
    EXPECT_EQ(listener.Params(3014)[0], (std::pair<WPARAM, LPARAM>{0, 0}));

    // The dated log: well-formed lines, the five events on the installer's
    // main thread (the log names each line's thread).
    const std::string log = Log();
    // Group 1 captures the thread id in the third bracket and group 2 the message after the source
    // bracket. Because regex_match must match the whole line, any line that differs anywhere fails
    // the assertion below.
    const std::regex line(
        "\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] \\[info\\] \\[(\\d+)\\] \\[[^ \\]]+ [A-Za-z_0-9:]+: \\d+\\] (.*)");
    std::set<std::string> threads;
    std::vector<std::string> logged;
    for (const std::string& l : Lines(log)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(l, m, line)) << "malformed log line: " << l;
        if (m[2].str().rfind("log:event QVRSE_", 0) == 0) {
            threads.insert(m[1].str());
            // substr(10) drops the ten characters of "log:event " and keeps only the event name,
            // for example "QVRSE_OnInstall".
            logged.push_back(m[2].str().substr(10));
        }
    }
    EXPECT_EQ(logged, (std::vector<std::string>{"QVRSE_BeforeInit", "QVRSE_BeforeInstall", "QVRSE_OnInstall",
                                                "QVRSE_BeforeComplete", "QVRSE_AfterComplete"}));
    // mainThread_ comes from the fixture; zero would make the set comparison below meaningless, so
    // it is asserted first.
    ASSERT_NE(mainThread_, 0u);
    // The set holds one entry only if every one of the five event lines carried the same thread
    // id.
    EXPECT_EQ(threads, std::set<std::string>{std::to_string(mainThread_)}) << "every event on the main thread";
    EXPECT_NE(log.find("strAppPath:" + installPath + "\\Tools\\"), std::string::npos) << log;

    // The base log path is scheduled for deletion at the next restart.
    HKEY key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                              KEY_QUERY_VALUE, &key),
              ERROR_SUCCESS);
    // The buffer holds 64 Ki wide characters, and bytes passes its size in bytes. On return,
    // RegQueryValueExW puts the number of bytes actually written in bytes.
    std::wstring pending(64 * 1024, L'\0');
    DWORD bytes = static_cast<DWORD>(pending.size() * sizeof(wchar_t));
    const LONG rc = ::RegQueryValueExW(key, L"PendingFileRenameOperations", nullptr, nullptr,
                                      reinterpret_cast<BYTE*>(&pending[0]), &bytes);
    ::RegCloseKey(key);
    ASSERT_EQ(rc, ERROR_SUCCESS);
    // The string is cut to the returned length, so 200 bytes leave 100 wide characters. find then
    // cannot match the zeros left in the rest of the buffer.
    pending.resize(bytes / sizeof(wchar_t));
    EXPECT_NE(pending.find(dir_ + L"\\Install.log"), std::wstring::npos);
}

TEST_F(InstallerRun, ModeChoiceOnTheRealExecutable) {
    struct Case {
        const wchar_t* args;
        const wchar_t* enable;
        const wchar_t* scriptSilent;
        bool silent;
    };
    // The table reads: the switch value "true" alone makes the run silent, but "TRUE" does not.
    // Without the exact value, the run is silent only when both the enable flag and the script
    // flag are "1". One "1" of the two is not enough.
    const Case cases[] = {
        {L"", L"0", L"0", false},
        {L"/InstallSlience true", L"0", L"0", true},
        {L"/InstallSlience TRUE", L"0", L"0", false},
        {L"/InstallSlience TRUE", L"1", L"1", true},
        {L"", L"1", L"1", true},
        {L"", L"0", L"1", false},
        {L"", L"1", L"0", false},
    };
    for (const auto& c : cases) {
        ::DeleteFileW(events_.c_str());
        env_[L"QVR_TEST_ENABLE_SS"] = c.enable;
        env_[L"QVR_TEST_SCRIPT_SS"] = c.scriptSilent;
        ASSERT_EQ(RunDemo(c.args), 0u);
        const auto ev = Events();
        const bool ranInstall = std::find(ev.begin(), ev.end(), "QVRSE_OnInstall") != ev.end();
        EXPECT_EQ(ranInstall, c.silent) << testutil::WideToUtf8(c.args) << " enable=" << c.enable[0]
                                        << " script=" << c.scriptSilent[0];
        // Whatever mode is chosen, every case must still have started with QVRSE_BeforeInit.
        ASSERT_FALSE(ev.empty());
        EXPECT_EQ(ev[0], "QVRSE_BeforeInit");
    }
}

// The first run writes its events to its own file and holds until the hold file appears, so
// events_ only ever sees the second run. The started file is its signal that it is in progress.
TEST_F(InstallerRun, SecondInstallerStopsAtTheInstanceGuardUnlessSilentSwitchIsPresent) {
    const std::wstring hold = dir_ + L"\\hold", started = dir_ + L"\\started";
    auto firstEnv = env_;
    firstEnv[L"QVR_TEST_HOLD"] = hold;
    firstEnv[L"QVR_TEST_STARTED"] = started;
    firstEnv[L"QVR_TEST_EVENTS"] = dir_ + L"\\first.txt";
    Child first;
    ASSERT_TRUE(first.Start(Quote(Exe(L"qvrinstaller_demo.exe")) + L" /InstallSlience true", firstEnv));
    ASSERT_TRUE(testutil::WaitUntil([&] { return testutil::FileExists(started); }, 60000));

    // Without the switch: back at once, no event.
    const DWORD t0 = ::GetTickCount();
    // Without the switch the second start returns 0, within 30 s and with no event.
    EXPECT_EQ(RunDemo(L""), 0u);
    EXPECT_LT(::GetTickCount() - t0, 30000u);
    EXPECT_TRUE(Events().empty());

    // With the switch (any value) it passes the guard and, one run of a
    // product at a time, waits for the first: past its bound it ends with
    // 1618, no event run.
    EXPECT_EQ(RunDemo(L"/InstallSlience true /WaitTimeout:2"), 1618u);
    EXPECT_TRUE(Events().empty());
    EXPECT_NE(Log().find("run lock: another run of this product is running; waiting for it to end (at most 2 s)"),
              std::string::npos)
        << Log();
    // The first run must still be alive, which shows the second gave up on a timeout and did not
    // wait for the first to end.
    EXPECT_TRUE(first.Running());

    // Writing the hold file releases the first run, which must then finish normally with its seven
    // event lines.
    testutil::WriteFileBytes(hold, "go");
    ASSERT_TRUE(first.Wait(60000));
    EXPECT_EQ(first.ExitCode(), 0u);
    EXPECT_EQ(Lines(testutil::ReadFileOr(dir_ + L"\\first.txt")).size(), 7u);
}

TEST_F(InstallerRun, ToolProcessesOfTheInstallFolderAreEnded) {
    const std::wstring install = dir_ + L"\\App";
    const std::wstring sleeper = Exe(L"spine_sleeper.exe");
    // run1 to run3 sit outside App, so the copies started from them run from paths that are not in
    // the install folder.
    for (const wchar_t* d : {L"\\App", L"\\App\\Tools", L"\\App\\Tools\\a", L"\\App\\Tools\\a\\deep", L"\\run1",
                             L"\\run2", L"\\run3"})
        ASSERT_TRUE(::CreateDirectoryW((dir_ + d).c_str(), nullptr));
    // Names found in the Tools folder.
    ASSERT_TRUE(::CopyFileW(sleeper.c_str(), (install + L"\\Tools\\a\\qvrtool_b.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(sleeper.c_str(), (install + L"\\Tools\\a\\qvrtool_c.EXE").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(sleeper.c_str(), (install + L"\\Tools\\qvrtool_d.exe").c_str(), FALSE));
    ASSERT_TRUE(::CopyFileW(sleeper.c_str(), (install + L"\\Tools\\a\\deep\\qvrtool_e.exe").c_str(), FALSE));
    // Running copies elsewhere, under several letter cases.
    struct Running {
        std::wstring path;
        bool ended;
    };
    // Only the copies named qvrtool_b are expected to end, in every letter case. qvrtool_b is the
    // one name at Tools\a with a lower-case .exe. The copies named after the .EXE file, the file
    // directly under Tools and the file one level deeper must keep running.
    std::vector<Running> running = {
        {dir_ + L"\\run1\\qvrtool_b.exe", true}, {dir_ + L"\\run2\\QVRTOOL_B.EXE", true},
        {dir_ + L"\\run3\\Qvrtool_B.Exe", true}, {dir_ + L"\\run1\\qvrtool_c.exe", false},
        {dir_ + L"\\run1\\qvrtool_d.exe", false}, {dir_ + L"\\run1\\qvrtool_e.exe", false},
    };
    std::vector<Child> children(running.size());
    for (size_t i = 0; i < running.size(); ++i) {
        ASSERT_TRUE(::CopyFileW(sleeper.c_str(), running[i].path.c_str(), FALSE));
        ASSERT_TRUE(children[i].Start(Quote(running[i].path)));
    }
    // The half second of pumping gives the six children time to start before the installer looks
    // for processes.
    testutil::PumpFor(500);

    env_[L"QVR_TEST_INSTALL_PATH"] = install;
    EXPECT_EQ(RunDemo(L"/InstallSlience true"), 0u);
    for (size_t i = 0; i < running.size(); ++i) {
        if (running[i].ended) {
            EXPECT_TRUE(children[i].Wait(10000)) << testutil::WideToUtf8(running[i].path);
            // Each copy that was ended must report exit code 10000.
            EXPECT_EQ(children[i].ExitCode(), 10000u) << testutil::WideToUtf8(running[i].path);
        } else {
            EXPECT_TRUE(children[i].Running()) << testutil::WideToUtf8(running[i].path);
        }
        // Every child is killed, whichever way its check went, so that no sleeper outlives the
        // test.
        children[i].Kill();
    }
    const std::string log = Log();
    EXPECT_NE(log.find("2:----qvrtool_b.exe"), std::string::npos) << log;
}

TEST_F(InstallerRun, ScriptErrorInAnEventShowsTheBoxAndEndsWithItsExitCode) {
    env_[L"QVR_TEST_ERROR_IN"] = L"QVRSE_OnInstall";
    Child child;
    ASSERT_TRUE(child.Start(Quote(Exe(L"qvrinstaller_demo.exe")) + L" /InstallSlience true", env_));
    // The run does not end by itself here: the error box holds it, so the test finds the box by
    // caption and by the child's process id.
    HWND box = testutil::WaitForTopWindow(kErrorCaption, child.Pid(), 60000);
    ASSERT_TRUE(box) << "no error box";
    const std::wstring text = testutil::DialogText(box);
    // rfind(..., 0) == 0 is a starts-with test: the text must begin with the script file name and
    // its line.
    EXPECT_EQ(text.rfind(L"events_install.lua:", 0), 0u) << testutil::WideToUtf8(text);
    EXPECT_NE(text.find(L": boom in QVRSE_OnInstall\n      <call stack>\n-> | unknown : line -1 [=[C] : line -1]\n"),
              std::wstring::npos)
        << testutil::WideToUtf8(text);
    EXPECT_NE(text.find(L"--  | inner() : line"), std::wstring::npos) << testutil::WideToUtf8(text);
    EXPECT_NE(text.find(L"[@events_install.lua : line"), std::wstring::npos);
    EXPECT_NE(text.find(L"请向我们反馈以上错误信息，以便我们改善产品质量！"), std::wstring::npos);
    EXPECT_TRUE(child.Running()) << "the process waits for the box";
    ASSERT_TRUE(testutil::PressDialogButton(box, IDOK));
    ASSERT_TRUE(child.Wait(30000));
    // Exit code 3 must follow the OK press.
    EXPECT_EQ(child.ExitCode(), 3u) << "a script error is no completed installation";
    const auto ev = Events();
    ASSERT_FALSE(ev.empty());
    // The failing event must be the last line written.
    EXPECT_EQ(ev.back(), "QVRSE_OnInstall") << "nothing runs after the failing event";
}

// Both executables are started silently and must end on their own within 60 s, with exit code 2
// and no event. A box waiting for a press would make the Wait fail.
TEST_F(InstallerRun, BrokenScriptResourcesEndTheRunQuietly) {
    for (const wchar_t* exe : {L"qvrinstaller_noconfig.exe", L"qvrinstaller_badinstall.exe"}) {
        ::DeleteFileW(events_.c_str());
        Child child;
        ASSERT_TRUE(child.Start(Quote(Exe(exe)) + L" /InstallSlience true", env_));
        ASSERT_TRUE(child.Wait(60000)) << "no box may hold the process";
        EXPECT_EQ(child.ExitCode(), 2u) << "the installer's own scripts did not load";
        EXPECT_TRUE(Events().empty()) << testutil::WideToUtf8(exe);
    }
}

TEST_F(InstallerRun, StartCleansEarlierLogsOfTheTemporaryFolder) {
    const struct {
        const wchar_t* name;
        bool kept;
    } files[] = {
        {L"Install_2020-01-01.log", false}, {L"Install_other", false},        {L"install_2020-02-02.log", true},
        {L"Install.log", false} /* deleted at start */, {L"Setup_2020-01-01.log", true},
    };
    for (const auto& f : files) ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\" + f.name, "old"));
    ASSERT_EQ(RunDemo(L"/InstallSlience true"), 0u);
    for (const auto& f : files)
        EXPECT_EQ(testutil::FileExists(dir_ + L"\\" + f.name), f.kept) << testutil::WideToUtf8(f.name);
    EXPECT_FALSE(Log().empty());
    // A second start on the same day appends to the same file.
    const size_t before = Log().size();
    ASSERT_EQ(RunDemo(L"/InstallSlience true"), 0u);
    EXPECT_GT(Log().size(), before);
}

// A skin package that cannot be built shows the framework's box, says why in
// the log, and ends the run with the exit code of a window that could not be
// created: no installation took place.
TEST_F(InstallerRun, ASkinThatCannotBeBuiltEndsWithTheBoxAndExitCode1) {
    // The entry declares an uncompressed size of 4000 bytes, which its real content does not have,
    // so unzipping it fails.
    ziputil::Entry lying{"Layout/Layout.xml", "<Window><VerticalLayout/></Window>"};
    lying.uncSizeOverride = 4000;
    struct Case {
        const char* what;
        std::string zip;
        const char* why;  // part of the reason the log gives
    };
    for (const Case& c : {
             Case{"a layout that does not parse",
                  ziputil::BuildZip({{"Layout/Layout.xml", "<Window><VerticalLayout></Window>"}}),
                  "could not be built: Unmatched closing tag"},
             Case{"an entry lying about its size", ziputil::BuildZip({lying}), "could not be built: Could not unzip file"},
             Case{"a layout without a control", ziputil::BuildZip({{"Layout/Layout.xml", "<Window/>"}}),
                  "could not be built: the layout holds no control"},
         }) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh numbered folder as TMP and TEMP, so its dated log is read from
        // run and not mixed with another case's log.
        const std::wstring run = dir_ + L"\\" + testutil::Utf8ToWide(std::to_string(counter_++));
        ASSERT_TRUE(::CreateDirectoryW(run.c_str(), nullptr));
        env_[L"TMP"] = env_[L"TEMP"] = run;
        const std::wstring exe = DemoWithSkin(run, c.zip);
        ASSERT_FALSE(exe.empty()) << "the installer with the skin could not be made";
        Child child;
        ASSERT_TRUE(child.Start(Quote(exe), env_));
        // The box is found by the caption "SkinUI" within the child's process; the exact text is
        // then checked before OK is pressed.
        HWND box = testutil::WaitForTopWindow(L"SkinUI", child.Pid(), 60000);
        ASSERT_TRUE(box) << "no box";
        EXPECT_EQ(testutil::DialogText(box), L"加载资源文件失败：Layout/Layout.xml");
        ASSERT_TRUE(testutil::PressDialogButton(box, IDOK));
        ASSERT_TRUE(child.Wait(60000));
        EXPECT_EQ(child.ExitCode(), 1u) << "no window, no installation";
        const std::string log = testutil::ReadFileOr(run + L"\\" + testutil::Utf8ToWide(TodayLogName()));
        // The log gives the reason: a shared prefix followed by each case's own message, for
        // example "... could not be built: the layout holds no control".
        const std::string why = std::string("no window: the skin's Layout/Layout.xml ") + c.why;
        EXPECT_NE(log.find(why), std::string::npos) << log;
        EXPECT_NE(log.find("run ends: window not created (exit code 1)"), std::string::npos) << log;
        const auto ev = Events();
        EXPECT_TRUE(std::find(ev.begin(), ev.end(), "QVRSE_BeforeInstall") == ev.end()) << "nothing was installed";
    }
}

// --- the installer window, driven by messages -------------------------------------------------


// A skin of the window's named controls in plain colours: the install page's
// four pictures are flat colours (a picture is told by its colour on the
// screen) changing every 600 ms, and the first page has the
// InstallSearchServer option, magenta, at kSearchOption.
constexpr SkinPoints kPictureSkin{{60, 25}, {60, 25}, {60, 25}, {288, 12}};
// The spot lies inside the Option's float rectangle 150,30,250,50, where the skin paints magenta.
constexpr POINT kSearchOption{200, 40};
// The spot lies in the install page's background, where the current picture's flat colour shows.
constexpr POINT kPictureSpot{150, 100};
constexpr COLORREF kPictureColours[] = {RGB(0xC0, 0, 0), RGB(0, 0xC0, 0), RGB(0, 0, 0xC0), RGB(0xC0, 0xC0, 0)};

// The layout names the controls the installer looks up: three pages in TabMain, the close button
// and an install path field fed from $global_install_path$. The install page's background is
// InstallBk0.png, with Tag 600. The four PNGs added below are the pictures.
std::string PictureSkin() {
    std::vector<ziputil::Entry> entries = {{"Layout/Layout.xml",
        "<Window size=\"300,200\" caption=\"0,0,0,0\"><Container>"
        "<TabLayout name=\"TabMain\">"
        "<VerticalLayout name=\"VertInitView\" bkcolor=\"#FFFFFFFF\">"
        "<Button name=\"BtnInstall\" float=\"true\" pos=\"10,10,110,40\" bkcolor=\"#FF00FF00\"/>"
        "<Option name=\"InstallSearchServer\" float=\"true\" pos=\"150,30,250,50\" bkcolor=\"#FFFF00FF\"/>"
        "<RichEdit name=\"EditInstallPath\" float=\"true\" pos=\"10,80,290,110\" text=\"$global_install_path$\" "
        "userdata=\"InstallPath\"/>"
        "</VerticalLayout>"
        "<VerticalLayout name=\"VertInstallView\" bkimage=\"Image/InstallBk0.png\" Tag=\"600\">"
        "<Control/><Progress name=\"ProgressInstall\" height=\"10\"/></VerticalLayout>"
        "<VerticalLayout name=\"VertCompleteView\" bkcolor=\"#FF000080\">"
        "<Button name=\"BtnStart\" float=\"true\" pos=\"10,10,110,40\" bkcolor=\"#FF00FF00\"/></VerticalLayout>"
        "</TabLayout>"
        "<HorizontalLayout name=\"HorizCaptionBtn\" float=\"true\" pos=\"0,0,300,24\">"
        "<Control/><Button name=\"BtnClose\" width=\"24\" bkcolor=\"#FFFF0000\"/></HorizontalLayout>"
        "</Container></Window>"}};
    for (int i = 0; i < 4; ++i) {
        const COLORREF c = kPictureColours[i];
        std::vector<uint8_t> rgba;
        // 64 pixels of four bytes each make the 8 × 8 RGBA image, which is 256 bytes of one opaque
        // colour.
        for (int n = 0; n < 64; ++n) rgba.insert(rgba.end(), {GetRValue(c), GetGValue(c), GetBValue(c), 255});
        entries.push_back({"Image/InstallBk" + std::to_string(i) + ".png", ziputil::EncodePng(8, 8, rgba)});
    }
    return ziputil::BuildZip(entries);
}

// The colour on the screen at a point of a window's client area.
COLORREF ScreenColour(HWND window, POINT pt) {
    ::ClientToScreen(window, &pt);
    // A DC for the whole screen, so the pixel is read from what is actually shown, with any window
    // on top included.
    const nq::scoped_getdc screen(nullptr);
    return ::GetPixel(screen.get(), pt.x, pt.y);
}

// Each channel may differ by at most 23. For example, 0xC0 read as 0xB0 (16 off) still counts as
// near, but as 0xA0 (32 off) it does not.
bool Near(COLORREF a, COLORREF b) {
    return std::abs(GetRValue(a) - GetRValue(b)) < 24 && std::abs(GetGValue(a) - GetGValue(b)) < 24 &&
           std::abs(GetBValue(a) - GetBValue(b)) < 24;
}

// The pictures the install page showed while `watching` held, each change
// once, by their index (-1: none of them).
std::vector<int> WatchPictures(HWND window, const std::function<bool()>& watching) {
    std::vector<int> shown;
    while (watching()) {
        const COLORREF c = ScreenColour(window, kPictureSpot);
        int index = -1;
        // The four colours are far apart, so at most one matches. A pixel that matches none, such
        // as a page in transition, leaves the index at -1 and is ignored.
        for (int i = 0; i < 4; ++i)
            if (Near(c, kPictureColours[i])) index = i;
        // Only a change is recorded, so a picture seen across many polls appears once, as in 0, 0,
        // 1, 1, 2 giving {0, 1, 2}.
        if (index >= 0 && (shown.empty() || shown.back() != index)) shown.push_back(index);
        testutil::PumpFor(25);  // the listener window takes its messages meanwhile
    }
    return shown;
}

bool Has(const std::vector<std::string>& events, const std::string& event) {
    return std::find(events.begin(), events.end(), event) != events.end();
}

// One installation through the window, with a listener window: the
// completion message comes once, only after the worker's events ended; the
// bar waits at 98 % while QVRSE_OnInstall runs (the script reads its position);
// QVRSE_AfterComplete runs on the start button only; the completion page
// closes without the question; without the completion page the product starts
// at once; a backup folder that fails the folder check stops the install button.
// The app id 123 turns the install page's pictures 1, 2, 3, 0, 1... and keeps
// the InstallSearchServer option; another app id keeps the first picture,
// hides the option and names the instance after itself.
TEST_F(InstallerRun, InstallerWindowRuns) {
    enum class End { kCardThenClose, kStart, kNoCompletionPage, kBadBackup };
    struct Case {
        const char* what;
        End end;
        bool hold98;
        // Default member initializers let the first four cases name only what, end and hold98, and
        // take the shipped skin and app id 123.
        const SkinPoints* skin = &kShippedSkin;  // kPictureSkin: the pictures are watched
        int appId = 123;
    };
    for (const Case& c : {Case{"card, then the close button", End::kCardThenClose, true},
                          Case{"the start button", End::kStart, false},
                          Case{"global_show_completewindow false", End::kNoCompletionPage, false},
                          Case{"a backup folder that is refused", End::kBadBackup, false},
                          // The worker holds at 98 %: the install page stays for some 18 s.
                          Case{"app id 123: the pictures turn", End::kStart, true, &kPictureSkin, 123},
                          Case{"app id 7: one picture", End::kStart, true, &kPictureSkin, 7}}) {
        SCOPED_TRACE(c.what);
        const SkinPoints& at = *c.skin;
        // The skin is identified by pointer, because only the address of kPictureSkin marks the
        // cases whose pictures are watched.
        const bool pictures = c.skin == &kPictureSkin;
        const std::wstring run = dir_ + L"\\w" + std::to_wstring(counter_++);
        ASSERT_TRUE(::CreateDirectoryW(run.c_str(), nullptr));
        std::string skin;
        if (pictures)
            skin = PictureSkin();
        else
            ASSERT_TRUE(testutil::ReadFileBytes(QVR_TEST_SKIN_ZIP, skin));
        const std::wstring exe = DemoWithSkin(run, skin);
        ASSERT_FALSE(exe.empty());
        ::DeleteFileW(events_.c_str());
        auto env = env_;
        env[L"TMP"] = env[L"TEMP"] = run;
        env[L"QVR_TEST_INSTALL_PATH"] = run + L"\\Contoso Translator";
        env[L"QVR_TEST_MAIN_APP"] = L"no-such-product.exe";
        env[L"QVR_TEST_SHOW_COMPLETE"] = c.end == End::kNoCompletionPage ? L"0" : L"1";
        if (c.hold98) env[L"QVR_TEST_HOLD_98"] = L"1";
        if (c.end == End::kBadBackup) env[L"QVR_TEST_BACKUP"] = L"relative\\backup";
        env[L"QVR_TEST_APP_ID"] = std::to_wstring(c.appId);
        // The instance is named after the app id when no name is configured.
        const std::wstring instance = L"Global\\{A043B702-166A-4FB8-9733-E2BC4713F36F}" + std::to_wstring(c.appId);
        // Only app id 123 keeps the fixture's mutex name. For other ids the variable is removed,
        // so the instance must be named from the app id, and OpenMutexW below checks that.
        if (c.appId != 123) env.erase(L"QVR_TEST_MUTEX");
        testutil::RecordingWindow listener;
        Child child;
        ASSERT_TRUE(child.Start(Quote(exe) + L" /InstallListenWnd " +
                                    std::to_wstring(reinterpret_cast<ULONG_PTR>(listener.hwnd())),
                                env));
        const HWND window = WaitForInstallerWindow(child.Pid(), 60000);
        ASSERT_TRUE(window) << "no installer window";
        testutil::PumpFor(500);
        if (pictures) {
            EXPECT_EQ(Near(ScreenColour(window, kSearchOption), RGB(0xFF, 0, 0xFF)), c.appId == 123)
                << "InstallSearchServer is shown for the app id 123 only";
        }
        if (c.appId != 123) {
            // OpenMutexW succeeds only if a mutex of exactly that name exists, which here means
            // the installer created it.
            const nq::unique_handle named(::OpenMutexW(SYNCHRONIZE, FALSE, instance.c_str()));
            EXPECT_TRUE(named) << "the instance is named after the app id";
        }
        ClickAt(window, at.install);
        if (pictures) {
            // Watched while the install page shows (until the completion).
            const DWORD start = ::GetTickCount();
            // Watching stops at the first 3014 or after 12 s, whichever comes first.
            const std::vector<int> shown = WatchPictures(window, [&] {
                return listener.Count(3014) == 0 && ::GetTickCount() - start < 12000;
            });
            // For app id 123, the expected list cycles from 0 to the length that was seen; 5
            // changes give {0, 1, 2, 3, 0}. For other ids it stays {0}, so any second picture
            // fails.
            std::vector<int> expected = {0};
            if (c.appId == 123)
                while (expected.size() < shown.size()) expected.push_back((expected.back() + 1) % 4);
            EXPECT_EQ(shown, expected) << "pictures in the order shown";
            // Eight changes at 600 ms each take about 4.8 s, which fits in the watch while the
            // worker holds at 98 %.
            if (c.appId == 123) EXPECT_GE(shown.size(), 8u) << "the pictures turn every 600 ms";
        }

        // A relative backup folder is refused with an error box. After OK, no install event may
        // have run. Closing from the first page asks a question, and after OK the process ends
        // with 0 and without 3014.
        if (c.end == End::kBadBackup) {
            const HWND box = testutil::WaitForTopWindow(L"错误", child.Pid(), 30000);
            ASSERT_TRUE(box) << "no box for the backup folder";
            EXPECT_EQ(testutil::DialogText(box), L"备份路径非法，请重新修改！");
            ASSERT_TRUE(testutil::PressDialogButton(box, IDOK));
            testutil::PumpFor(500);
            EXPECT_FALSE(Has(Events(), "QVRSE_BeforeInstall")) << "the install button stops";
            ClickAt(window, at.close);
            const HWND question = testutil::WaitForTopWindow(L"提醒", child.Pid(), 30000);
            ASSERT_TRUE(question) << "the first page asks before closing";
            ASSERT_TRUE(testutil::PressDialogButton(question, IDOK));
            ASSERT_TRUE(child.Wait(30000));
            EXPECT_EQ(child.ExitCode(), 0u);
            EXPECT_EQ(listener.Count(3014), 0);
            continue;
        }

        // The script writes pos=98 when it reads the bar at 98 %. A further second without 3014
        // shows that the completion waits for the worker.
        if (c.hold98) {
            // The script saw 98 % and is still in QVRSE_OnInstall: no completion yet.
            ASSERT_TRUE(testutil::WaitUntil([&] { return Has(Events(), "pos=98"); }, 90000))
                << "the script never read 98 %";
            testutil::PumpFor(1000);
            EXPECT_EQ(listener.Count(3014), 0) << "completion told while the worker runs";
        }
        ASSERT_TRUE(testutil::WaitUntil([&] { return listener.Count(3014) > 0; }, 120000)) << "no 3014";
        const auto atCompletion = Events();
        EXPECT_TRUE(Has(atCompletion, "QVRSE_BeforeComplete")) << "3014 before the worker's events ended";
        if (c.hold98) {
            // Read twice, three seconds apart: the bar held at 98 % until the worker ended.
            EXPECT_EQ(std::count(atCompletion.begin(), atCompletion.end(), "pos=98"), 2);
        }

        switch (c.end) {
        case End::kCardThenClose:
            testutil::PumpFor(1000);
            ClickAt(window, at.card);
            testutil::PumpFor(1500);
            EXPECT_FALSE(Has(Events(), "QVRSE_AfterComplete")) << "a card is not the start button";
            ClickAt(window, at.close);
            break;
        case End::kStart:
            testutil::PumpFor(1000);
            ClickAt(window, at.start);
            break;
        // The case without a completion page needs no click.
        default:
            break;  // the window goes by itself
        }
        // No question on the completion page: the process ends without a box.
        ASSERT_TRUE(testutil::WaitUntil([&] { return !child.Running(); }, 30000)) << "the window stayed";
        EXPECT_EQ(child.ExitCode(), 0u);
        testutil::PumpFor(200);
        // The 200 ms pump lets any late message arrive before the count is checked, so a second
        // 3014 would be caught.
        EXPECT_EQ(listener.Count(3014), 1) << "3014 exactly once";
        // Every case that reaches this line, except card-then-close, must have run
        // QVRSE_AfterComplete, including the one with no completion page, where no button was
        // pressed.
        EXPECT_EQ(Has(Events(), "QVRSE_AfterComplete"), c.end != End::kCardThenClose);
    }
}

}  // namespace
