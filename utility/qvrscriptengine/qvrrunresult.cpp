/*
 * Keeps the run's outcome in process-wide atomics: an exit code per failure kind, the first
 * failure recorded, whether the installation is in progress, and whether a restart is needed. Exit
 * codes are derived from that state, and Exit ends the process after the journal finishes the run.
 */
#include "qvrrunresult.h"

#include <windows.h>

#include <atomic>

#include "../../nqpublic/nqbase/log/nqbaselog.h"
#include "qvrscriptargs.h"
#include "qvrjournal.h"

namespace qvrrun {
namespace {

// kWindow must stay the last enumerator, since it sizes g_codes.
constexpr int kKinds = static_cast<int>(Failure::kWindow) + 1;
// Zero-initialised, so every kind gives exit code 0 until SetExitCode sets one.
std::atomic<int> g_codes[kKinds] = {};
std::atomic<int> g_recorded{static_cast<int>(Failure::kNone)};
std::atomic<bool> g_inProgress{false};
std::atomic<bool> g_restartNeeded{false};

const char* Name(Failure failure) {
    switch (failure) {
        case Failure::kNone: return "none";
        case Failure::kScriptError: return "script error";
        case Failure::kPayload: return "payload failed";
        case Failure::kWrite: return "write failed";
        case Failure::kAborted: return "aborted";
        case Failure::kEndedEarly: return "ended by the script";
        case Failure::kWindow: return "window not created";
    }
    return "?";
}

}  // namespace

void SetExitCode(Failure failure, int code) {
    if (failure != Failure::kNone) g_codes[static_cast<int>(failure)] = code;
}

int ExitCode(Failure failure) { return failure == Failure::kNone ? 0 : g_codes[static_cast<int>(failure)].load(); }

void Record(Failure failure) {
    if (failure == Failure::kNone) return;
    int none = static_cast<int>(Failure::kNone);
    // Succeeds only while nothing is recorded: after kPayload, a later kWrite leaves kPayload as
    // the cause.
    if (g_recorded.compare_exchange_strong(none, static_cast<int>(failure)))
        LOG_INFO("run failure recorded: {} (exit code {})", Name(failure), ExitCode(failure));
}

Failure Recorded() { return static_cast<Failure>(g_recorded.load()); }
void Reset() { g_recorded = static_cast<int>(Failure::kNone); }

void SetInProgress(bool inProgress) { g_inProgress = inProgress; }
bool InProgress() { return g_inProgress; }

// With requested 0, no failure recorded and the installation in progress, the result is
// kEndedEarly's code; with requested 3, it is 3.
int ScriptExitCode(int requested) {
    if (requested != 0) return requested;
    if (Recorded() != Failure::kNone) return ExitCode(Recorded());
    if (InProgress()) return ExitCode(Failure::kEndedEarly);
    return 0;
}

void NoteRestartNeeded(const wchar_t* what) {
    g_restartNeeded = true;
    LOG_INFO("left for the next restart: {}", WideToAnsi(what ? what : L""));
}
bool RestartNeeded() { return g_restartNeeded; }
void ResetRestartNeeded() { g_restartNeeded = false; }

int FinalExitCode() { return ExitCode(Recorded()); }

void Exit(Failure failure) {
    Record(failure);
    // Uses Recorded() rather than `failure`, since an earlier failure keeps precedence.
    const int code = ExitCode(Recorded());
    LOG_INFO("run ends: {} (exit code {})", Name(Recorded()), code);
    // What the installation did so far is undone first.
    const int final = qvrjournal::EndRun(code);
    ::ExitProcess(static_cast<UINT>(final));
}

}  // namespace qvrrun
