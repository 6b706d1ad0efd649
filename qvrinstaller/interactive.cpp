// The interactive run: the skin package from the resources, DPI awareness,
// the installer window and its message loop (the statistics module starts
// after the window's first paint, libcurl at its first use), then the
// shutdown in a fixed order. COM is released by the caller
// (Run), once for the whole process.
#include <curl/curl.h>

#include <memory>

#include "../nqpublic/nqbase/log/nqbaselog.h"
#include "../nqpublic/nqbase/nqsecurity.h"
#include "../nqpublic/nqbase/com/nqcomdemand.h"
#include "../nqpublic/nqbase/nqhandle.h"
#include "../nqpublic/nqbase/nqstack.h"
#include "../nqpublic/nqbase/stat/nqstatmodule.h"
#include "../utility/qvrscriptengine/qvrrunresult.h"
#include "app.h"
#include "dlginstall.h"
#include "interactive.h"
#include "ui/controls/uitxthost.h"
#include "ui/manager/uimanager.h"

namespace qvrapp {

const wchar_t kUnionIdKey[] = L"SOFTWARE\\ContosoTranslator";
const wchar_t kStatDispatchHost[] = L"127.0.0.1";

DWORD ReadUnionId(HKEY root, const wchar_t* subKey) {
    nq::unique_hkey key;
    DWORD value = 0;
    DWORD type = 0;
    DWORD size = sizeof(value);
    if (::RegOpenKeyExW(root, subKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS ||
        ::RegQueryValueExW(key.get(), L"UnionId", nullptr, &type, reinterpret_cast<BYTE*>(&value), &size) !=
            ERROR_SUCCESS ||
        type != REG_DWORD || size != sizeof(value) || value < 100)
        return kDefaultUnionId;
    return value;
}

namespace {

// Registers the "ZIP" 249 resource as the skin package. False, with the
// reason on the debugger output and in the log, when there is none to use.
bool RegisterSkinPackage(HINSTANCE instance) {
    HRSRC res = ::FindResourceW(instance, MAKEINTRESOURCEW(249), L"ZIP");
    HGLOBAL loaded = res ? ::LoadResource(instance, res) : nullptr;
    if (!loaded) {
        TRACE_FAILURE("");
        LOG_INFO("no window: the skin package (resource ZIP 249) is missing from the installer");
        return false;
    }
    const void* data = ::LockResource(loaded);
    if (!data) {
        TRACE_FAILURE("LockResource failed.");
        LOG_INFO("no window: the skin package (resource ZIP 249) cannot be read");
        return false;
    }
    const DWORD size = ::SizeofResource(instance, res);
    if (size == 0) {
        DebugTrace(L"ResSize == 0\r\n");
        LOG_INFO("no window: the skin package (resource ZIP 249) is empty");
        return false;
    }
    SkinUI::CPaintManagerUI::SetResourceZipMemory(data, size, L"");
    // Resource memory of a loaded module stays valid for the life of the process.
    return true;
}

void MakeDpiAware() {
    using SetAwareness = HRESULT(WINAPI*)(int);
    const nq::unique_hmodule shcore(nq::LoadSystemLibrary(L"Shcore.dll"));
    if (!shcore) return;
    if (auto set = reinterpret_cast<SetAwareness>(::GetProcAddress(shcore.get(), "SetProcessDpiAwareness")))
        set(2);  // per monitor
}

}  // namespace
}  // namespace qvrapp

void RunInteractive(HANDLE, int appId) {
    using namespace qvrapp;
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    SkinUI::CPaintManagerUI::SetResourceInstance(instance);
    if (!RegisterSkinPackage(instance)) return;
    MakeDpiAware();

    const DWORD unionId = ReadUnionId(HKEY_CURRENT_USER, kUnionIdKey);
    LOG_INFO("interactive run: app id {}, union id {}", appId, unionId);
    // The window's first steps (its paint manager already) need the desktop:
    // it is up from here on. Then COM, which the window's shell dialogs and
    // drag and drop want from the start.
    WaitForDesktop();
    // The first page's folder box needs the system's text services: their
    // libraries load on a worker while COM starts and the window is built
    // (the box waits only for what is left). Not before the desktop is up:
    // their start needs the display driver that the desktop's start loads,
    // and loading both at once on two threads can leave each waiting for
    // the other.
    SkinUI::CTxtWinHost::PreloadTextServices();
    nq::need_com();
    auto stat = NQStatModule::Instance();
    auto window = std::make_unique<CDlgInstall>();
    // The statistics module is not needed for the first page to show: it
    // starts on this thread right after the window's first paint (or when the
    // installation starts, should that come first). libcurl starts itself at
    // its first transfer (a script's download, on whichever thread runs it):
    // a window that never fetches anything does not load the system's
    // security and network libraries for it.
    window->SetAfterFirstPaint([stat, appId, unionId] {
        // Elevated, the statistics DLL beside the installer is loaded only
        // from a folder that standard users cannot change (see README,
        // "Security").
        stat->RequireProtectedDll(nq::ProcessIsElevated());
        stat->InitStat(appId, unionId, kStatDispatchHost, L"");
        // The window's thread waits for input from here on: the stack that
        // its start wrote (about 1 MB under Wine) goes back.
        nq::ReleaseUnusedStack();
    });
    if (window->Create(nullptr, L"", 0x96C80000, 0x100)) {
        SkinUI::CPaintManagerUI::MessageLoop();
    } else {
        TRACE_FAILURE("installer window not created.");
        LOG_INFO("the installer window could not be created");
        qvrrun::Record(qvrrun::Failure::kWindow);
    }
    window->SetAfterFirstPaint(nullptr);  // not run by now (the window never painted): dropped

    SkinUI::CPaintManagerUI::ReleaseSharedResources();
    stat->Shutdown();
    // Balances libcurl's own start; nothing to do when it never started.
    ::curl_global_cleanup();
    ::MoveFileExW(LogBase().c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
    window.reset();
    // Without a window nothing was installed: the caller hears of it.
    if (qvrrun::Recorded() == qvrrun::Failure::kWindow) qvrrun::Exit(qvrrun::Failure::kWindow);
}
