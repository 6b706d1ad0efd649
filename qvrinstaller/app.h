// The installer's start-up and its two run modes.
#pragma once

#include <windows.h>

#include <string>

class CCommandLine;
struct lua_State;

namespace qvrapp {

// Message sent to the listening window when the installation is complete.
constexpr UINT kInstallCompleteMsg = 3014;

// Settles the outcome of an installation whose events ran to their end: a
// run without a recorded failure is committed (its change journal and the
// files it kept are discarded), any other run is rolled back. Returns the
// run's exit code: 0 only for a completed, committed installation. Both modes
// call it once, right after QVRSE_BeforeComplete.
int SettleRun();
// Tells the listener window that the installation is complete (message 3014,
// wParam 0, lParam 0; no effect without a listener). Sent once, and only for
// a run that SettleRun committed.
void TellListenerComplete();

// "<temp>\Install.log": the base of the dated log file names.
std::wstring LogBasePath();

// The desktop the window appears on. Under Wine it is a process of its own
// that the first window of a process starts and then waits for: the longest
// wait before the window can show. StartDesktop, once the run is known to be
// interactive, starts it on a thread of its own, so that what the window
// needs before it exists (GDI+, the skin package) is done meanwhile;
// WaitForDesktop, before the first window of the run, returns once it is up
// (at once without StartDesktop or when its thread could not start: the
// first window then starts it itself). On Windows the desktop is always there.
void StartDesktop();
void WaitForDesktop();

// Process-wide values owned by the entry point.
const CCommandLine* CommandLine();
HWND ListenerWindow();
const std::wstring& LogBase();

// The whole run: start-up, the chosen mode, shutdown. Returns the exit code
// (exitcodes.h).
int Run();

// The name the run's change journal is filed under in the registry: the
// product's registry key (global_reg_sub_key), else its inner name, else the
// single-instance name.
std::wstring JournalProductName(lua_State* L);
// Opens the change journal for an installation into `folder`, unless the
// configuration turns the rollback off (global_disable_rollback = true).
// Call with the script locked.
void BeginJournal(lua_State* L, const std::wstring& folder);

// The switch InstallSlience with exactly "true".
bool SilentBySwitch(const CCommandLine& cmd);
// The silent decision: the switch InstallSlience with exactly "true", or the
// script's request when the configuration enables it.
bool ChooseSilent(const CCommandLine& cmd, bool enableScriptSilent, bool scriptSilent);

}  // namespace qvrapp

// The interactive run: skin, window, message loop and its shutdown.
void RunInteractive(HANDLE instance, int appId);
