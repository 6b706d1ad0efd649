// The run's change journal under the script functions: what a script changes
// (folders, files created, overwritten, deleted; registry keys and values)
// is put back by a rollback, kept by a commit, and a journal still written by
// a running installer is left alone by the recovery of another start.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/scriptcase.h"
#include "tests/common/testutil.h"
#include "tests/common/treeutil.h"
#include "tests/scriptapi_files/restartlist.h"
#include "utility/qvrscriptengine/qvrjournal.h"
#include "utility/qvrscriptengine/qvrscriptengine.h"

namespace {

const wchar_t kKey[] = L"Software\\QVRJournalTest";
const wchar_t kProduct[] = L"QVRJournalTest";

// Files (with contents) and the test key's values, as "name=content" lines.
std::map<std::wstring, std::string> State(const std::wstring& dir) {
    std::map<std::wstring, std::string> out;
    for (const auto& entry : testutil::ListTree(dir))
        out[entry] = entry.back() == L'\\' ? "" : testutil::ReadFileOr(dir + L"\\" + entry, "?");
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_CURRENT_USER, kKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS) {
        out[L"<key>"] = "";
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            BYTE data[512];
            DWORD n = 256, size = sizeof data, type = 0;
            if (::RegEnumValueW(key.get(), i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
            out[std::wstring(L"<value>") + name] = std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), size);
        }
        nq::unique_hkey sub;
        if (::RegOpenKeyExW(key.get(), L"Sub", 0, KEY_READ, sub.put()) == ERROR_SUCCESS) out[L"<key>Sub"] = "";
    }
    return out;
}

// A state without the open journal's own folder.
std::map<std::wstring, std::string> WithoutJournal(std::map<std::wstring, std::string> state) {
    for (auto it = state.begin(); it != state.end();)
        it = it->first.rfind(L"~sub.rollback.", 0) == 0 ? state.erase(it) : std::next(it);
    return state;
}

std::string Q(const std::wstring& path) {
    std::string s = testutil::WideToUtf8(path), out;
    for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "'" + out + "'";
}

class Journal : public testing::Test {
protected:
    void SetUp() override {
        base_ = testutil::MakeTempDir(L"journal");
        ASSERT_FALSE(base_.empty());
        ::SHDeleteKeyW(HKEY_CURRENT_USER, kKey);
        // What is there before the run.
        ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\existing.txt", "old"));
        ASSERT_TRUE(::CreateDirectoryW((base_ + L"\\gone").c_str(), nullptr));
        ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\gone\\inner.txt", "inner"));
        ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\source.txt", "new"));
        nq::unique_hkey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        const wchar_t old[] = L"old";
        ::RegSetValueExW(key.get(), L"Changed", 0, REG_SZ, reinterpret_cast<const BYTE*>(old), sizeof old);
        ::RegSetValueExW(key.get(), L"Deleted", 0, REG_SZ, reinterpret_cast<const BYTE*>(old), sizeof old);
        before_ = State(base_);
        ASSERT_TRUE(qvrjournal::Begin(base_ + L"\\app\\sub", kProduct));
        ASSERT_TRUE(qvrjournal::Active());
    }
    void TearDown() override {
        qvrjournal::Rollback();
        qvrjournal::ResetStop();
        ::SHDeleteKeyW(HKEY_CURRENT_USER, kKey);
        testutil::RemoveTree(base_);
    }
    // One installation's changes through the script functions.
    void Change() {
        const std::string script =
            "assert(Lua_CreateDirectory(" + Q(base_ + L"\\app\\sub") + "))\n"
            "assert(Lua_CopyFile(" + Q(base_ + L"\\source.txt") + ", " + Q(base_ + L"\\app\\sub\\copy.txt") + "))\n"
            "assert(Lua_CopyFile(" + Q(base_ + L"\\source.txt") + ", " + Q(base_ + L"\\existing.txt") + "))\n"
            "Lua_DelFileRecursive(" + Q(base_ + L"\\gone") + ")\n"
            "assert(Lua_RenameFile(" + Q(base_ + L"\\source.txt") + ", " + Q(base_ + L"\\renamed.txt") + "))\n"
            "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalTest', 'Changed', 'REG_SZ', 'new', true)\n"
            "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalTest', 'Added', 'REG_DWORD', 7, true)\n"
            "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalTest\\\\Sub', 'Deep', 'REG_SZ', 'x', true)\n"
            "Lua_RegDel('HKCU', 'Software\\\\QVRJournalTest', 'Deleted')\n";
        ASSERT_TRUE(testutil::RunScript(script));
        const auto now = State(base_);
        ASSERT_NE(now, before_) << "the script changed nothing";
        EXPECT_EQ(testutil::ReadFileOr(base_ + L"\\existing.txt", "?"), "new");
        EXPECT_FALSE(testutil::FileExists(base_ + L"\\gone"));
    }
    std::vector<std::wstring> JournalFolders() const {
        std::vector<std::wstring> out;
        for (const auto& e : testutil::ListTree(base_))
            if (e.rfind(L"~sub.rollback.", 0) == 0 && e.back() == L'\\' && e.find(L'\\') == e.size() - 1) out.push_back(e);
        return out;
    }
    std::wstring base_;
    std::map<std::wstring, std::string> before_;
};

TEST_F(Journal, RollbackPutsEverythingBackAndRemovesItself) {
    ASSERT_NO_FATAL_FAILURE(Change());
    EXPECT_EQ(JournalFolders().size(), 1u) << "the journal lives beside the install folder";
    {
        nq::unique_hkey during;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QVR Installer\\Rollback", 0, KEY_READ, during.put()),
                  ERROR_SUCCESS);
        EXPECT_EQ(::RegQueryValueExW(during.get(), kProduct, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS)
            << "the pointer names the journal while the run is in progress";
    }
    qvrjournal::Rollback();
    EXPECT_FALSE(qvrjournal::Active());
    EXPECT_EQ(State(base_), before_);
    // The pointer named the journal while the run was in progress (in HKLM:
    // every run under Wine is elevated); it is gone with the journal.
    nq::unique_hkey pointer;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QVR Installer\\Rollback", 0, KEY_READ, pointer.put()) ==
        ERROR_SUCCESS)
        EXPECT_NE(::RegQueryValueExW(pointer.get(), kProduct, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS)
            << "the journal's registry value is gone";
}

TEST_F(Journal, CommitKeepsTheChangesAndDiscardsWhatItKept) {
    ASSERT_NO_FATAL_FAILURE(Change());
    const auto changed = State(base_);
    qvrjournal::Commit();
    auto after = State(base_);
    EXPECT_TRUE(JournalFolders().empty()) << "the kept files and the journal are gone";
    for (const auto& e : JournalFolders()) after.erase(e);
    std::map<std::wstring, std::string> expected;
    for (const auto& [k, v] : changed)
        if (k.rfind(L"~sub.rollback.", 0) != 0) expected[k] = v;
    EXPECT_EQ(after, expected);
    qvrjournal::Rollback();  // nothing left to undo
    EXPECT_EQ(State(base_), expected);
}

TEST_F(Journal, ARunInProgressIsNotRolledBackByAnotherStart) {
    ASSERT_NO_FATAL_FAILURE(Change());
    EXPECT_FALSE(qvrjournal::RecoverInterrupted(kProduct)) << "its journal is held open by the run";
    EXPECT_EQ(testutil::ReadFileOr(base_ + L"\\existing.txt", "?"), "new");
    EXPECT_TRUE(qvrjournal::Active());
}

TEST_F(Journal, AStopRefusesTheNextChange) {
    qvrjournal::RequestStop();
    EXPECT_FALSE(qvrjournal::BeforeCreate(base_ + L"\\app\\sub\\late.txt", false));
    qvrjournal::ResetStop();
    EXPECT_TRUE(qvrjournal::BeforeCreate(base_ + L"\\app\\sub\\late.txt", false));
}

// A folder the journal refuses (the run is stopping) is not created, and the
// script is told so; the same call creates it once the journal takes it.
TEST_F(Journal, CreateDirectoryAnswersFalseWhenTheJournalRefuses) {
    const std::string folder = Q(base_ + L"\\app\\sub\\late");
    qvrjournal::RequestStop();
    EXPECT_EQ(testutil::Describe("return Lua_CreateDirectory(" + folder + "), Lua_PathFileExists(" + folder + ")"),
              "false, false");
    qvrjournal::ResetStop();
    EXPECT_EQ(testutil::Describe("return Lua_CreateDirectory(" + folder + "), Lua_PathFileExists(" + folder + ")"),
              "true, true");
}

// A recursive delete under a journal of a folder that was there before the
// run, one of its files held open without sharing by another program: every
// other file goes, the failure callback hears of the held one (as without a
// journal), and the rollback puts back everything that was deleted.
TEST_F(Journal, RecursiveDeleteDeletesAllItCanAndTheRollbackPutsThemBack) {
    const std::wstring gone = base_ + L"\\gone";
    const std::wstring heldPath = gone + L"\\held.txt";
    for (const bool withCallback : {true, false}) {
        SCOPED_TRACE(withCallback ? "Lua_DelFileRecursiveEx" : "Lua_DelFileRecursive");
        if (!qvrjournal::Active()) ASSERT_TRUE(qvrjournal::Begin(base_ + L"\\app\\sub", kProduct));
        ASSERT_TRUE(testutil::WriteFileBytes(gone + L"\\a.txt", "a"));
        ASSERT_TRUE(::CreateDirectoryW((gone + L"\\deep").c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
        ASSERT_TRUE(testutil::WriteFileBytes(gone + L"\\deep\\b.txt", "b"));
        ASSERT_TRUE(testutil::WriteFileBytes(heldPath, "held"));
        ASSERT_TRUE(::SetFileAttributesW((gone + L"\\a.txt").c_str(), FILE_ATTRIBUTE_READONLY));
        const auto before = WithoutJournal(State(base_));
        nq::unique_hfile held(::CreateFileW(heldPath.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held);

        const std::string call = withCallback ? "Lua_DelFileRecursiveEx(" + Q(gone) +
                                                    ", function(path, code) failed[#failed + 1] = path .. ' ' .. code end)"
                                              : "Lua_DelFileRecursive(" + Q(gone) + ")";
        ASSERT_TRUE(testutil::RunScript("failed = {}\n" + call));
        EXPECT_EQ(testutil::ListTree(gone), std::vector<std::wstring>{L"held.txt"}) << "everything else is deleted";
        std::string heldText;
        for (char ch : testutil::WideToUtf8(heldPath)) heldText += ch == '\\' ? std::string("\\\\") : std::string(1, ch);
        EXPECT_EQ(testutil::Describe("return #failed, failed[1]"),
                  withCallback ? "1, \"" + heldText + " " + std::to_string(ERROR_SHARING_VIOLATION) + "\"" : "0, nil")
            << "the callback hears of the file that stayed, once";

        qvrjournal::Rollback();
        held.reset();
        EXPECT_EQ(WithoutJournal(State(base_)), before) << "the rollback puts back every deleted file";
        EXPECT_EQ(::GetFileAttributesW((gone + L"\\a.txt").c_str()) & FILE_ATTRIBUTE_READONLY,
                  static_cast<DWORD>(FILE_ATTRIBUTE_READONLY))
            << "with its attributes";
        ::SetFileAttributesW((gone + L"\\a.txt").c_str(), FILE_ATTRIBUTE_NORMAL);
    }
}

// A file another program holds with read-only sharing while the run replaces
// it: it cannot be moved aside, so it is kept as a whole copy, recorded only
// once complete. The rollback cannot put it back while it is held: the copy
// goes back at the restart (simulated here by the system's list in order),
// and the file is as before; a commit in the same case loses nothing.
TEST_F(Journal, AFileHeldWithReadSharingIsKeptAsACopyAndComesBackAtTheRestart) {
    const std::wstring path = base_ + L"\\existing.txt";
    nq::unique_hfile held(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    ASSERT_TRUE(qvrjournal::BeforeCreate(path, false));
    const auto kinds = qvrjournal::RecordKindsForTesting();
    ASSERT_FALSE(kinds.empty());
    EXPECT_EQ(kinds.back(), L"K");
    EXPECT_EQ(testutil::ReadFileOr(path), "old") << "a copy was kept; the original stays until it is replaced";
    const std::wstring folder = qvrjournal::Folder();
    EXPECT_EQ(testutil::ReadFileOr(folder + L"\\k1"), "old") << "the kept copy is whole";
    EXPECT_FALSE(testutil::FileExists(folder + L"\\k1.part"));
    qvrjournal::Rollback();
    // The restart's list: what is there goes, the kept copy comes back.
    std::vector<std::pair<std::wstring, std::wstring>> mine;
    for (const auto& [from, to] : restartlist::Pending())
        if (restartlist::Plain(from).rfind(base_, 0) == 0) mine.emplace_back(from, to);
    held.reset();
    restartlist::SimulateRestart(base_);
    EXPECT_FALSE(mine.empty()) << "the held file waits for the restart";
    EXPECT_EQ(testutil::ReadFileOr(path), "old");
    EXPECT_EQ(WithoutJournal(State(base_)), before_);
}

// A copy or rename onto an existing file that fails after the journal set
// that file aside: it is back at once, and a run that goes on and commits
// keeps it.
TEST_F(Journal, AFailedCopyOrRenameKeepsTheFileItWasToReplace) {
    const std::wstring source = base_ + L"\\source.txt";
    nq::unique_hfile held(::CreateFileW(source.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(held);
    EXPECT_EQ(testutil::Describe("return Lua_CopyFile(" + Q(source) + ", " + Q(base_ + L"\\existing.txt") + ")"), "false");
    EXPECT_EQ(testutil::ReadFileOr(base_ + L"\\existing.txt"), "old");
    EXPECT_EQ(testutil::Describe("return Lua_RenameFile(" + Q(source) + ", " + Q(base_ + L"\\existing.txt") + ")"),
              "false");
    EXPECT_EQ(testutil::ReadFileOr(base_ + L"\\existing.txt"), "old");
    held.reset();
    qvrjournal::Commit();
    EXPECT_EQ(WithoutJournal(State(base_)), before_) << "the commit loses nothing the run set aside";
}

// Values of any size and kind come back byte for byte: a binary value of
// 200 KB, an empty one, a multi-string, a value in a key the run deletes.
TEST_F(Journal, RegistryValuesOfAnySizeComeBackByteForByte) {
    std::vector<BYTE> big(200 * 1024);
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<BYTE>(i * 7 + 3);
    const wchar_t multi[] = L"one\0two\0\0";
    {
        nq::unique_hkey key;
        ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QVRJournalTest\\Sub", 0, nullptr, 0, KEY_ALL_ACCESS,
                                    nullptr, key.put(), nullptr),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(key.get(), L"Big", 0, REG_BINARY, big.data(), static_cast<DWORD>(big.size())),
                  ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(key.get(), L"Empty", 0, REG_BINARY, nullptr, 0), ERROR_SUCCESS);
        ASSERT_EQ(::RegSetValueExW(key.get(), L"Multi", 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(multi), sizeof multi),
                  ERROR_SUCCESS);
    }
    auto read = [](const wchar_t* name, DWORD* type) {
        std::vector<BYTE> out(300 * 1024);
        DWORD size = static_cast<DWORD>(out.size());
        nq::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\QVRJournalTest\\Sub", 0, KEY_READ, key.put()) != ERROR_SUCCESS ||
            ::RegQueryValueExW(key.get(), name, nullptr, type, out.data(), &size) != ERROR_SUCCESS)
            return std::vector<BYTE>{0xEE};
        out.resize(size);
        return out;
    };
    ASSERT_TRUE(testutil::RunScript(
        "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalTest\\\\Sub', 'Big', 'REG_SZ', 'small now', true)\n"
        "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalTest\\\\Sub', 'Empty', 'REG_DWORD', 5, true)\n"
        "Lua_RegDel('HKCU', 'Software\\\\QVRJournalTest\\\\Sub')\n"));
    DWORD type = 0;
    EXPECT_EQ(read(L"Big", &type), std::vector<BYTE>{0xEE}) << "the key is gone while the run goes on";
    qvrjournal::Rollback();
    EXPECT_EQ(read(L"Big", &type), big);
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(read(L"Empty", &type), std::vector<BYTE>{});
    EXPECT_EQ(type, static_cast<DWORD>(REG_BINARY));
    EXPECT_EQ(read(L"Multi", &type), std::vector<BYTE>(reinterpret_cast<const BYTE*>(multi),
                                                       reinterpret_cast<const BYTE*>(multi) + sizeof multi));
    EXPECT_EQ(type, static_cast<DWORD>(REG_MULTI_SZ));
}

// ---- An installation killed while it extracts.
//
// The child (qvrjournalchild) extracts journal_payload.7z into <base>\app:
// a.txt, b.txt, docs\old.txt, docs\new.txt, fresh\x.txt, fresh\deep\y.txt,
// all entered in the journal together before the first is written, and ends
// itself after a number of files, as a killed installer would. The install
// folder is new, or already holds a.txt and docs\old.txt (both in the
// archive) and keep.txt (not in it). The next start's recovery leaves
// everything as it was before the run: what the run wrote is gone, what it
// replaced is back, nothing else is touched.

const wchar_t kKilledProduct[] = L"QVRJournalKilled";

struct KilledCase {
    const char* name;
    bool existingFolder;
    int filesWritten;  // -1: the whole archive, then killed before the commit
};

class JournalKilled : public testing::TestWithParam<KilledCase> {
protected:
    void SetUp() override {
        base_ = testutil::MakeTempDir(L"journalkill");
        ASSERT_FALSE(base_.empty());
        ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\beside.txt", "beside"));
        if (GetParam().existingFolder) {
            ASSERT_TRUE(::CreateDirectoryW((base_ + L"\\app").c_str(), nullptr));
            ASSERT_TRUE(::CreateDirectoryW((base_ + L"\\app\\docs").c_str(), nullptr));
            ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\app\\a.txt", "old a"));
            ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\app\\docs\\old.txt", "old doc"));
            ASSERT_TRUE(testutil::WriteFileBytes(base_ + L"\\app\\keep.txt", "the user's"));
        }
    }
    void TearDown() override {
        qvrjournal::RecoverInterrupted(kKilledProduct);
        testutil::RemoveTree(base_);
    }
    std::wstring base_;
};

TEST_P(JournalKilled, TheNextStartRemovesWhatTheRunWroteAndPutsBackWhatItReplaced) {
    const KilledCase& c = GetParam();
    const auto before = State(base_);
    const std::wstring app = base_ + L"\\app";
    const std::wstring cmd = L"\"" + testutil::ExeDir() + L"\\qvrjournalchild.exe\" \"" + app + L"\" " +
                             kKilledProduct + L" \"" + testutil::ExeDir() + L"\\journal_payload.7z\" " +
                             std::to_wstring(c.filesWritten);
    ASSERT_EQ(testutil::Run(cmd), 9u) << "the child ends itself in the middle of its run";

    // What the dead run left: the archive's files written so far, the
    // replaced ones moved into its journal's folder.
    const auto left = State(base_);
    int written = 0;
    for (const char* name : {"a.txt", "b.txt", "docs\\old.txt", "docs\\new.txt", "fresh\\x.txt", "fresh\\deep\\y.txt"})
        written += testutil::ReadFileOr(app + L"\\" + testutil::Utf8ToWide(name), "").rfind("new", 0) == 0 ||
                   testutil::ReadFileOr(app + L"\\" + testutil::Utf8ToWide(name), "").rfind("fresh", 0) == 0;
    EXPECT_EQ(written, c.filesWritten < 0 ? 6 : c.filesWritten);
    EXPECT_TRUE(std::any_of(left.begin(), left.end(),
                            [](const auto& e) { return e.first.rfind(L"~app.rollback.", 0) == 0; }))
        << "its journal is left beside the install folder";
    if (c.existingFolder) {
        EXPECT_FALSE(testutil::FileExists(app + L"\\a.txt") && testutil::ReadFileOr(app + L"\\a.txt") == "old a")
            << "the file the archive replaces was moved aside before the first file was written";
    }

    EXPECT_TRUE(qvrjournal::RecoverInterrupted(kKilledProduct));
    EXPECT_EQ(State(base_), before);
    nq::unique_hkey pointer;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\QVR Installer\\Rollback", 0, KEY_READ, pointer.put()) ==
        ERROR_SUCCESS) {
        EXPECT_NE(::RegQueryValueExW(pointer.get(), kKilledProduct, nullptr, nullptr, nullptr, nullptr), ERROR_SUCCESS)
            << "the journal's registry value is gone";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, JournalKilled,
    testing::Values(KilledCase{"NewFolderBeforeTheFirstFile", false, 0}, KilledCase{"NewFolderAfterTwoFiles", false, 2},
                    KilledCase{"NewFolderAfterAllFiles", false, -1},
                    KilledCase{"ExistingFolderBeforeTheFirstFile", true, 0},
                    KilledCase{"ExistingFolderAfterTwoFiles", true, 2},
                    KilledCase{"ExistingFolderAfterAllFiles", true, -1}),
    [](const testing::TestParamInfo<KilledCase>& info) { return std::string(info.param.name); });

}  // namespace
