// What deployment systems read of a run of the installer: exit code 3010 when
// files wait for the next restart (0 with /NoRestartCode), the log in the file
// named by /LOG, and one run of a product at a time (a second silent run
// waits, bounded by /WaitTimeout, and ends with 1618 past the bound having
// changed nothing; a child run of the run that holds the lock does not wait).
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/linkutil.h"
#include "tests/common/procutil.h"
#include "tests/common/testutil.h"
#include "tests/spine/installerrun.h"

using testutil::Child;
using namespace spinetest;

namespace {

constexpr DWORD kBound = 90000;

// PendingFileRenameOperations as (source, destination) pairs, without "\??\"
// and without the "!" that marks a destination to be replaced; an empty
// destination is a deletion.
std::vector<std::pair<std::wstring, std::wstring>> PendingOperations() {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_QUERY_VALUE,
                        key.put()) != ERROR_SUCCESS)
        return out;
    DWORD bytes = 0;
    if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
        return out;
    std::wstring data(bytes / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr,
                           reinterpret_cast<BYTE*>(&data[0]), &bytes) != ERROR_SUCCESS)
        return out;
    std::vector<std::wstring> names;
    for (size_t at = 0; at < bytes / sizeof(wchar_t);) {
        const size_t end = data.find(L'\0', at);
        std::wstring name = data.substr(at, end - at);
        if (name.rfind(L"!", 0) == 0) name = name.substr(1);
        if (name.rfind(L"\\??\\", 0) == 0) name = name.substr(4);
        names.push_back(name);
        at = end + 1;
    }
    for (size_t i = 0; i + 1 < names.size(); i += 2) out.emplace_back(names[i], names[i + 1]);
    return out;
}

bool PendingOperation(const std::wstring& source, const std::wstring& destination) {
    for (const auto& op : PendingOperations())
        if (_wcsicmp(op.first.c_str(), source.c_str()) == 0 && _wcsicmp(op.second.c_str(), destination.c_str()) == 0)
            return true;
    return false;
}

// Files of `folder` whose names start with `prefix` (hidden ones included).
std::vector<std::wstring> FilesStartingWith(const std::wstring& folder, const std::wstring& prefix) {
    std::vector<std::wstring> out;
    WIN32_FIND_DATAW fd;
    nq::unique_hfind find(::FindFirstFileW((folder + L"\\" + prefix + L"*").c_str(), &fd));
    if (!find) return out;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) out.push_back(folder + L"\\" + fd.cFileName);
    } while (::FindNextFileW(find.get(), &fd));
    return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::string Utf8(const std::wstring& s) { return testutil::WideToUtf8(s); }

// The configuration chunk as the installer carries it.
std::string ConfigurationChunk() {
    std::string bytes;
    HMODULE module = ::LoadLibraryExW(Exe(L"qvrinstaller_demo.exe").c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return bytes;
    if (HRSRC res = ::FindResourceW(module, L"GLOBAL_VAR.LUAC", L"LUA")) {
        const char* data = static_cast<const char*>(::LockResource(::LoadResource(module, res)));
        if (data) bytes.assign(data, ::SizeofResource(module, res));
    }
    ::FreeLibrary(module);
    return bytes;
}

class Deployment : public InstallerRun {
protected:
    Child StartDemo(const std::wstring& args, const std::map<std::wstring, std::wstring>& env) {
        Child child;
        EXPECT_TRUE(child.Start(Quote(Exe(L"qvrinstaller_demo.exe")) + L" " + args, env));
        return child;
    }
    std::string LogOf(const std::wstring& tmp) const {
        return testutil::ReadFileOr(tmp + L"\\" + testutil::Utf8ToWide(TodayLogName()));
    }
};

// ---------------------------------------------------------------------------
// Exit code 3010.

// A run whose script left work for the restart ends with 3010; the opt-out
// keeps 0; a run that left nothing ends with 0.
TEST_F(Deployment, WorkLeftForTheRestartGives3010UnlessOptedOut) {
    const std::wstring target = dir_ + L"\\leftover.tmp";
    struct Case {
        const char* what;
        bool scheduleDelete;
        const wchar_t* args;
        DWORD exitCode;
    };
    const Case cases[] = {
        {"nothing left", false, L"/InstallSlience true", 0},
        {"a delete at restart", true, L"/InstallSlience true", 3010},
        {"a delete at restart, opted out", true, L"/InstallSlience true /NoRestartCode", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(events_.c_str());
        ASSERT_TRUE(testutil::WriteFileBytes(target, "left"));
        auto env = env_;
        if (c.scheduleDelete) env[L"QVR_TEST_AT_RESTART"] = target;
        EXPECT_EQ(testutil::Run(Quote(Exe(L"qvrinstaller_demo.exe")) + L" " + c.args, env, kBound), c.exitCode);
        const auto events = Events();
        EXPECT_TRUE(Has(events, "QVRSE_AfterComplete")) << testutil::ReadFileOr(events_);
        if (c.scheduleDelete) {
            EXPECT_TRUE(Has(events, "at_restart=true"));
            EXPECT_TRUE(PendingOperation(target, L""));
        }
        EXPECT_NE(Log().find("silent run ends with exit code " + std::to_string(c.exitCode)), std::string::npos)
            << Log();
    }
}

// A resource the script extracts over a file that a running program holds
// open: renamed aside when the holder lets it be renamed (the new bytes under
// the real name at once, the old ones deleted at restart), else the new bytes
// wait beside it and replace it at restart. Both complete with 3010.
TEST_F(Deployment, ExtractedResourceReplacesAHeldOpenFile) {
    const std::string chunk = ConfigurationChunk();
    ASSERT_FALSE(chunk.empty());
    struct Case {
        const char* what;
        DWORD share;
        bool inPlaceNow;
    };
    const Case cases[] = {
        {"held, rename allowed", FILE_SHARE_READ | FILE_SHARE_DELETE, true},
        {"held, no rename either", FILE_SHARE_READ, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(events_.c_str());
        const std::wstring name = L"Uninst" + std::to_wstring(n++) + L".dar0";
        const std::wstring target = dir_ + L"\\" + name;
        ASSERT_TRUE(testutil::WriteFileBytes(target, "old version"));
        nq::unique_hfile hold(::CreateFileW(target.c_str(), GENERIC_READ, c.share, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);
        auto env = env_;
        env[L"QVR_TEST_EXTRACT"] = target;
        EXPECT_EQ(testutil::Run(Quote(Exe(L"qvrinstaller_demo.exe")) + L" /InstallSlience true", env, kBound), 3010u);
        EXPECT_TRUE(Has(Events(), "extract=true")) << testutil::ReadFileOr(events_);
        hold.reset();

        if (c.inPlaceNow) {
            EXPECT_EQ(testutil::ReadFileOr(target), chunk) << "the new bytes under the real name";
            // The old file was moved aside (into the run's journal, which
            // keeps it until the run ends), then deleted: the holder lets it
            // be deleted while open, so it is gone once the holder closes it,
            // or else at the restart. Nothing of it is left beside the file.
            for (const auto& op : PendingOperations())
                if (op.second.empty() && testutil::ReadFileOr(op.first) == "old version") ::DeleteFileW(op.first.c_str());
            for (const std::wstring& f : FilesStartingWith(dir_, name))
                EXPECT_NE(testutil::ReadFileOr(f), "old version") << testutil::WideToUtf8(f);
        } else {
            EXPECT_EQ(testutil::ReadFileOr(target), "old version");
            const auto side = FilesStartingWith(dir_, name + L".~");
            ASSERT_EQ(side.size(), 1u);
            EXPECT_EQ(testutil::ReadFileOr(side[0]), chunk);
            EXPECT_TRUE(PendingOperation(side[0], target)) << "the new file takes the name at the restart";
        }
    }
}

// ---------------------------------------------------------------------------
// /LOG

TEST_F(Deployment, LogGoesAlsoToTheFileTheCallerNames) {
    // A new file in a folder with spaces and Chinese.
    const std::wstring folder = dir_ + L"\\部署 日志\\Contoso 翻译";
    const std::wstring fresh = folder + L"\\install run.log";
    // An existing file: appended to.
    const std::wstring existing = dir_ + L"\\existing.log";
    ASSERT_TRUE(testutil::WriteFileBytes(existing, "earlier line\r\n"));
    // A folder that is a file: nothing can be written there.
    ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\not a folder", "x"));
    const std::wstring unwritable = dir_ + L"\\not a folder\\x.log";
    // The installer runs elevated: a folder that does not exist is not made,
    // a relative name (read against whatever the current folder is) and a
    // name through a link are not used.
    const std::wstring missing = dir_ + L"\\no such folder\\x.log";
    const std::wstring victim = dir_ + L"\\victim", link = dir_ + L"\\link";
    ASSERT_TRUE(::CreateDirectoryW(victim.c_str(), nullptr));
    std::string why;
    const bool linked = testutil::MakeDirectoryLink(link, victim, &why);
    struct Unlink {
        std::wstring path;
        ~Unlink() {
            if (!path.empty()) testutil::RemoveLink(path);
        }
    } unlink{linked ? link : L""};

    struct Case {
        const char* what;
        std::wstring args;
        std::wstring file;  // empty: no copy expected
        std::string before;  // what the file held before the run
        std::string datedLogSays;
    };
    std::vector<Case> cases = {
        {"new file, /LOG=\"...\"", L"/LOG=\"" + fresh + L"\"", fresh, "", "log also written to "},
        {"quoted as a whole by the launcher", L"\"/LOG=" + fresh + L"\"", fresh, "", "log also written to "},
        {"existing file, /LOG:", L"/LOG:\"" + existing + L"\"", existing, "earlier line\r\n", "log also written to "},
        {"unwritable place", L"/LOG=\"" + unwritable + L"\"", L"", "",
         "the log requested by /LOG cannot be written to "},
        {"missing folder", L"/LOG=\"" + missing + L"\"", L"", "", "its folder does not exist or cannot be opened"},
        {"relative name", L"/LOG=relative.log", L"", "", "a relative path is not used by an elevated run"},
    };
    if (linked)
        cases.push_back({"through a link", L"/LOG=\"" + link + L"\\x.log\"", L"", "", "its folder is reached through a link"});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ::DeleteFileW(events_.c_str());
        ::DeleteFileW((dir_ + L"\\" + testutil::Utf8ToWide(TodayLogName())).c_str());
        if (c.file == fresh) {
            testutil::RemoveTree(dir_ + L"\\部署 日志");
            ASSERT_EQ(::SHCreateDirectoryExW(nullptr, folder.c_str(), nullptr), ERROR_SUCCESS);
        }
        EXPECT_EQ(RunDemo(L"/InstallSlience true " + c.args, kBound), 0u);
        EXPECT_TRUE(Has(Events(), "QVRSE_AfterComplete")) << "the run completes";
        const std::string dated = Log();
        EXPECT_NE(dated.find(c.datedLogSays), std::string::npos) << dated;
        if (c.file.empty()) {
            EXPECT_FALSE(testutil::FileExists(unwritable));
            EXPECT_FALSE(testutil::FileExists(dir_ + L"\\no such folder")) << "no folder is made";
            EXPECT_FALSE(testutil::FileExists(victim + L"\\x.log")) << "nothing written through the link";
            continue;
        }
        const std::string copy = testutil::ReadFileOr(c.file, "<none>");
        ASSERT_EQ(copy.compare(0, c.before.size(), c.before), 0) << "earlier content kept:\n" << copy;
        const std::string added = copy.substr(c.before.size());
        // The run's lines from the moment the switch was read, the last one included.
        EXPECT_NE(added.find("log:event QVRSE_OnInstall"), std::string::npos) << added;
        EXPECT_NE(added.find("silent run ends with exit code 0"), std::string::npos) << added;
        EXPECT_NE(dated.find(added.substr(added.find("log:event QVRSE_BeforeInit"))), std::string::npos)
            << "the same lines as the dated log";
    }
}

// ---------------------------------------------------------------------------
// One run at a time

// Two silent runs of one product started 0.5 s apart: the second waits for
// the first and then runs; the events never interleave.
TEST_F(Deployment, SecondSilentRunWaitsForTheFirst) {
    const std::wstring tmp2 = dir_ + L"\\second";
    ASSERT_TRUE(::CreateDirectoryW(tmp2.c_str(), nullptr));
    auto first = env_;
    first[L"QVR_TEST_SLOW_MS"] = L"3000";
    auto second = env_;
    second[L"TMP"] = second[L"TEMP"] = tmp2;

    Child a = StartDemo(L"/InstallSlience true", first);
    ::Sleep(500);
    Child b = StartDemo(L"/InstallSlience true", second);
    ASSERT_TRUE(a.Wait(kBound));
    ASSERT_TRUE(b.Wait(kBound));
    EXPECT_EQ(a.ExitCode(), 0u);
    EXPECT_EQ(b.ExitCode(), 0u);

    const auto events = Events();
    const std::vector<std::string> one = {"QVRSE_BeforeInit", "QVRSE_BeforeInstall", "QVRSE_OnInstall",
                                          "QVRSE_BeforeComplete", "QVRSE_AfterComplete"};
    std::vector<std::string> names;
    for (const auto& e : events)
        if (e.rfind("QVRSE_", 0) == 0) names.push_back(e);
    std::vector<std::string> twice = one;
    twice.insert(twice.end(), one.begin(), one.end());
    EXPECT_EQ(names, twice) << "one run after the other:\n" << testutil::ReadFileOr(events_);

    const std::string log2 = LogOf(tmp2);
    EXPECT_NE(log2.find("run lock: another run of this product is running; waiting for it to end (at most 600 s)"),
              std::string::npos)
        << log2;
    EXPECT_NE(log2.find("run lock: the other run ended; going on after "), std::string::npos) << log2;
    EXPECT_EQ(LogOf(dir_).find("waiting for it to end"), std::string::npos) << "the first did not wait";
}

// Past the bound the second run ends with 1618 before its first event.
TEST_F(Deployment, SecondRunPastTheBoundEndsBusyHavingChangedNothing) {
    const std::wstring tmp2 = dir_ + L"\\second";
    const std::wstring events2 = dir_ + L"\\events2.txt";
    ASSERT_TRUE(::CreateDirectoryW(tmp2.c_str(), nullptr));
    auto first = env_;
    first[L"QVR_TEST_SLOW_MS"] = L"8000";
    auto second = env_;
    second[L"TMP"] = second[L"TEMP"] = tmp2;
    second[L"QVR_TEST_EVENTS"] = events2;
    second[L"QVR_TEST_AT_RESTART"] = dir_ + L"\\never.tmp";

    Child a = StartDemo(L"/InstallSlience true", first);
    ::Sleep(500);
    const DWORD t0 = ::GetTickCount();
    Child b = StartDemo(L"/InstallSlience true /WaitTimeout:2", second);
    ASSERT_TRUE(b.Wait(kBound));
    const DWORD took = ::GetTickCount() - t0;
    EXPECT_EQ(b.ExitCode(), 1618u);
    EXPECT_TRUE(a.Running()) << "the second gave up while the first still ran";
    EXPECT_GE(took, 2000u);
    EXPECT_FALSE(testutil::FileExists(events2)) << "no event of the second run:\n" << testutil::ReadFileOr(events2);
    const std::string log2 = LogOf(tmp2);
    EXPECT_NE(log2.find("waiting for it to end (at most 2 s)"), std::string::npos) << log2;
    EXPECT_NE(log2.find("run ends: another installation of this product is running (exit code 1618)"),
              std::string::npos)
        << log2;
    ASSERT_TRUE(a.Wait(kBound));
    EXPECT_EQ(a.ExitCode(), 0u);
}

// A run that starts the product's silent installer itself while it holds the
// lock: the child sees that its parent holds it and does not wait.
TEST_F(Deployment, ChildOfTheRunThatHoldsTheLockDoesNotWait) {
    auto env = env_;
    env[L"QVR_TEST_CHILD"] = L"/InstallSlience true /WaitTimeout:5";
    EXPECT_EQ(testutil::Run(Quote(Exe(L"qvrinstaller_demo.exe")) + L" /InstallSlience true", env, kBound), 0u);
    const auto events = Events();
    EXPECT_TRUE(Has(events, "child started=true")) << testutil::ReadFileOr(events_);
    EXPECT_TRUE(Has(events, "child completed")) << testutil::ReadFileOr(events_);
    EXPECT_NE(Log().find("run lock: held by the parent process "), std::string::npos) << Log();
}

}  // namespace
