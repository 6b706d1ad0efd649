// The installer window's folder rules, progress text and the union id read at
// the start of the interactive run, in this process under Wine.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <thread>

#include <shlobj.h>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/testutil.h"
#include "qvrinstaller/dlginstall.h"
#include "qvrinstaller/interactive.h"
#include "utility/qvrscriptengine/qvrlua.h"

namespace {

// Each case gives the picked folder and the text shown. The product folder is appended unless the
// last component already equals it exactly, so "prod" still gets "Prod" and only the final
// component counts ("C:\Prod\Sub"). A trailing separator is not doubled.
TEST(DlgInstall, PickedFolderGetsTheProductFolderOnce) {
    struct Case {
        const wchar_t* picked;
        const wchar_t* shown;
    };
    const Case cases[] = {
        {L"C:\\Tools", L"C:\\Tools\\Prod"},
        {L"C:\\Tools\\Prod", L"C:\\Tools\\Prod"},
        {L"C:\\", L"C:\\Prod"},
        {L"D:/Apps/", L"D:/Apps/Prod"},
        {L"C:\\Tools\\prod", L"C:\\Tools\\prod\\Prod"},  // the name is compared exactly
        {L"C:\\Prod\\Sub", L"C:\\Prod\\Sub\\Prod"},
    };
    for (const Case& c : cases) EXPECT_EQ(CDlgInstall::PickedFolderText(c.picked, L"Prod"), c.shown) << c.picked;
}

// The process id in the name keeps concurrent runs from sharing a folder.
TEST(DlgInstall, FolderCheckNeedsADriveAndCreatesTheFolder) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring base = std::wstring(temp) + L"dlgfolder_" + std::to_wstring(::GetCurrentProcessId());
    const std::wstring deep = base + L"\\a\\b\\";
    EXPECT_FALSE(CDlgInstall::CheckAndCreateFolder(L"relative\\path"));
    EXPECT_FALSE(CDlgInstall::CheckAndCreateFolder(L""));
    // Checks that the refused relative path made no folder "relative" in the current folder.
    EXPECT_FALSE(::GetFileAttributesW(L"relative") != INVALID_FILE_ATTRIBUTES) << "nothing made for a relative path";
    // The path is two levels below a folder that does not exist yet and ends in a backslash; both
    // missing levels must be made.
    ASSERT_TRUE(CDlgInstall::CheckAndCreateFolder(deep));
    EXPECT_NE(::GetFileAttributesW((base + L"\\a\\b").c_str()) & FILE_ATTRIBUTE_DIRECTORY, 0u);
    EXPECT_TRUE(CDlgInstall::CheckAndCreateFolder(deep)) << "an existing folder passes";
    // A file where the folder would go cannot become the install folder.
    const std::wstring file = base + L"\\file";
    {
        // The handle lives only in this block, so the file is closed before the check below and
        // before it is deleted.
        const nq::unique_hfile h(::CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(h);
    }
    // A file standing where a folder of the path would be makes the check fail.
    EXPECT_FALSE(CDlgInstall::CheckAndCreateFolder(file + L"\\below"));
    ::DeleteFileW(file.c_str());
    ::RemoveDirectoryW((base + L"\\a\\b").c_str());
    ::RemoveDirectoryW((base + L"\\a").c_str());
    ::RemoveDirectoryW(base.c_str());
}

TEST(DlgInstall, PickerStartsInTheTypedFolderOrTheNearestOneThatExists) {
    wchar_t temp[MAX_PATH] = {};
    ::GetTempPathW(MAX_PATH, temp);
    const std::wstring base = std::wstring(temp) + L"dlgpicker_" + std::to_wstring(::GetCurrentProcessId());
    // The first two cases need base to exist: once as itself, once as the parent of a missing
    // folder.
    ASSERT_TRUE(::CreateDirectoryW(base.c_str(), nullptr));
    wchar_t programFiles[MAX_PATH] = {};
    ::SHGetFolderPathW(nullptr, CSIDL_PROGRAM_FILES, nullptr, SHGFP_TYPE_CURRENT, programFiles);
    struct Case {
        std::wstring typed;
        std::wstring start;
    };
    const Case cases[] = {
        {base, base},
        {base + L"\\Contoso 翻译", base},
        {L"C:\\qvr-missing-folder-7f3a", L"C:\\"},  // the drive's root, not "C:" (its current folder)
        {L"C:/qvr-missing-folder-7f3a", L"C:\\"},
        {L"C:\\", L"C:\\"},
        {L"C:\\qvr-missing-folder-7f3a\\deeper", programFiles},
        {L"relative", programFiles},
        {L"", programFiles},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CDlgInstall::PickerStartFolder(c.typed), c.start) << testutil::WideToUtf8(c.typed);
    ::RemoveDirectoryW(base.c_str());
}

// A script reads global_install_progress_pos while an event runs on another
// thread than the window's: the value comes from the window's last tick
// without the window writing the interpreter.
TEST(DlgInstall, ProgressPositionIsReadableInsideARunningEvent) {
    lua_State* L = luaL_newstate();
    ASSERT_NE(L, nullptr);
    luaL_openlibs(L);
    // Runs a chunk and returns its result as text: "error: " plus the message on failure, "nil"
    // for nil, otherwise luaL_tolstring's form. lua_settop(L, 0) empties the stack, including the
    // string luaL_tolstring pushed, so each call starts clean.
    auto eval = [L](const char* chunk) {
        std::string out;
        if (luaL_dostring(L, chunk) != LUA_OK) out = std::string("error: ") + lua_tostring(L, -1);
        else out = lua_isnil(L, -1) ? "nil" : luaL_tolstring(L, -1, nullptr);
        lua_settop(L, 0);
        return out;
    };
    // A script's own metatable on _G keeps answering for its names.
    ASSERT_EQ(eval("global_install_progress_pos = 7 "
                   "setmetatable(_G, {__index = function(t, k) if k == 'magic' then return 'kept' end end})"),
              "nil");
    CDlgInstall::ExposeProgressPos(L);
    CDlgInstall::ExposeProgressPos(L);  // a second install run leaves one hook
    CDlgInstall::SetProgressPos(0);
    EXPECT_EQ(eval("return global_install_progress_pos"), "0") << "the script's old value no longer hides it";
    // The event runs on a worker while the window's timer moves on.
    std::string seen;
    // The interpreter is used only by the worker while the main thread waits in join, so the two
    // threads never touch it at once.
    std::thread worker([&] {
        CDlgInstall::SetProgressPos(42);
        seen = eval("return global_install_progress_pos");
    });
    worker.join();
    EXPECT_EQ(seen, "42");
    CDlgInstall::SetProgressPos(98);
    // 98 + 2 giving "100" shows the position reaches the script as a number.
    EXPECT_EQ(eval("return global_install_progress_pos + 2"), "100");
    // The script's own __index still answers its own names after the hook is installed, and an
    // unknown name stays nil.
    EXPECT_EQ(eval("return magic"), "kept");
    EXPECT_EQ(eval("return undefined_global"), "nil");
    lua_close(L);
}

TEST(DlgInstall, ProgressText) {
    // The percent sign is the full-width U+FF05, written as \xFF05.
    EXPECT_EQ(CDlgInstall::ProgressText(0), L"安装中...  (0\xFF05)");
    EXPECT_EQ(CDlgInstall::ProgressText(98), L"安装中...  (98\xFF05)");
    EXPECT_EQ(CDlgInstall::ProgressText(100), L"安装中...  (100\xFF05)");
}

TEST(Interactive, UnionIdFromTheRegistry) {
    const wchar_t* key = L"Software\\QvrTest\\DlgUnionId";
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
    // The key was deleted just above, so a value left from an earlier run cannot answer.
    EXPECT_EQ(qvrapp::ReadUnionId(HKEY_CURRENT_USER, key), qvrapp::kDefaultUnionId) << "no key";
    // The owning handle is released by reset() near the end, before the key is deleted.
    nq::unique_hkey owned;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, key, 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, owned.put(), nullptr),
              ERROR_SUCCESS);
    // k is borrowed from owned and is valid only while owned holds the key.
    HKEY k = owned.get();
    EXPECT_EQ(qvrapp::ReadUnionId(HKEY_CURRENT_USER, key), qvrapp::kDefaultUnionId) << "no value";
    struct Case {
        DWORD stored;
        DWORD read;
    };
    // Stored 0 and 99 read as 31000; 100 and 31055 read as stored, so the cut-off lies between 99
    // and 100.
    for (const Case& c : {Case{99, 31000}, Case{100, 100}, Case{31055, 31055}, Case{0, 31000}}) {
        ::RegSetValueExW(k, L"UnionId", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&c.stored), sizeof(DWORD));
        EXPECT_EQ(qvrapp::ReadUnionId(HKEY_CURRENT_USER, key), c.read) << c.stored;
    }
    // Another type or a longer value counts as missing.
    ::RegSetValueExW(k, L"UnionId", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"31055"), 12);
    EXPECT_EQ(qvrapp::ReadUnionId(HKEY_CURRENT_USER, key), qvrapp::kDefaultUnionId) << "REG_SZ";
    const unsigned long long wide = 31055;
    ::RegSetValueExW(k, L"UnionId", 0, REG_QWORD, reinterpret_cast<const BYTE*>(&wide), sizeof(wide));
    // The same number as an 8-byte REG_QWORD is not accepted either.
    EXPECT_EQ(qvrapp::ReadUnionId(HKEY_CURRENT_USER, key), qvrapp::kDefaultUnionId) << "REG_QWORD";
    owned.reset();
    ::RegDeleteKeyW(HKEY_CURRENT_USER, key);
}

}  // namespace
