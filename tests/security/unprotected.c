/* The control row of the planted-code test: a program that does what the
   installer did before it was hardened (DLLs and programs by bare name, no
   restricted search path). Started from a folder of planted stand-ins, it must
   run them: otherwise this Wine would not show planting at all, and the
   installer's clean rows would prove nothing.
   usage: qvrtest_unprotected <dll or program>... (a name ending in .exe is
   started with WinExec, any other is loaded with LoadLibraryW) */
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        /* A program when its first word ends in ".exe". */
        int n = 0;
        while (argv[i][n] && argv[i][n] != L' ') ++n;
        if (n > 4 && CompareStringOrdinal(argv[i] + n - 4, 4, L".exe", 4, TRUE) == CSTR_EQUAL) {
            char line[MAX_PATH];
            WideCharToMultiByte(CP_ACP, 0, argv[i], -1, line, MAX_PATH, NULL, NULL);
            WinExec(line, SW_HIDE);
        } else {
            LoadLibraryW(argv[i]);
        }
    }
    Sleep(3000); /* the programs started write their markers */
    return 0;
}
