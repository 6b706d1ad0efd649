/*
 * Turns the deployment switches of the parsed command line into effects on the run: an extra log
 * target, the bound of the run-lock wait and the exit code the caller sees. Each function reads
 * the command line on its own and keeps no state; only ReportedExitCode also consults the run's
 * record of a pending restart.
 */
#include "deployment.h"

#include <cwchar>

#include "../nqpublic/nqbase/log/nqbaselog.h"
#include "../nqpublic/nqbase/nqsecurity.h"
#include "../utility/base/qvrrunlock.h"
#include "../utility/qvrscriptengine/qvrrunresult.h"
#include "../utility/qvrscriptengine/qvrscriptargs.h"
#include "commandline.h"
#include "exitcodes.h"

namespace qvrapp {

void OpenRequestedLog(const CCommandLine& cmd) {
    std::wstring path;
    if (!cmd.GetAssigned(L"LOG", path)) return;
    auto logger = CNQBaseLog::Instance().GetLogger();
    if (!logger) return;
    // A relative name is taken from the current folder, as a caller expects;
    // an elevated run refuses it (the logger says so).
    wchar_t full[MAX_PATH * 2] = {};
    const DWORD n = path.empty() || nq::ProcessIsElevated()
                        ? 0
                        : ::GetFullPathNameW(path.c_str(), MAX_PATH * 2, full, nullptr);
    // A return of 0 (not resolved or refused) or one at or above the buffer size (too long) falls
    // back to the path as given.
    const std::wstring target = n > 0 && n < MAX_PATH * 2 ? std::wstring(full) : path;
    std::string error;
    if (logger->AddCopy(target, &error))
        LOG_INFO("log also written to {}", WideToAnsi(target));
    else
        LOG_INFO("the log requested by /LOG cannot be written to \"{}\": {}; the run goes on", WideToAnsi(target),
                 error);
}

DWORD RunLockWaitMs(const CCommandLine& cmd) {
    std::wstring text;
    DWORD seconds = qvrrunlock::kDefaultWaitSeconds;
    if (cmd.GetAssigned(L"WaitTimeout", text)) {
        wchar_t* end = nullptr;
        const unsigned long value = std::wcstoul(text.c_str(), &end, 10);
        // The whole text must be digits up to one day: "600" gives 600 s, while "10m" stops at 'm'
        // and keeps the default.
        if (!text.empty() && end && *end == L'\0' && value <= 24ul * 3600)
            seconds = static_cast<DWORD>(value);
        else
            LOG_INFO("/WaitTimeout:{} is no number of seconds up to a day; waiting at most {} s", WideToAnsi(text),
                     seconds);
    }
    // At most 86400 * 1000 = 86,400,000 ms, well inside a DWORD.
    return seconds * 1000;
}

int ReportedExitCode(int code, const CCommandLine& cmd) {
    // Only a successful code can become 3010; a failure code passes through even when a restart is
    // pending.
    if (code != kExitOk || !qvrrun::RestartNeeded()) return code;
    if (cmd.HasKey(L"NoRestartCode")) {
        LOG_INFO("a restart is needed to complete the installation; /NoRestartCode keeps the exit code 0");
        return code;
    }
    return kExitRestartNeeded;
}

}  // namespace qvrapp
