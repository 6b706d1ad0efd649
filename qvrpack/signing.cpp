/*
 * Signs a finished installer by running an external signing tool on it, writing the signed result
 * to a new file and never touching the input. On Windows, SignFile first checks whether the
 * process runs under Wine. Under Wine it builds an osslsigncode command with Linux paths and runs
 * it through /bin/sh, which reports the exit status in a file beside the output. Otherwise it
 * copies the input to the output and runs signtool on that copy. On Linux it spawns osslsigncode
 * from the PATH with a plain argument vector and logs its output beside the output file. In every
 * path a nonzero exit code deletes the output and throws PackError with kExitSign.
 */
#include "signing.h"

#ifdef _WIN32
#include <windows.h>

#include "nqpublic/nqbase/nqhandle.h"
#else
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

// The current environment, handed unchanged to the signing tool that posix_spawnp starts.
extern char** environ;
#endif

#include <cstdlib>

#include "fileio.h"
#include "packerror.h"

namespace qvrpack {

#ifdef _WIN32
namespace {

// Wraps a Windows command-line argument in double quotes and puts a backslash before each embedded
// double quote; every other character is copied as it stands.
std::wstring Quoted(const std::wstring& s) {
    std::wstring out = L"\"";
    for (wchar_t c : s) {
        if (c == L'"') out += L'\\';
        out += c;
    }
    return out + L"\"";
}

// Compares the last n characters without regard to case through lstrcmpiW, so "CERT.PFX" ends with
// ".pfx"; a string shorter than the tail gives false.
bool EndsWithNoCase(const std::wstring& s, const wchar_t* tail) {
    const size_t n = wcslen(tail);
    return s.size() >= n && ::lstrcmpiW(s.c_str() + s.size() - n, tail) == 0;
}

// Starts the command, waits for it with no time limit and returns its exit code. commandLine is
// taken by value because CreateProcessW needs a writable buffer. An empty application makes
// CreateProcessW take the program from the first token of the command line.
DWORD RunAndWait(const std::wstring& application, std::wstring commandLine) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // If the start fails, the message names only the text before the first space, which is the
    // program.
    if (!::CreateProcessW(application.empty() ? nullptr : application.c_str(), commandLine.data(), nullptr, nullptr,
                          TRUE, 0, nullptr, nullptr, &si, &pi))
        throw PackError(kExitSign, "cannot start " + WideToUtf8(commandLine.substr(0, commandLine.find(L' '))) +
                                       " (error " + std::to_string(::GetLastError()) + ")");
    nq::unique_handle process(pi.hProcess), thread(pi.hThread);
    ::WaitForSingleObject(process.get(), INFINITE);
    // Preset to 1, a failure value, for the case where GetExitCodeProcess does not fill it in.
    DWORD code = 1;
    ::GetExitCodeProcess(process.get(), &code);
    return code;
}

// Under Wine the Linux signing tool is at hand; Windows paths become Unix ones.
using UnixNameFn = char*(CDECL*)(const WCHAR*);
// Returns the Wine path-mapping function only when ntdll exports wine_get_version, which marks a
// Wine process. On Windows itself, or when kernel32 lacks the export, it returns null and SignFile
// falls back to signtool.
UnixNameFn WineUnixName() {
    const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    if (!ntdll || !::GetProcAddress(ntdll, "wine_get_version")) return nullptr;
    return reinterpret_cast<UnixNameFn>(::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name"));
}

// FullPath makes the path absolute before Wine maps it. The narrow result is copied into a wide
// string and then released to the process heap.
std::wstring UnixPath(UnixNameFn fn, const std::wstring& path) {
    char* name = fn(FullPath(path).c_str());
    if (!name) throw PackError(kExitSign, "cannot map " + WideToUtf8(path) + " to a Linux path");
    std::wstring out = Utf8ToWide(name);
    ::HeapFree(::GetProcessHeap(), 0, name);
    return out;
}

// Under Wine a Linux program is started without a process handle to wait on,
// so the shell that runs osslsigncode leaves its exit code in a file, which
// this side waits for.
std::wstring ShellQuoted(const std::wstring& s) {
    // Wraps an argument in single quotes for /bin/sh, closing and reopening the quote around each
    // embedded one, so it's becomes 'it'\''s'. A double quote is refused outright because the
    // whole script is itself passed inside double quotes.
    std::wstring out = L"'";
    for (wchar_t c : s) {
        if (c == L'"') throw PackError(kExitSign, "a signing argument holds a double quote: " + WideToUtf8(s));
        if (c == L'\'') out += L"'\\''";
        else out += c;
    }
    return out + L"'";
}

DWORD RunUnderWineShell(UnixNameFn unix, const std::wstring& command, const std::wstring& workFile) {
    // Both side files are named by appending .status and .log to the output path.
    const std::wstring status = workFile + L".status", log = workFile + L".log";
    ::DeleteFileW(status.c_str());
    const std::wstring statusUnix = UnixPath(unix, status), logUnix = UnixPath(unix, log);
    // The shell sends all of the tool's output to the log, writes the exit code to .status.tmp and
    // then renames it to .status. The status file therefore appears only once complete, and the
    // poll below never reads a half-written number.
    const std::wstring script = L"exec >" + ShellQuoted(logUnix) + L" 2>&1; " + command + L"; echo $? >" +
                                ShellQuoted(statusUnix + L".tmp") + L" && mv " + ShellQuoted(statusUnix + L".tmp") +
                                L" " + ShellQuoted(statusUnix);
    // The script becomes one double-quoted argument of sh -c, which is why ShellQuoted refuses
    // double quotes.
    std::wstring cmd = L"/bin/sh -c \"" + script + L"\"";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    // Z:\bin\sh is the Linux /bin/sh as Wine's Z: drive shows it. The process handle is never
    // waited on; only the status file is polled.
    if (!::CreateProcessW(L"Z:\\bin\\sh", cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
        throw PackError(kExitSign, "cannot start osslsigncode through /bin/sh (error " + std::to_string(::GetLastError()) + ")");
    nq::unique_handle process(pi.hProcess), thread(pi.hThread);
    // ~0u stands for "no status seen" and stays so if the file never appears.
    DWORD code = ~0u;
    // 3000 polls, each followed by a 100 ms sleep, come to about 300 seconds.
    for (int waited = 0; waited < 3000; waited++) {  // 5 minutes
        if (PathExists(status)) {
            std::string text;
            // The bytes are copied into a std::string so strtoul can parse the decimal code
            // written by echo; "1\n" gives 1.
            for (uint8_t b : ReadWholeFile(status, "signing status")) text += static_cast<char>(b);
            code = static_cast<DWORD>(std::strtoul(text.c_str(), nullptr, 10));
            break;
        }
        ::Sleep(100);
    }
    // On failure the tool's captured output is copied to this process's standard error before the
    // log is deleted.
    if (code != 0 && PathExists(log)) {
        const Bytes text = ReadWholeFile(log, "signing log");
        std::string s(text.begin(), text.end());
        DWORD written = 0;
        ::WriteFile(::GetStdHandle(STD_ERROR_HANDLE), s.data(), static_cast<DWORD>(s.size()), &written, nullptr);
    }
    ::DeleteFileW(status.c_str());
    ::DeleteFileW(log.c_str());
    // Checked only after the cleanup, so the side files are removed on a timeout too.
    if (code == ~0u) throw PackError(kExitSign, "osslsigncode did not finish within 5 minutes");
    return code;
}

}  // namespace

// Before any tool runs, the certificate must exist, and so must the key if one is given. A .pfx or
// .p12 suffix, in any letter case, selects the PKCS#12 form.
void SignFile(const std::wstring& in, const std::wstring& out, const SignOptions& o) {
    if (!PathExists(o.certificate))
        throw PackError(kExitSign, "certificate " + WideToUtf8(o.certificate) + " does not exist");
    if (!o.key.empty() && !PathExists(o.key))
        throw PackError(kExitSign, "key " + WideToUtf8(o.key) + " does not exist");
    const bool pkcs12 = EndsWithNoCase(o.certificate, L".pfx") || EndsWithNoCase(o.certificate, L".p12");
    DWORD code = 0;
    std::wstring tool;
    // Wine is checked first, so a Wine process always uses osslsigncode.
    if (UnixNameFn unix = WineUnixName()) {
        tool = L"osslsigncode";
        std::wstring cmd = L"osslsigncode sign -h sha256";
        if (pkcs12) {
            cmd += L" -pkcs12 " + ShellQuoted(UnixPath(unix, o.certificate));
        } else {
            cmd += L" -certs " + ShellQuoted(UnixPath(unix, o.certificate));
            // Without a separate key the certificate file is passed as the key as well, for a PEM
            // file that holds both.
            cmd += L" -key " + ShellQuoted(UnixPath(unix, o.key.empty() ? o.certificate : o.key));
        }
        if (!o.password.empty()) cmd += L" -pass " + ShellQuoted(o.password);
        // The default signingTime of -1 adds no -time option and leaves the time to the tool.
        if (o.signingTime >= 0) cmd += L" -time " + std::to_wstring(o.signingTime);
        cmd += L" -in " + ShellQuoted(UnixPath(unix, in)) + L" -out " + ShellQuoted(UnixPath(unix, out));
        // The output path also serves as the base name for the status and log files.
        code = RunUnderWineShell(unix, cmd, out);
    } else {
        // signtool signs in place: a copy is signed.
        tool = L"signtool";
        // signtool gets only a certificate file and a password, so a PEM certificate or a separate
        // key file is refused on this path.
        if (!pkcs12) throw PackError(kExitSign, "signtool signs with a .pfx certificate file");
        // FALSE lets the copy overwrite an existing output file.
        if (!::CopyFileW(in.c_str(), out.c_str(), FALSE))
            throw PackError(kExitSign, "cannot copy the installer for signing");
        std::wstring cmd = L"signtool.exe sign /fd SHA256 /f " + Quoted(o.certificate);
        if (!o.password.empty()) cmd += L" /p " + Quoted(o.password);
        cmd += L" " + Quoted(out);
        code = RunAndWait(L"", cmd);
    }
    // On failure the output is deleted, so no unsigned or partly signed copy is left under the
    // output name.
    if (code != 0) {
        ::DeleteFileW(out.c_str());
        throw PackError(kExitSign, WideToUtf8(tool) + " could not sign the installer (exit code " + std::to_string(code) + ")");
    }
}

#else  // Linux: osslsigncode, found on the PATH, started without a shell.

namespace {

// Folds case for ASCII only, adding 32 to A–Z: ".PFX" matches ".pfx", but other letters must match
// exactly.
bool EndsWithNoCase(const std::wstring& s, const wchar_t* tail) {
    const size_t n = wcslen(tail);
    if (s.size() < n) return false;
    for (size_t i = 0; i < n; i++) {
        wchar_t a = s[s.size() - n + i], b = tail[i];
        if (a >= L'A' && a <= L'Z') a += 32;
        if (b >= L'A' && b <= L'Z') b += 32;
        if (a != b) return false;
    }
    return true;
}

// Runs the tool with its output in a log file beside `out`; the log is shown
// when the tool fails. Returns its exit code.
int RunLogged(const std::vector<std::string>& args, const std::wstring& out) {
    // The log path is the output path with .log appended.
    const std::string log = WideToUtf8(out) + ".log";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, descriptor 1 opens the log (created or truncated, owner-only). Descriptor 2
    // then becomes a copy of 1, so both streams land in the same file.
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> argv;
    // argv points into the strings of args, which outlive the spawn. The cast is needed because
    // posix_spawnp takes non-const char pointers.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp searches the PATH for argv[0].
    const int err = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // A nonzero err means the child never started; the log is removed in case it was already
    // created.
    if (err != 0) {
        ::unlink(log.c_str());
        throw PackError(kExitSign, "cannot start " + args[0] + " (" + std::strerror(err) + ")");
    }
    int status = 0;
    // The wait is repeated when a signal interrupts it.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    // A normal exit gives its status. A death by signal gives 128 plus the signal number, so
    // SIGKILL (9) gives 137, as shells report it.
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (code != 0) {
        // Failures to read or write the log are swallowed, so the caller sees the tool's exit code
        // rather than a log problem.
        try {
            const Bytes text = ReadWholeFile(Utf8ToWide(log), "signing log");
            if (!text.empty() && ::write(2, text.data(), text.size()) < 0) {
            }
        } catch (const PackError&) {
        }
    }
    ::unlink(log.c_str());
    // 127: the child could not run the program.
    if (code == 127) throw PackError(kExitSign, "cannot start " + args[0] + " (is it installed?)");
    return code;
}

}  // namespace

// Makes the same checks in the same argument order as the Wine command, but each argument is its
// own argv entry. No shell quoting is needed, and any character, quotes included, passes through.
void SignFile(const std::wstring& in, const std::wstring& out, const SignOptions& o) {
    if (!PathExists(o.certificate))
        throw PackError(kExitSign, "certificate " + WideToUtf8(o.certificate) + " does not exist");
    if (!o.key.empty() && !PathExists(o.key))
        throw PackError(kExitSign, "key " + WideToUtf8(o.key) + " does not exist");
    const bool pkcs12 = EndsWithNoCase(o.certificate, L".pfx") || EndsWithNoCase(o.certificate, L".p12");
    // The same command as the Windows build runs under Wine.
    std::vector<std::string> args = {"osslsigncode", "sign", "-h", "sha256"};
    if (pkcs12) {
        // Paths are made absolute with FullPath, as the Wine path does through UnixPath.
        args.insert(args.end(), {"-pkcs12", WideToUtf8(FullPath(o.certificate))});
    } else {
        args.insert(args.end(), {"-certs", WideToUtf8(FullPath(o.certificate))});
        args.insert(args.end(), {"-key", WideToUtf8(FullPath(o.key.empty() ? o.certificate : o.key))});
    }
    if (!o.password.empty()) args.insert(args.end(), {"-pass", WideToUtf8(o.password)});
    if (o.signingTime >= 0) args.insert(args.end(), {"-time", std::to_string(o.signingTime)});
    args.insert(args.end(), {"-in", WideToUtf8(FullPath(in)), "-out", WideToUtf8(FullPath(out))});
    const int code = RunLogged(args, out);
    // On failure the output is removed before the error is thrown, as in the Windows build.
    if (code != 0) {
        RemoveFile(out);
        throw PackError(kExitSign, "osslsigncode could not sign the installer (exit code " + std::to_string(code) + ")");
    }
}

#endif

}  // namespace qvrpack
