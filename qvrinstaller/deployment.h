// What deployment systems expect of a run: the log where they ask for it
// (/LOG), one run of the product at a time (bounded by /WaitTimeout), and the
// exit code that tells a completed run whose files wait for a restart (3010,
// unless /NoRestartCode).
#pragma once

#include <windows.h>

#include <string>

class CCommandLine;

namespace qvrapp {

// /LOG="<file>" (also /LOG:<file>, /LOG <file>): every later line of the log
// goes to that file too. A file that cannot be written leaves the run going
// on; the dated log says why.
void OpenRequestedLog(const CCommandLine& cmd);

// The bound of the wait for another run of the product, in milliseconds:
// /WaitTimeout:<seconds> (also =), else 10 minutes. A value that is no number
// keeps the default (and says so in the log).
DWORD RunLockWaitMs(const CCommandLine& cmd);

// The exit code the caller is told for a run that ended with `code`: a
// completed run (0) that left files for the next restart gives 3010, unless
// the switch NoRestartCode asks for 0.
int ReportedExitCode(int code, const CCommandLine& cmd);

}  // namespace qvrapp
