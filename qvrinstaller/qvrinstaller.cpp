#include <windows.h>

#include <cstdlib>
#include <exception>

#include "../nqpublic/nqbase/nqsecurity.h"
#include "../nqpublic/nqbase/nqsysvars.h"
#include "../utility/qvrscriptengine/qvrmodulefile.h"
#include "app.h"

// The runtime's default reaction to an exception that nobody catches prints
// the exception's demangled type to the standard error, which an installer
// does not have, and pulls the demangler (about 45 KB) into every installer.
// This replaces it: a line on the debugger output, then abort as before.
void __gnu_cxx::__verbose_terminate_handler() {
    ::OutputDebugStringW(L"vq the installer ends: an exception was not caught\r\n");
    std::abort();
}

int WINAPI wWinMain(HINSTANCE, HINSTANCE, LPWSTR, int) {
    // Before anything else can load a DLL: the system folder only, never the
    // folder the installer was started from.
    nq::RestrictDllSearch();
    // Elevated, the folders the system names (%ProgramFiles(x86)%...) come
    // from the system, not from the environment of the user who started it.
    if (nq::ProcessIsElevated()) nq::ResetSystemVariables();
    // The installer's own file, held from now on so that nobody can replace
    // it while it runs: the payload is read from what was started.
    HoldOwnImageFile();
    return qvrapp::Run();
}
