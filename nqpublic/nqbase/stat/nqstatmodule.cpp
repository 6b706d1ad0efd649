/*
 * Loads the statistics DLL from the executable's own folder, resolves its exports into a Link, and
 * makes every call into the DLL from tasks posted to the pool's worker, which this class inherits
 * from ThreadPoolImpl. InitStat posts the identity calls and stat_init, then waits with a bound
 * through an Outcome. PostAction queues one action per call, and Shutdown drops what is queued,
 * posts stat_offline and stat_close, then stops the worker within one deadline. lock_ serialises
 * InitStat and Shutdown, and postLock_ guards the fields PostAction reads. A Link marked off makes
 * every later task skip the DLL, and the DLL is unloaded only when nothing can still be inside it.
 */
#include "nqstatmodule.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "../log/nqbaselog.h"
#include "../nqmodule.h"
#include "../nqsecurity.h"

namespace {

// Resolve uses argBytes to build the decorated names: {"stat_proxy", 8} is also tried as
// "_stat_proxy@8" and "stat_proxy@8".
struct ExportInfo {
    const char* name;
    int argBytes;  // stack bytes of the stdcall decoration
};

// The order must match the Export enum, since ExportName, Resolve and Link::Call index this table
// by enum value.
constexpr ExportInfo kExports[NQStatModule::kExportCount] = {
    {"stat_init", 0},          {"stat_proxy", 8},       {"stat_dispatch_addr", 8}, {"stat_online_addr", 8},
    {"stat_action_addr", 8},   {"stat_install_addr", 8}, {"stat_loginout_addr", 8}, {"stat_unionid", 4},
    {"stat_appid", 4},         {"stat_level", 4},       {"stat_version", 4},       {"stat_version_ex", 16},
    {"stat_online", 0},        {"stat_offline", 0},     {"stat_action", 4},        {"stat_mutilaction", 12},
    {"stat_install", 4},       {"stat_close", 4},       {"stat_app_install", 8},   {"stat_http_post", 16},
};

using InitFn = unsigned char(__stdcall*)();
using AddrFn = void(__stdcall*)(const char* host, int port);
using IdFn = void(__stdcall*)(unsigned id);
using VersionExFn = void(__stdcall*)(unsigned major, unsigned minor, unsigned build, unsigned revision);
using VoidFn = void(__stdcall*)();
using MultiActionFn = void(__stdcall*)(const unsigned* actions, int count, unsigned flag);
using CloseFn = void(__stdcall*)(int timeoutMs);

// Uses two passes: the first call only measures, and the second fills a string of that size. The
// length is passed explicitly, so no terminating null is added, and a failing measure gives "".
std::string Convert(const std::wstring& text, UINT codePage) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(codePage, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}
std::string Utf8(const std::wstring& text) { return Convert(text, CP_UTF8); }

// Folder of `path` with its trailing backslash; "" unless the path is absolute.
std::wstring FolderOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L'\\');
    // Absolute means a drive form such as "C:\..." or a "\\" prefix. For "C:\a\b.exe" the result
    // is "C:\a\", while a bare "b.exe" gives "", and InitStat then refuses to load.
    const bool absolute = (path.size() > 2 && path[1] == L':' && path[2] == L'\\') || path.rfind(L"\\\\", 0) == 0;
    if (!absolute || slash == std::wstring::npos) return L"";
    return path.substr(0, slash + 1);
}

// The file version of `exe`: major, minor, build, revision; 1.0.0.1 without one.
void FileVersion(const std::wstring& exe, unsigned out[4]) {
    // The defaults are written before any call that can fail, so the caller always gets four
    // values.
    out[0] = 1, out[1] = 0, out[2] = 0, out[3] = 1;
    DWORD ignored = 0;
    const DWORD size = ::GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    if (!size) return;
    std::vector<unsigned char> data(size);
    if (!::GetFileVersionInfoW(exe.c_str(), 0, size, data.data())) return;
    VS_FIXEDFILEINFO* info = nullptr;
    UINT len = 0;
    if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &len) || !info ||
        len < sizeof(VS_FIXEDFILEINFO))
        return;
    // The MS word holds major in its high half and minor in its low half. The LS word holds build
    // and revision the same way.
    out[0] = HIWORD(info->dwFileVersionMS);
    out[1] = LOWORD(info->dwFileVersionMS);
    out[2] = HIWORD(info->dwFileVersionLS);
    out[3] = LOWORD(info->dwFileVersionLS);
}

// Tries the plain name first, then the underscore-decorated name, then the undecorated name with
// the suffix. It returns null when none exists, and Link::Call then skips that export.
FARPROC Resolve(HMODULE dll, const ExportInfo& e) {
    if (FARPROC fn = ::GetProcAddress(dll, e.name)) return fn;
    const std::string suffix = "@" + std::to_string(e.argBytes);
    if (FARPROC fn = ::GetProcAddress(dll, ("_" + std::string(e.name) + suffix).c_str())) return fn;
    return ::GetProcAddress(dll, (e.name + suffix).c_str());
}

// Appends "<id>\r\n" to `path` when that file exists.
void AppendToActionLog(const std::wstring& path, unsigned actionId) {
    if (path.empty()) return;
    // OPEN_EXISTING means the log is never created here, so a missing file silently turns the
    // feature off.
    nq::unique_hfile file(::CreateFileW(path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                        OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) return;
    char line[16];
    // Sixteen bytes hold the longest unsigned value (ten digits), CRLF and the null.
    const int n = std::snprintf(line, sizeof line, "%u\r\n", actionId);
    DWORD written = 0;
    ::WriteFile(file.get(), line, static_cast<DWORD>(n), &written, nullptr);
}

// The outcome of one task on the worker, awaited with a bound by the thread
// that posted it. A task that never ran (not accepted by the pool, or
// dropped before it ran) leaves it settled without a value, so the waiter
// does not sit out its bound for a task that is gone.
class Outcome {
public:
    // The first Settle wins. The guard's Settle(false) in its destructor therefore changes nothing
    // after a task has settled with its real result.
    void Settle(bool value) {
        {
            std::lock_guard<std::mutex> hold(lock_);
            if (settled_) return;
            settled_ = true;
            value_ = value;
        }
        changed_.notify_all();
    }
    // True when settled within `bound`.
    bool WaitFor(std::chrono::milliseconds bound) {
        std::unique_lock<std::mutex> hold(lock_);
        // The predicate is checked once more at timeout, so an outcome settled right at the bound
        // still counts as true.
        return changed_.wait_for(hold, bound, [this] { return settled_; });
    }
    // Only meaningful after WaitFor returned true. False then means either that the call reported
    // failure or that the task never ran.
    bool Value() {
        std::lock_guard<std::mutex> hold(lock_);
        return value_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    bool settled_ = false;
    bool value_ = false;
};

// Held by a task's closure: settles the outcome as "did not run" when the
// closure is destroyed without having settled it.
struct OutcomeGuard {
    explicit OutcomeGuard(std::shared_ptr<Outcome> o) : outcome(std::move(o)) {}
    OutcomeGuard(const OutcomeGuard&) = delete;
    OutcomeGuard& operator=(const OutcomeGuard&) = delete;
    // Runs when the last owner, normally the task's closure, is destroyed: after the task ran,
    // when DropQueuedTasks releases it, or when PostTask refused it.
    ~OutcomeGuard() { outcome->Settle(false); }
    std::shared_ptr<Outcome> outcome;
};

// Clamps to 0 once the deadline has passed. With a 3000 ms bound and 2200 ms spent, it returns
// 800.
DWORD MsLeft(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<DWORD>(left.count()) : 0;
}

}  // namespace

// The export table of one load of the DLL, shared with the worker's tasks so
// that a task still running after a bounded shutdown touches nothing of the
// module.
struct NQStatModule::Link {
    // Null entries mark exports the DLL lacks.
    FARPROC fn[kExportCount] = {};
    // Atomic, because the waiting thread reads it while the worker is inside a call.
    std::atomic<const char*> calling{nullptr};  // the export being called, for the log
    std::atomic<bool> off{false};               // the DLL missed its bound: no further calls

    // off is checked before each call, so tasks still queued after a missed bound touch nothing.
    // calling is set before the call and cleared after it, so a call that never returns leaves its
    // name for the log.
    template <typename F, typename... Args>
    void Call(int index, Args... args) {
        if (!fn[index] || off) return;
        calling = kExports[index].name;
        reinterpret_cast<F>(fn[index])(args...);
        calling = nullptr;
    }
};

const char* NQStatModule::ExportName(int index) {
    // Out-of-range indexes give "" rather than reading past the table.
    return index >= 0 && index < kExportCount ? kExports[index].name : "";
}

std::shared_ptr<NQStatModule> NQStatModule::Instance() { return CSingleT<NQStatModule>::Instance(); }

NQStatModule::NQStatModule() {
    // The log is created first so that it is still there when this object
    // logs its shutdown at process end.
    (void)CNQBaseLog::Instance();
}

NQStatModule::~NQStatModule() {
    // A destructor must not throw, so any failure of Shutdown is swallowed.
    try {
        Shutdown();
    } catch (...) {
    }
}

bool NQStatModule::IsLoaded() const {
    std::lock_guard<std::mutex> hold(postLock_);
    return link_ && !link_->off;
}

void NQStatModule::SetActionLogPath(const std::wstring& path) {
    std::lock_guard<std::mutex> hold(postLock_);
    actionLog_ = path;
}

bool NQStatModule::InitStat(int appId, unsigned unionId, const std::wstring& dispatchHost, const std::wstring&) {
    std::lock_guard<std::mutex> hold(lock_);
    if (started_) {
        LOG_INFO("statistics: already started; the second start changes nothing");
        return initResult_;
    }
    appId_ = appId;
    unionId_ = unionId;
    dispatchHost_ = dispatchHost;
    // Cleared before every early return, so a repeated call after a failed start returns false.
    initResult_ = false;
    try {
        StartWorkers();
    } catch (const std::exception& e) {
        LOG_INFO("statistics off: the worker thread cannot start ({}); the installer goes on without statistics",
                 e.what());
        return false;
    }
    // Set before the DLL is looked for, so Shutdown still stops the worker when loading fails
    // below.
    started_ = true;
    {
        std::lock_guard<std::mutex> post(postLock_);
        // Reopens PostAction after an earlier Shutdown.
        closing_ = false;
    }

    const std::wstring exe = nq::ModuleFileName();
    const std::wstring folder = FolderOf(exe);
    if (folder.empty()) {
        LOG_INFO("statistics off: the installer's own folder is unknown ({}); the installer goes on without "
                 "statistics",
                 Utf8(exe));
        return false;
    }
    const std::wstring path = folder + kDllName;
    std::wstring folderItself = folder;
    if (!folderItself.empty() && folderItself.back() == L'\\') folderItself.pop_back();
    // Only applies when the file exists. A missing DLL falls through to the load failure below and
    // its logged error.
    if (requireProtected_ && ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES &&
        !(nq::OnlyAdministratorsMayChange(path) && nq::OnlyAdministratorsMayChange(folderItself))) {
        LOG_INFO("statistics off: {} is in a folder that others than the administrators may change; it is not "
                 "loaded into the elevated installer",
                 Utf8(path));
        return false;
    }
    dll_.reset(nq::LoadLibraryChecked(path));
    if (!dll_) {
        LOG_INFO("statistics off: cannot load {} (error {}); the installer goes on without statistics", Utf8(path),
                 ::GetLastError());
        return false;
    }

    // Each load gets a fresh Link, so tasks left over from an earlier load keep their own table
    // and off flag.
    auto link = std::make_shared<Link>();
    std::string missing;
    for (int i = 0; i < kExportCount; ++i) {
        link->fn[i] = Resolve(dll_.get(), kExports[i]);
        if (!link->fn[i]) missing += std::string(missing.empty() ? "" : ", ") + kExports[i].name;
    }
    if (!missing.empty()) LOG_INFO("statistics: {} does not export {}; those calls are skipped", Utf8(path), missing);

    unsigned version[4];
    FileVersion(exe, version);
    const std::string host = Convert(dispatchHost, CP_THREAD_ACP);
    // Keeps the low bits only: app id 300 becomes 44, and union id 0x12345 becomes 0x2345.
    const unsigned appId8 = static_cast<unsigned>(appId) & 0xFFu;
    const unsigned unionId16 = unionId & 0xFFFFu;

    auto done = std::make_shared<Outcome>();
    auto settle = std::make_shared<OutcomeGuard>(done);
    // Everything is captured by value. The host string lives in the closure, so its c_str stays
    // valid during the call.
    PostTask(std::make_shared<EasyTask0>([link, settle, appId8, unionId16, version, host] {
        link->Call<IdFn>(kStatAppId, appId8);
        link->Call<IdFn>(kStatUnionId, unionId16);
        link->Call<VersionExFn>(kStatVersionEx, version[0], version[1], version[2], version[3]);
        link->Call<AddrFn>(kStatDispatchAddr, host.c_str(), kDispatchPort);
        bool ok = false;
        // stat_init is called directly rather than through Call because its return value is
        // needed; a missing stat_init leaves ok false.
        if (link->fn[kStatInit] && !link->off) {
            link->calling = kExports[kStatInit].name;
            ok = reinterpret_cast<InitFn>(link->fn[kStatInit])() != 0;
            link->calling = nullptr;
        }
        settle->outcome->Settle(ok);
    }));
    settle.reset();  // the task's closure holds the only guard now
    {
        std::lock_guard<std::mutex> post(postLock_);
        // Published only now. Actions posted before this point carry a null link and are only
        // written to the action log.
        link_ = link;
    }

    if (!done->WaitFor(std::chrono::milliseconds(kInitBoundMs))) {
        // The worker is still inside the DLL. Marking off makes the queued actions skip it.
        link->off = true;
        const char* stuck = link->calling.load();
        LOG_INFO("statistics off: {} did not return from {} within {} ms; the installer goes on without statistics",
                 Utf8(path), stuck ? stuck : "its initialisation", kInitBoundMs);
        return false;
    }
    // Also false when the task was dropped without running.
    initResult_ = done->Value();
    LOG_INFO("statistics: {} loaded; app id {}, union id {}, version {}.{}.{}.{}, dispatch {}:{}; stat_init {}",
             Utf8(path), appId8, unionId16, version[0], version[1], version[2], version[3], Utf8(dispatchHost),
             kDispatchPort, !link->fn[kStatInit] ? "missing" : initResult_ ? "succeeded" : "failed");
    if (!initResult_)
        LOG_INFO("statistics: the DLL did not initialise; actions are still handed to it, the installer goes on");
    return initResult_;
}

bool NQStatModule::PostAction(unsigned actionId, unsigned) {
    std::lock_guard<std::mutex> hold(postLock_);
    if (closing_) return false;
    // Copied under the lock, so the task never reads the members after they change.
    std::shared_ptr<Link> link = link_;
    std::wstring actionLog = actionLog_;
    return PostTask(std::make_shared<EasyTask0>([link, actionLog, actionId] {
        AppendToActionLog(actionLog, actionId);
        // Null when no DLL was loaded, or when the action was posted before InitStat published the
        // link.
        if (!link) return;
        const unsigned actions[1] = {actionId};
        link->Call<MultiActionFn>(kStatMutilAction, actions, 1, 0u);
    }));
}

bool NQStatModule::Shutdown(DWORD boundMs) {
    std::lock_guard<std::mutex> hold(lock_);
    if (!started_) return true;
    // Cleared first, so a second Shutdown returns true at once.
    started_ = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);

    std::shared_ptr<Link> link;
    {
        std::lock_guard<std::mutex> post(postLock_);
        closing_ = true;
        // Taking the link out makes IsLoaded false from here on.
        link = std::move(link_);
    }
    // Dropped before the close task is posted, so stat_offline follows only the action already
    // running.
    const size_t dropped = DropQueuedTasks();

    // stat_offline and stat_close(200) follow whatever action still runs.
    bool callsEnded = true;
    if (link && !link->off) {
        LOG_INFO("statistics: stopping; waiting at most {} ms for {}", boundMs, Utf8(kDllName));
        if (!link->fn[kStatOffline]) LOG_INFO("statistics: stat_offline is not exported; skipped");
        if (!link->fn[kStatClose]) LOG_INFO("statistics: stat_close is not exported; skipped");
        auto done = std::make_shared<Outcome>();
        auto settle = std::make_shared<OutcomeGuard>(done);
        PostTask(std::make_shared<EasyTask0>([link, settle] {
            link->Call<VoidFn>(kStatOffline);
            link->Call<CloseFn>(kStatClose, kCloseWaitMs);
            settle->outcome->Settle(true);
        }));
        settle.reset();
        // With no time left, MsLeft gives 0 and the wait only checks whether the outcome has
        // settled.
        callsEnded = done->WaitFor(std::chrono::milliseconds(MsLeft(deadline)));
    }
    // A Link already off means the worker is stuck in the DLL, so the stop does not wait.
    // StopWorkers detaches any worker that has not ended.
    const bool workersEnded = StopWorkers(link && link->off ? 0 : MsLeft(deadline));

    // Without a loaded DLL there is nothing to keep loaded, so the results of both waits do not
    // matter.
    if (!dll_) {
        LOG_INFO("statistics: stopped ({} was not loaded)", Utf8(kDllName));
        return true;
    }
    // The DLL is unloaded only when neither the close task nor the worker can still be running its
    // code.
    if (callsEnded && workersEnded) {
        dll_.reset();
        LOG_INFO("statistics: stopped; {} unloaded{}", Utf8(kDllName),
                 dropped ? " (" + std::to_string(dropped) + " queued actions not reported)" : std::string());
        return true;
    }
    const char* stuck = link->calling.load();
    // The old value tells an earlier miss in InitStat apart from a miss now, and setting off makes
    // any remaining task skip the DLL.
    const bool wasOff = link->off.exchange(true);
    (void)dll_.release();  // a thread may still be inside the DLL
    if (wasOff)
        LOG_INFO("statistics: stopped without waiting for {}, still in {}; the DLL stays loaded until the process "
                 "ends",
                 Utf8(kDllName), stuck ? stuck : "its initialisation");
    else
        LOG_INFO("statistics: {} did not return from {} within {} ms; shutdown goes on without it and the DLL stays "
                 "loaded until the process ends",
                 Utf8(kDllName), stuck ? stuck : "its calls", boundMs);
    return false;
}
