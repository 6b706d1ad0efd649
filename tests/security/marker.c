/* A stand-in for code an attacker plants: its only act, as a DLL when it is
   loaded or as a program when it runs, is to write "<name>.<pid>.ran" into
   the folder named by QVR_MARKER_DIR, holding the command line of the process
   that ran it. Built once as a DLL and once as a program; the tests copy it
   under the names of the DLLs and programs an installer could be tricked into
   running. */
#include <windows.h>

static void WriteMarker(HMODULE self) {
    wchar_t dir[MAX_PATH], path[MAX_PATH], name[MAX_PATH], out[MAX_PATH * 2 + 40];
    DWORD n = GetEnvironmentVariableW(L"QVR_MARKER_DIR", dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return;
    if (!GetModuleFileNameW(self, path, MAX_PATH)) return;
    const wchar_t* base = path;
    for (const wchar_t* p = path; *p; ++p)
        if (*p == L'\\' || *p == L'/') base = p + 1;
    lstrcpynW(name, base, MAX_PATH);
    wsprintfW(out, L"%s\\%s.%lu.ran", dir, name, GetCurrentProcessId());
    HANDLE f = CreateFileW(out, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (f == INVALID_HANDLE_VALUE) return;
    const wchar_t* cmd = GetCommandLineW();
    DWORD written = 0;
    WriteFile(f, cmd, (DWORD)(lstrlenW(cmd) * sizeof(wchar_t)), &written, NULL);
    CloseHandle(f);
}

#ifdef QVR_MARKER_DLL
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    (void)reserved;
    if (reason == DLL_PROCESS_ATTACH) WriteMarker(instance);
    return TRUE;
}
#else
int WINAPI wWinMain(HINSTANCE instance, HINSTANCE prev, LPWSTR line, int show) {
    (void)prev;
    (void)line;
    (void)show;
    WriteMarker(instance);
    return 0;
}
#endif
