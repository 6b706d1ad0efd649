// The journal as a write-ahead log under power loss: whatever prefix of it
// reached the disk, the next start's recovery leaves the machine as it was
// before the run; a recovery killed after any of its steps and run again
// ends the same way, with nothing added twice to the restart's list; a
// journal with a damaged record is played back up to it and kept.
//
// One recorded run (the script functions, step by step) gives the journal
// and, after each step, a picture of the files and the registry: a crash
// after byte L of the journal leaves the files as they were after the last
// step whose records all lie within those L bytes (records reach the disk
// before their changes).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/scriptcase.h"
#include "tests/common/testutil.h"
#include "tests/common/treeutil.h"
#include "tests/scriptapi_files/restartlist.h"
#include "utility/qvrscriptengine/qvrjournal.h"

namespace {

const wchar_t kKey[] = L"Software\\QVRJournalCrashTest";
const wchar_t kProduct[] = L"QVRJournalCrashTest";
const wchar_t kPointerKey[] = L"Software\\QVR Installer\\Rollback";

using State = std::map<std::wstring, std::string>;

std::string Q(const std::wstring& path) {
    std::string s = testutil::WideToUtf8(path), out;
    for (char c : s) out += c == '\\' ? std::string("\\\\") : std::string(1, c);
    return "'" + out + "'";
}

// Files (with contents) below `dir` but the journal's own folder, and the
// test key's values.
State Snapshot(const std::wstring& dir, bool withJournal = false) {
    State out;
    for (const auto& entry : testutil::ListTree(dir)) {
        if (!withJournal && entry.rfind(L"~app.rollback.", 0) == 0) continue;
        out[entry] = entry.back() == L'\\' ? "" : testutil::ReadFileOr(dir + L"\\" + entry, "?");
    }
    std::vector<std::wstring> keys{kKey};
    while (!keys.empty()) {
        const std::wstring k = keys.back();
        keys.pop_back();
        nq::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, k.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
        out[L"<key>" + k] = "";
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            BYTE data[512];
            DWORD n = 256, size = sizeof data, type = 0;
            if (::RegEnumValueW(key.get(), i, name, &n, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
            out[L"<value>" + k + L"|" + name] = std::to_string(type) + ":" + std::string(reinterpret_cast<char*>(data), size);
        }
        for (DWORD i = 0;; ++i) {
            wchar_t child[256];
            DWORD n = 256;
            if (::RegEnumKeyExW(key.get(), i, child, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            keys.push_back(k + L"\\" + child);
        }
    }
    return out;
}

// Puts files and the test key back as a snapshot (with the journal's folder)
// shows them.
void Restore(const std::wstring& dir, const State& state) {
    testutil::RemoveTree(dir);
    ::CreateDirectoryW(dir.c_str(), nullptr);
    ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
    ::RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
    for (const auto& [name, content] : state) {
        if (name.rfind(L"<key>", 0) == 0) {
            nq::unique_hkey key;
            ::RegCreateKeyExW(HKEY_CURRENT_USER, name.substr(5).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
        } else if (name.rfind(L"<value>", 0) == 0) {
            const std::wstring rest = name.substr(7);
            const size_t bar = rest.find(L'|');
            nq::unique_hkey key;
            ::RegCreateKeyExW(HKEY_CURRENT_USER, rest.substr(0, bar).c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, key.put(), nullptr);
            const size_t colon = content.find(':');
            const std::string data = content.substr(colon + 1);
            ::RegSetValueExW(key.get(), rest.substr(bar + 1).c_str(), 0, std::stoul(content.substr(0, colon)),
                             reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()));
        } else if (name.back() == L'\\') {
            ::CreateDirectoryW((dir + L"\\" + name.substr(0, name.size() - 1)).c_str(), nullptr);
        }
    }
    for (const auto& [name, content] : state)
        if (name.rfind(L"<", 0) != 0 && name.back() != L'\\') testutil::WriteFileBytes(dir + L"\\" + name, content);
}

void SetPointer(const std::wstring& folder) {
    nq::unique_hkey key;
    ::RegCreateKeyExW(HKEY_LOCAL_MACHINE, kPointerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr);
    ::RegSetValueExW(key.get(), kProduct, 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
}

bool PointerPresent() {
    nq::unique_hkey key;
    return ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPointerKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS &&
           ::RegQueryValueExW(key.get(), kProduct, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

using restartlist::Pending;
using restartlist::SimulateRestart;

class JournalCrash : public testing::Test {
protected:
    void SetUp() override {
        base_ = testutil::MakeTempDir(L"journalcrash");
        ASSERT_FALSE(base_.empty());
        log_ = testutil::WideToAnsi(base_) + "_log\\crash.log";
        CNQBaseLog::Instance().InitLogger(log_.c_str());
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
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
        key.reset();
        before_ = Snapshot(base_);

        // The recorded run.
        ASSERT_TRUE(qvrjournal::Begin(base_ + L"\\app", kProduct));
        folder_ = qvrjournal::Folder();
        journal_ = folder_ + L"\\journal.txt";
        const std::vector<std::string> steps = {
            "assert(Lua_CreateDirectory(" + Q(base_ + L"\\app\\sub") + "))",
            "assert(Lua_CopyFile(" + Q(base_ + L"\\source.txt") + ", " + Q(base_ + L"\\app\\sub\\copy.txt") + "))",
            "assert(Lua_CopyFile(" + Q(base_ + L"\\source.txt") + ", " + Q(base_ + L"\\existing.txt") + "))",
            "Lua_DelFileRecursive(" + Q(base_ + L"\\gone") + ")",
            "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalCrashTest', 'Changed', 'REG_SZ', 'new', true)",
            "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalCrashTest\\\\Sub', 'Deep', 'REG_SZ', 'x', true)",
            "Lua_RegDel('HKCU', 'Software\\\\QVRJournalCrashTest', 'Deleted')",
        };
        shots_.push_back(Snapshot(base_, true));
        ends_.push_back(JournalSize());
        for (const std::string& step : steps) {
            ASSERT_TRUE(testutil::RunScript(step)) << step;
            shots_.push_back(Snapshot(base_, true));
            ends_.push_back(JournalSize());
        }
        qvrjournal::AbandonForTesting();
        ASSERT_TRUE(testutil::ReadFileBytes(journal_, bytes_));
        ASSERT_NE(Snapshot(base_), before_);
    }
    void TearDown() override {
        qvrjournal::StopPlaybackAfterForTesting(-1);
        nq::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPointerKey, 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
            ::RegDeleteValueW(key.get(), kProduct);
        ::RegDeleteTreeW(HKEY_CURRENT_USER, kKey);
        ::RegDeleteKeyW(HKEY_CURRENT_USER, kKey);
        SimulateRestart(base_);
        testutil::RemoveTree(base_);
    }
    size_t JournalSize() const {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        return ::GetFileAttributesExW(journal_.c_str(), GetFileExInfoStandard, &data) ? data.nFileSizeLow : 0;
    }
    // The machine after a crash that left `length` bytes of the journal.
    void CrashAt(size_t length) {
        size_t step = 0;
        while (step + 1 < ends_.size() && ends_[step + 1] <= length) ++step;
        Restore(base_, shots_[step]);
        testutil::WriteFileBytes(journal_, bytes_.substr(0, length));
        SetPointer(folder_);
    }
    std::string LogText() const {
        auto logger = CNQBaseLog::Instance().GetLogger();
        return logger ? testutil::ReadFileOr(testutil::Utf8ToWide(logger->FileName())) : std::string();
    }

    std::wstring base_, folder_, journal_;
    std::string log_, bytes_;
    State before_;
    std::vector<State> shots_;
    std::vector<size_t> ends_;
};

TEST_F(JournalCrash, EveryPrefixOfTheJournalRecoversTheStateBeforeTheRun) {
    const size_t header = bytes_.find('\n') + 1;
    for (size_t length = 0; length <= bytes_.size(); ++length) {
        CrashAt(length);
        qvrjournal::RecoverInterrupted(kProduct);
        const State after = Snapshot(base_);
        ASSERT_EQ(after, before_) << "a crash after " << length << " of " << bytes_.size() << " bytes";
        // A journal without its header is not played back and stays (its run
        // changed nothing yet); every other one is played back and removed.
        EXPECT_EQ(testutil::FileExists(folder_), length < header) << length;
        EXPECT_EQ(PointerPresent(), length < header) << length;
    }
}

TEST_F(JournalCrash, ARecoveryKilledAfterAnyStepAndRunAgainEndsTheSame) {
    // copy.txt is held open: it can only go at the restart.
    for (int steps = 0;; ++steps) {
        SCOPED_TRACE(steps);
        CrashAt(bytes_.size());
        nq::unique_hfile held(::CreateFileW((base_ + L"\\app\\sub\\copy.txt").c_str(), GENERIC_READ, FILE_SHARE_READ,
                                            nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(held.valid());
        qvrjournal::StopPlaybackAfterForTesting(steps);
        qvrjournal::RecoverInterrupted(kProduct);
        qvrjournal::StopPlaybackAfterForTesting(-1);
        const bool finished = !testutil::FileExists(journal_);
        qvrjournal::RecoverInterrupted(kProduct);
        qvrjournal::RecoverInterrupted(kProduct);
        EXPECT_FALSE(PointerPresent());
        // Nothing on the restart's list twice.
        const auto pending = Pending();
        std::set<std::pair<std::wstring, std::wstring>> unique(pending.begin(), pending.end());
        EXPECT_EQ(unique.size(), pending.size());
        held.reset();
        SimulateRestart(base_);
        EXPECT_EQ(Snapshot(base_), before_);
        if (finished) break;
        ASSERT_LT(steps, 100);
    }
}

TEST_F(JournalCrash, ADamagedRecordStopsThePlaybackThereAndTheJournalStays) {
    // The record of the existing file's keep, overwritten with zeros as a
    // lost sector would be.
    const size_t at = bytes_.find("\tK\t") != std::string::npos ? bytes_.find("\tK\t") : bytes_.find(" K\t");
    ASSERT_NE(at, std::string::npos);
    const size_t start = bytes_.rfind('\n', at) + 1, end = bytes_.find('\n', at) + 1;
    std::string damaged = bytes_;
    std::fill(damaged.begin() + static_cast<long>(start), damaged.begin() + static_cast<long>(end), '\0');
    Restore(base_, shots_.back());
    testutil::WriteFileBytes(journal_, damaged);
    SetPointer(folder_);
    qvrjournal::RecoverInterrupted(kProduct);
    EXPECT_NE(LogText().find("is damaged"), std::string::npos) << LogText();
    EXPECT_TRUE(testutil::FileExists(journal_)) << "the journal stays";
    EXPECT_TRUE(PointerPresent());
    EXPECT_FALSE(testutil::FileExists(base_ + L"\\app\\sub\\copy.txt")) << "what lies before the damage is undone";
    EXPECT_EQ(testutil::ReadFileOr(base_ + L"\\existing.txt"), "new") << "what follows it is never guessed at";
}

}  // namespace
