/*
 * Runs the install script's named events on the script engine's state, one at a time, behind one
 * recursive mutex that the process-wide instance owns. Once the journal reports a stop request, no
 * further event runs. Before the install event, it ends every running process whose name matches
 * an .exe found in a subfolder of the installation's Tools folder.
 */
#include "installmgr.h"

#include <windows.h>
#include <shlwapi.h>
#include <tlhelp32.h>

#include <cwchar>

#include "../nqpublic/nqbase/log/nqbaselog.h"
#include "../nqpublic/nqbase/nqhandle.h"
#include "../utility/qvrscriptengine/qvrjournal.h"
#include "../utility/qvrscriptengine/qvrscriptargs.h"
#include "../utility/qvrscriptengine/qvrscriptengine.h"
#include "../utility/qvrscriptengine/qvrscriptglobals.h"

// Built on the first call; C++ initialises a function-local static exactly once, even with several
// threads.
CInstallMgr& CInstallMgr::Instance() {
    static CInstallMgr mgr;
    return mgr;
}

// Can be null; each caller checks before using it.
lua_State* CInstallMgr::ScriptState() { return QVRScriptEngine::Instance().GetState(); }

void CInstallMgr::RunEvent(const char* name, bool killTools) {
    // The mutex is recursive because KillAllToolProcess takes it again while this call already
    // holds it.
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // A stopped installation runs no further event.
    if (qvrjournal::StopRequested()) return;
    // The tools are ended under the same lock, before the script's event runs.
    if (killTools) KillAllToolProcess();
    if (lua_State* L = ScriptState()) QVRScriptEngine::CallEvent(L, name);
}

// Of these five events, only OnInstall asks for the tools to be ended first.
void CInstallMgr::BeforeInit() { RunEvent("QVRSE_BeforeInit", false); }
void CInstallMgr::BeforeInstall() { RunEvent("QVRSE_BeforeInstall", false); }
void CInstallMgr::OnInstall() { RunEvent("QVRSE_OnInstall", true); }
void CInstallMgr::BeforeComplete() { RunEvent("QVRSE_BeforeComplete", false); }
void CInstallMgr::AfterComplete() { RunEvent("QVRSE_AfterComplete", false); }

void CInstallMgr::KillAllToolProcess() {
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::wstring installPath;
    // With no script state the path stays empty, so `tools` becomes "\Tools\", a folder at the
    // root of the current drive.
    if (lua_State* L = ScriptState()) installPath = scriptglobals::GetText(L, "global_install_path");
    const std::wstring tools = installPath + L"\\" + L"Tools\\";
    LOG_INFO("strAppPath:{}", WideToScript(tools));

    WIN32_FIND_DATAW fd;
    // Only the direct subfolders of Tools are searched, and in each only its files: an .exe
    // directly in Tools, or deeper down, is not matched.
    nq::unique_hfind dirs(::FindFirstFileW((tools + L"\\*.*").c_str(), &fd));
    if (!dirs) return;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        if (!std::wcscmp(fd.cFileName, L".") || !std::wcscmp(fd.cFileName, L"..")) continue;
        const std::wstring sub = tools + fd.cFileName;
        LOG_INFO("{}", WideToScript(sub));
        WIN32_FIND_DATAW ff;
        nq::unique_hfind files(::FindFirstFileW((sub + L"\\*.*").c_str(), &ff));
        if (!files) continue;
        do {
            if (ff.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) continue;
            // Extension compared exactly, case included.
            if (std::wcscmp(::PathFindExtensionW(ff.cFileName), L".exe") != 0) continue;
            LOG_INFO("2:----{}", WideToScript(ff.cFileName));
            // The match is by file name only, so any running process with that name ends, wherever
            // its program lies.
            TerminateByName(ff.cFileName);
        } while (::FindNextFileW(files.get(), &ff));
    } while (::FindNextFileW(dirs.get(), &fd));
}

void CInstallMgr::TerminateByName(const std::wstring& exeName) {
    nq::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return;
    PROCESSENTRY32W pe;
    pe.dwSize = sizeof pe;
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &pe); ok; ok = ::Process32NextW(snapshot.get(), &pe)) {
        // Process names are compared without case, unlike the extension test above.
        if (_wcsicmp(pe.szExeFile, exeName.c_str()) != 0) continue;
        nq::unique_handle process(::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pe.th32ProcessID));
        // A process that cannot be opened, or is already gone, is passed over without a message.
        if (process) ::TerminateProcess(process.get(), 10000);
    }
}
