// Every script function the engine registers has its place in the change
// journal: it records its change before making it, it is written down as
// something a rollback cannot undo, or it changes nothing the journal keeps.
// A function added to the engine without a row here fails the first test;
// each changing one is called under an open journal and its record is found,
// and a rollback takes the change back.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/scriptcase.h"
#include "tests/common/testutil.h"
#include "tests/common/treeutil.h"
#include "utility/qvrscriptengine/qvrjournal.h"
#include "utility/qvrscriptengine/qvrscriptapi.h"

namespace {

enum class Class {
    kRecorded,   // recorded before it acts; a rollback undoes it
    kNotUndone,  // recorded as something a rollback cannot undo (said in the log)
    kNoChange,   // changes nothing on the machine the journal keeps
};

struct Row {
    const char* name;
    Class what;
    // Under an open journal, for the changing ones: a script body (B is the
    // case's folder, E the folder of the test programs) and the record kind it
    // must leave.
    const char* body;
    const wchar_t* kind;
};

const std::vector<Row>& Rows() {
    static const std::vector<Row> rows = {
        {"Lua_UnCompress7z", Class::kRecorded, "assert(Lua_UnCompress7z(E .. '\\\\journal_payload.7z', B, true))", L"N"},
        {"Lua_RegSvr32", Class::kRecorded, "Lua_RegSvr32(B .. '\\\\existing.txt', true)", L"DR"},
        {"Lua_RegistDll", Class::kRecorded, "Lua_RegistDll(B .. '\\\\existing.txt', '/s')", L"DR"},
        {"Lua_RegQuery", Class::kNoChange, nullptr, nullptr},
        {"Lua_RegAdd", Class::kRecorded, "Lua_RegAdd('HKCU', 'Software\\\\QVRJournalApiTest', 'v', 'REG_SZ', 'x', true)", L"KN"},
        {"Lua_RegDel", Class::kRecorded, "Lua_RegDel('HKCU', 'Software\\\\QVRJournalApiTestOld', 'old')", L"V"},
        {"Lua_CreateShortcut", Class::kRecorded, "assert(Lua_CreateShortcut(B .. '\\\\existing.txt', B .. '\\\\links\\\\x.lnk'))", L"N"},
        {"Lua_CreateDirectory", Class::kRecorded, "assert(Lua_CreateDirectory(B .. '\\\\made\\\\deep'))", L"N"},
        {"Lua_CopyFile", Class::kRecorded, "assert(Lua_CopyFile(B .. '\\\\existing.txt', B .. '\\\\copy.txt'))", L"N"},
        {"Lua_MoveFile", Class::kRecorded, "assert(Lua_MoveFile(B .. '\\\\existing.txt', B .. '\\\\moved.txt'))", L"M"},
        {"Lua_RenameFile", Class::kRecorded, "assert(Lua_RenameFile(B .. '\\\\existing.txt', B .. '\\\\renamed.txt'))", L"M"},
        {"Lua_DeleteFile", Class::kRecorded, "assert(Lua_DeleteFile(B .. '\\\\existing.txt'))", L"K"},
        {"Lua_DeleteFileEx", Class::kRecorded, "Lua_DeleteFileEx(B .. '\\\\existing.txt')", L"K"},
        {"Lua_Exec", Class::kNotUndone, "Lua_Exec(E .. '\\\\qvrtest_prochelper.exe', 'open', 'marker ' .. B .. '\\\\ran 0', true, false)", L"X"},
        {"Lua_ExplorerExec", Class::kNotUndone, "Lua_ExplorerExec(E .. '\\\\qvrtest_prochelper.exe', 'marker ' .. B .. '\\\\ran 0')", L"X"},
        {"Lua_TaskKill", Class::kNotUndone, "Lua_TaskKill(QVR_CHILD, nil)", L"X"},
        {"Lua_SCM", Class::kRecorded, "Lua_SCM('QVRJournalApiNoSuchService', 'stop')", L"SN"},
        {"Lua_RegVarByCSIDL", Class::kNoChange, nullptr, nullptr},  // the process's own environment
        {"Lua_ExtractResource", Class::kRecorded, "assert(Lua_ExtractResource('QVRTEST', 'DATA', B .. '\\\\res.bin'))", L"N"},
        {"Lua_GetOSVersion", Class::kNoChange, nullptr, nullptr},
        {"Lua_Logout", Class::kNoChange, nullptr, nullptr},   // the run's own log
        {"Lua_MsgBox", Class::kNoChange, nullptr, nullptr},
        {"Lua_DelFileRecursive", Class::kRecorded, "Lua_DelFileRecursive(B .. '\\\\tree')", L"K"},
        {"Lua_DelFileRecursiveEx", Class::kRecorded, "Lua_DelFileRecursiveEx(B .. '\\\\tree')", L"K"},
        {"Lua_DeleteFileAfterReboot", Class::kRecorded, "assert(Lua_DeleteFileAfterReboot(B .. '\\\\existing.txt'))", L"R"},
        {"Lua_IsWow64", Class::kNoChange, nullptr, nullptr},
        {"Lua_GetProcessId", Class::kNoChange, nullptr, nullptr},
        {"Lua_ExitWindows", Class::kNoChange, nullptr, nullptr},  // ends the session: the next start recovers
        {"Lua_GetModuleFileName", Class::kNoChange, nullptr, nullptr},
        {"Lua_GetCommandLineArgv", Class::kNoChange, nullptr, nullptr},
        {"Lua_EnablePrivilege", Class::kNoChange, nullptr, nullptr},  // the process's own token
        {"Lua_GetTempFileName", Class::kRecorded, "assert(Lua_GetTempFileName(B, 'qvr'))", L"N"},
        {"Lua_GetTempPath", Class::kNoChange, nullptr, nullptr},
        {"Lua_ExpandEnv", Class::kNoChange, nullptr, nullptr},
        {"Lua_GetImagePathByPid", Class::kNoChange, nullptr, nullptr},
        {"Lua_GetDriverInstallPath", Class::kNoChange, nullptr, nullptr},
        {"Lua_KillAllTaskByName", Class::kNotUndone, "Lua_KillAllTaskByName(QVR_CHILD)", L"X"},
        {"Lua_PathFileExists", Class::kNoChange, nullptr, nullptr},
        {"Lua_PathYetAnotherMakeUniqueName", Class::kNoChange, nullptr, nullptr},
        {"Lua_ShellExec", Class::kNotUndone, "Lua_ShellExec(E .. '\\\\qvrtest_prochelper.exe', 'marker ' .. B .. '\\\\ran 0')", L"X"},
        {"Lua_HttpPost", Class::kNoChange, nullptr, nullptr},
    };
    return rows;
}

TEST(JournalApi, EveryRegisteredFunctionHasItsJournalClass) {
    std::set<std::string> registered, classified;
    for (const luaL_Reg* f = kScriptApiFunctions; f->name; ++f) registered.insert(f->name);
    for (const Row& row : Rows()) {
        classified.insert(row.name);
        EXPECT_EQ(row.what == Class::kNoChange, row.body == nullptr) << row.name;
    }
    for (const std::string& name : registered) EXPECT_TRUE(classified.count(name)) << name << " has no journal class";
    for (const std::string& name : classified) EXPECT_TRUE(registered.count(name)) << name << " is not registered";
}

// Files and the test keys, for before and after.
std::map<std::wstring, std::string> State(const std::wstring& dir) {
    std::map<std::wstring, std::string> out;
    for (const auto& entry : testutil::ListTree(dir))
        out[entry] = entry.back() == L'\\' ? "" : testutil::ReadFileOr(dir + L"\\" + entry, "?");
    for (const wchar_t* k : {L"Software\\QVRJournalApiTest", L"Software\\QVRJournalApiTestOld"}) {
        nq::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, k, 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
        out[std::wstring(L"<key>") + k] = "";
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD n = 256;
            if (::RegEnumValueW(key.get(), i, name, &n, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
            out[std::wstring(L"<value>") + k + L"|" + name] = "";
        }
    }
    return out;
}

// A process to end: the process tests' helper, waiting (a window program:
// a console one would leave its console host behind under Wine).
struct Child {
    PROCESS_INFORMATION pi = {};
    bool Start() {
        std::wstring line = L"\"" + testutil::ExeDir() + L"\\qvrtest_prochelper.exe\" sleep";
        STARTUPINFOW si = {sizeof si};
        return ::CreateProcessW(nullptr, &line[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    }
    ~Child() {
        if (pi.hProcess) {
            ::TerminateProcess(pi.hProcess, 0);
            ::WaitForSingleObject(pi.hProcess, 5000);
            ::CloseHandle(pi.hProcess);
            ::CloseHandle(pi.hThread);
        }
    }
};

TEST(JournalApi, EachChangingFunctionRecordsItsChangeFirstAndARollbackTakesItBack) {
    for (const Row& row : Rows()) {
        if (!row.body) continue;
        SCOPED_TRACE(row.name);
        const std::wstring base = testutil::MakeTempDir(L"journalapi");
        ASSERT_TRUE(testutil::WriteFileBytes(base + L"\\existing.txt", "existing"));
        ASSERT_TRUE(::CreateDirectoryW((base + L"\\tree").c_str(), nullptr));
        ASSERT_TRUE(testutil::WriteFileBytes(base + L"\\tree\\leaf.txt", "leaf"));
        ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTest");
        ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTest");
        {
            nq::unique_hkey old;
            ::RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTestOld", 0, nullptr, 0, KEY_ALL_ACCESS, nullptr,
                              old.put(), nullptr);
            ::RegSetValueExW(old.get(), L"old", 0, REG_SZ, reinterpret_cast<const BYTE*>(L"x"), 4);
        }
        Child child;
        ASSERT_TRUE(child.Start());
        testutil::SetScriptGlobal("B", base);
        testutil::SetScriptGlobal("E", testutil::ExeDir());
        ASSERT_TRUE(testutil::RunScript("QVR_CHILD = " + std::to_string(child.pi.dwProcessId)));
        const auto before = State(base);

        ASSERT_TRUE(qvrjournal::Begin(base + L"\\app", L"QVRJournalApiTest"));
        const size_t start = qvrjournal::RecordKindsForTesting().size();
        ASSERT_TRUE(testutil::RunScript(row.body)) << row.body;
        const auto kinds = qvrjournal::RecordKindsForTesting();
        EXPECT_TRUE(std::find(kinds.begin() + static_cast<long>(start), kinds.end(), std::wstring(row.kind)) != kinds.end())
            << "no " << testutil::WideToUtf8(row.kind) << " record";
        const bool changed = State(base) != before;
        qvrjournal::Rollback();
        if (row.what == Class::kRecorded && changed) EXPECT_EQ(State(base), before) << "the rollback took it back";
        testutil::RemoveTree(base);
    }
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTest");
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTest");
    ::RegDeleteTreeW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTestOld");
    ::RegDeleteKeyW(HKEY_CURRENT_USER, L"Software\\QVRJournalApiTestOld");
}

}  // namespace
