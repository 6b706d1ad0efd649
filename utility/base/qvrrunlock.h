// One run of a product at a time.
//
// Every run of a product's installer or uninstaller (silent or by hand) holds
// the product's run lock, a named mutex, from before its first change to its
// end; a second run waits for it, bounded. The mutex is created with a DACL
// that gives full access to SYSTEM and the Administrators only (and, in a
// run that is not elevated, to the running user), so a standard user can
// neither own it nor keep an elevated run waiting. An elevated run that finds
// the name created by anybody else (its owner neither SYSTEM nor the
// Administrators nor the running user, nor the default owner of the objects
// this process makes) does not trust it: it logs that and
// runs without the lock, as a run without the lock always did.
//
// A parent that runs the product's silent installer while it holds the lock
// itself (a window of the product that installs a part silently) is told
// apart by a second, per-process name: the holder also creates
// "<lock name>-pid<process id>", with the same DACL, for as long as it holds
// the lock. A run whose parent process has that name does not wait: its parent
// is the run that holds the lock and waits for it in turn.
#pragma once

#include <windows.h>

#include <string>

#include "nqpublic/nqbase/nqhandle.h"

namespace qvrrunlock {

// The name of the product's run lock, made from the name of the installer's
// single-instance mutex (its `global_install_mutex_guid`, or the default
// name followed by `global_app_id`): the same for the product's installer and
// its uninstaller, which reads the same settings.
std::wstring NameFor(const std::wstring& mutexGuid, int appId);
extern const wchar_t kDefaultBaseName[];

// The default bound of the wait, in seconds.
constexpr DWORD kDefaultWaitSeconds = 600;

class RunLock {
public:
    enum class Result {
        kAcquired,       // this run holds the lock (created it, or the other run ended)
        kParentHolds,    // the parent process holds it: this run goes on without waiting
        kUntrusted,      // an object of that name that this elevated run does not trust: going on without it
        kUnavailable,    // the lock could not be made (no name, no memory): going on without it
        kBusy,           // another run still held it when the bound passed
    };

    RunLock() = default;
    RunLock(const RunLock&) = delete;
    RunLock& operator=(const RunLock&) = delete;
    ~RunLock();

    // Takes the lock named `name`, waiting at most `waitMs` for another run
    // to end; every step goes to the log. Call once, on the thread that stays
    // for the whole run (a mutex belongs to the thread that took it; it is
    // released when that thread or the process ends).
    Result Acquire(const std::wstring& name, DWORD waitMs);
    bool Held() const { return owned_; }
    // Releases it before the end of the process.
    void Release();

private:
    nq::unique_handle mutex_;
    nq::unique_handle marker_;
    bool owned_ = false;
};

const char* Describe(RunLock::Result result);

// True when the process runs elevated (a member of the Administrators with
// the group enabled in its token).
bool RunsElevated();

}  // namespace qvrrunlock
