/*
 * File and path helpers for the packer, with one Win32 and one POSIX implementation behind the
 * same functions. They split paths, convert between UTF-8 and wide text, read whole files, ask
 * whether a path exists, what size it has and whether two paths are one file, and list a folder
 * tree depth-first in a fixed order. On Linux, wide strings hold UTF-16 units, and entries get
 * Windows attributes as Wine would report them. A failed read throws PackError with kExitInput and
 * a failed write with kExitOutput. PendingFile writes to a temporary file beside its target and
 * renames it onto the target in Commit; without Commit, the destructor deletes the temporary file.
 */
#include "fileio.h"

#include <algorithm>

#include "packerror.h"

#ifdef _WIN32
#include "nqpublic/nqbase/nqhandle.h"
#include "nqpublic/nqbase/nqmodule.h"
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#endif

namespace qvrpack {

// Splits at the last separator; on Windows both "\" and "/" count, on Linux only "/". "C:\x\y.txt"
// gives "C:\x", a separator at the start keeps the root ("/a" gives "/"), and a name without any
// separator gives ".".
std::wstring ParentFolder(const std::wstring& path) {
    const size_t at = path.find_last_of(kSeparator == L'/' ? L"/" : L"\\/");
    if (at == std::wstring::npos) return L".";
    if (at == 0) return path.substr(0, 1);
    return path.substr(0, at);
}

// Everything after the last separator: "a/b/" gives "", and a path without a separator comes back
// whole.
std::wstring LastPart(const std::wstring& path) {
    const size_t at = path.find_last_of(kSeparator == L'/' ? L"/" : L"\\/");
    return at == std::wstring::npos ? path : path.substr(at + 1);
}

#ifdef _WIN32

// Two passes: the first call measures the wide length, the second converts into a buffer of
// exactly that size.
std::wstring Utf8ToWide(const std::string& s) {
    if (s.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n);
    return out;
}

// Same two-pass scheme: measure the UTF-8 byte count, then fill.
std::string WideToUtf8(const std::wstring& s) {
    if (s.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// `what` begins every error message, followed by the path as UTF-8.
Bytes ReadWholeFile(const std::wstring& path, const char* what) {
    nq::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        const DWORD err = ::GetLastError();
        // A missing file or folder gets its own message; any other open failure reports the
        // Windows error number.
        const bool missing = err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
        throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) +
                                        (missing ? " does not exist" : " cannot be opened (error " + std::to_string(err) + ")"));
    }
    LARGE_INTEGER size{};
    // A size that cannot be read, or one above this cap, is refused before anything is allocated.
    if (!::GetFileSizeEx(file.get(), &size) || size.QuadPart > 0x7FFF0000LL)
        throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) + " is too large to read");
    Bytes data(static_cast<size_t>(size.QuadPart));
    size_t done = 0;
    while (done < data.size()) {
        DWORD got = 0;
        // Reads at most 16 MiB (1 << 24) at a time so that each request fits a DWORD; a 40 MiB
        // file takes three reads of 16, 16 and 8 MiB.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 24));
        // Zero bytes before the expected end means the file shrank after its size was taken; the
        // loop throws instead of waiting forever.
        if (!::ReadFile(file.get(), data.data() + done, want, &got, nullptr) || got == 0)
            throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) + " cannot be read");
        done += got;
    }
    return data;
}

// A path that does not exist, or cannot be queried, is not a directory.
bool IsDirectory(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool PathExists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

// `fallback` is returned when the attributes cannot be read; otherwise the size is joined from its
// two 32-bit halves.
uint64_t FileSize(const std::wstring& path, uint64_t fallback) {
    WIN32_FILE_ATTRIBUTE_DATA info{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &info)) return fallback;
    return (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
}

// The first call returns the length including the terminator, the second the length without it, so
// the resize drops the terminator. The result is resolved against the current directory by name
// only. If the first call fails, the path comes back unchanged.
std::wstring FullPath(const std::wstring& path) {
    const DWORD n = ::GetFullPathNameW(path.c_str(), 0, nullptr, nullptr);
    if (n == 0) return path;
    std::wstring out(n, L'\0');
    const DWORD got = ::GetFullPathNameW(path.c_str(), n, out.data(), nullptr);
    out.resize(got);
    return out;
}

// Compares the volume serial number and file index, so different spellings of one file are equal.
// Access 0 with full sharing opens files that others hold open, and backup semantics lets folders
// be opened too. If either path cannot be opened or queried, for example a target not yet written,
// the full paths are compared without case.
bool SameFile(const std::wstring& a, const std::wstring& b) {
    auto open = [](const std::wstring& p) {
        return nq::unique_hfile(::CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    };
    nq::unique_hfile fa = open(a), fb = open(b);
    if (!fa || !fb) return ::lstrcmpiW(FullPath(a).c_str(), FullPath(b).c_str()) == 0;
    BY_HANDLE_FILE_INFORMATION ia{}, ib{};
    if (!::GetFileInformationByHandle(fa.get(), &ia) || !::GetFileInformationByHandle(fb.get(), &ib))
        return ::lstrcmpiW(FullPath(a).c_str(), FullPath(b).c_str()) == 0;
    return ia.dwVolumeSerialNumber == ib.dwVolumeSerialNumber && ia.nFileIndexHigh == ib.nFileIndexHigh &&
           ia.nFileIndexLow == ib.nFileIndexLow;
}

namespace {

// Joins the two halves into one count of 100 ns steps.
uint64_t ToU64(FILETIME t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; }

// Lists depth-first: each folder's entries are sorted by relative name, and each subfolder is
// followed at once by its own contents. Relative names always use "/"; full paths use "\". A
// folder more than 64 levels below the root throws.
void ListInto(const std::wstring& dir, const std::wstring& prefix, std::vector<FolderEntry>& out, int depth) {
    if (depth > 64) throw PackError(kExitInput, "folder " + WideToUtf8(dir) + " is nested too deeply");
    WIN32_FIND_DATAW fd{};
    nq::unique_hfind find(::FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (!find) throw PackError(kExitInput, "folder " + WideToUtf8(dir) + " cannot be listed");
    std::vector<FolderEntry> here;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        FolderEntry e;
        e.relative = prefix.empty() ? name : prefix + L"/" + name;
        e.full = dir + L"\\" + name;
        e.directory = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        e.size = e.directory ? 0 : (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        e.lastWrite = ToU64(fd.ftLastWriteTime);
        e.attributes = fd.dwFileAttributes;
        here.push_back(std::move(e));
    } while (::FindNextFileW(find.get(), &fd));
    // Wide strings compare by code unit and by case, so "B" sorts before "a"; the order does not
    // depend on the order the file system returns.
    std::sort(here.begin(), here.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.relative < b.relative; });
    for (FolderEntry& e : here) {
        const bool directory = e.directory;
        // The strings are copied before the entry is moved into `out`, because the moved-from
        // entry no longer holds them.
        const std::wstring full = e.full, relative = e.relative;
        out.push_back(std::move(e));
        if (directory) ListInto(full, relative, out, depth + 1);
    }
}

}  // namespace

std::vector<FolderEntry> ListFolder(const std::wstring& root) {
    std::vector<FolderEntry> out;
    std::wstring dir = root;
    while (dir.size() > 3 && (dir.back() == L'\\' || dir.back() == L'/')) dir.pop_back();
    ListInto(dir, L"", out, 0);
    return out;
}

// The temporary file sits in the target's folder, and the process id in its name keeps two packers
// apart: "out.exe" in process 1234 writes "out.exe.qvrpack-1234.tmp".
PendingFile::PendingFile(const std::wstring& target) : target_(target) {
    temp_ = target + L".qvrpack-" + std::to_wstring(::GetCurrentProcessId()) + L".tmp";
}

// Deletes the temporary file whenever Commit did not succeed, including after Write threw halfway.
PendingFile::~PendingFile() {
    if (!committed_) ::DeleteFileW(temp_.c_str());
}

void PendingFile::Write(const Bytes& data) {
    // CREATE_ALWAYS truncates a leftover temporary file; share mode 0 keeps everyone else out
    // while it is written.
    nq::unique_hfile file(::CreateFileW(temp_.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                                        nullptr));
    if (!file)
        throw PackError(kExitOutput, "cannot create " + WideToUtf8(temp_) + " (error " +
                                         std::to_string(::GetLastError()) + ")");
    size_t done = 0;
    while (done < data.size()) {
        DWORD put = 0;
        // Written in pieces of at most 16 MiB, as in ReadWholeFile.
        const DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - done, 1u << 24));
        if (!::WriteFile(file.get(), data.data() + done, want, &put, nullptr) || put == 0)
            throw PackError(kExitOutput, "cannot write " + WideToUtf8(temp_) + " (error " +
                                             std::to_string(::GetLastError()) + ")");
        done += put;
    }
    // The data reaches the disk before Commit can move the file over the target.
    if (!::FlushFileBuffers(file.get()))
        throw PackError(kExitOutput, "cannot write " + WideToUtf8(temp_));
}

void PendingFile::Commit() {
    // Replaces an existing target; write-through returns only once the move itself is flushed. If
    // the move fails, `committed_` stays false and the destructor deletes the temporary file.
    if (!::MoveFileExW(temp_.c_str(), target_.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        throw PackError(kExitOutput, "cannot replace " + WideToUtf8(target_) + " (error " +
                                         std::to_string(::GetLastError()) + ")");
    committed_ = true;
}


// The first call gives the size including the terminator, the second the number of characters
// without it. A result that is too large means the variable grew between the calls and is taken as
// absent. A variable that is set but empty also returns false. `value` is changed only on success.
bool GetEnv(const char* name, std::wstring& value) {
    const std::wstring wide = Utf8ToWide(name);
    const DWORD n = ::GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
    if (n == 0) return false;
    std::wstring out(n, L'\0');
    const DWORD got = ::GetEnvironmentVariableW(wide.c_str(), out.data(), n);
    if (got == 0 || got >= n) return false;
    out.resize(got);
    value = out;
    return true;
}

// The folder of the running program's own file.
std::wstring ProgramFolder() { return ParentFolder(nq::ModuleFileName()); }

// Replaces an existing destination; a failure returns false and throws nothing.
bool ReplaceWith(const std::wstring& from, const std::wstring& to) {
    return ::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// The result is not checked: a file that stays behind is ignored.
void RemoveFile(const std::wstring& path) { ::DeleteFileW(path.c_str()); }

#else  // Linux

// Decodes UTF-8 by hand. Lead bytes C2–DF start two bytes, E0–EF three and F0–F4 four; any other
// byte above 7F is invalid. An invalid sequence yields U+FFFD for its lead byte alone, and
// decoding resumes at the next byte.
std::wstring Utf8ToWide(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const size_t n = s.size();
    for (size_t i = 0; i < n;) {
        const unsigned char c = p[i];
        uint32_t cp = 0xFFFD;
        size_t len = 1;
        if (c < 0x80) {
            cp = c;
        } else {
            const size_t need = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
            if (need && c < 0xF5 && i + need <= n) {
                // Keeps the lead byte's payload bits: 0xFF >> 3 = 0x1F for two bytes, 0x0F for
                // three, 0x07 for four.
                uint32_t v = c & (0xFF >> (need + 1));
                size_t k = 1;
                // Stops at the first byte that is not a continuation byte; then k < need, and only
                // the lead byte is replaced.
                for (; k < need && (p[i + k] & 0xC0) == 0x80; k++) v = (v << 6) | (p[i + k] & 0x3F);
                // Overlong forms of two bytes are already excluded by rejecting C0 and C1; forms
                // of three and four bytes are checked by value. E0 80 80 decodes to 0, below
                // 0x800, so it becomes three U+FFFD, one for each byte.
                const bool overlong = (need == 3 && v < 0x800) || (need == 4 && v < 0x10000);
                if (k == need && !overlong && v <= 0x10FFFF && (v < 0xD800 || v > 0xDFFF)) {
                    cp = v;
                    len = need;
                }
            }
        }
        i += len;
        if (cp >= 0x10000) {
            // Code points above U+FFFF become a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
            // giving 0xD800 + 0x3D = D83D and 0xDC00 + 0x200 = DE00.
            out += static_cast<wchar_t>(0xD800 + ((cp - 0x10000) >> 10));
            out += static_cast<wchar_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            out += static_cast<wchar_t>(cp);
        }
    }
    return out;
}

// Treats each wchar_t as a UTF-16 unit; bits above 16 are masked off where wchar_t is 32 bits
// wide.
std::string WideToUtf8(const std::wstring& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); i++) {
        uint32_t cp = static_cast<uint32_t>(s[i]) & 0xFFFF;
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < s.size() && (s[i + 1] & 0xFC00) == 0xDC00) {
            // D83D followed by DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, and both units
            // are consumed.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (static_cast<uint32_t>(s[i + 1]) & 0x3FF);
            i++;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;  // a lone surrogate
        }
        // Encodes in one to four bytes by range; a lone surrogate, now U+FFFD, takes three bytes
        // (EF BF BD).
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    return out;
}

namespace {

// Linux takes path names as UTF-8 bytes.
std::string Native(const std::wstring& path) { return WideToUtf8(path); }

// Closes the descriptor when leaving scope, unless `fd` was set to -1 beforehand.
struct FdCloser {
    int fd;
    ~FdCloser() {
        if (fd >= 0) ::close(fd);
    }
};

struct DirCloser {
    void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

Bytes ReadWholeFile(const std::wstring& path, const char* what) {
    // O_CLOEXEC keeps the descriptor out of any program this process starts.
    FdCloser file{::open(Native(path).c_str(), O_RDONLY | O_CLOEXEC)};
    struct stat st{};
    // errno comes from whichever of open or fstat failed; ENOTDIR, where a part of the path is a
    // file, counts as missing just like ENOENT.
    if (file.fd < 0 || ::fstat(file.fd, &st) != 0) {
        const int err = errno;
        const bool missing = err == ENOENT || err == ENOTDIR;
        throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) +
                                        (missing ? " does not exist" : " cannot be opened (" + std::string(std::strerror(err)) + ")"));
    }
    // Opening a directory read-only succeeds, so folders are rejected here.
    if (S_ISDIR(st.st_mode))
        throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) + " cannot be opened (it is a folder)");
    if (st.st_size > 0x7FFF0000LL)
        throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) + " is too large to read");
    Bytes data(static_cast<size_t>(st.st_size));
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t got = ::read(file.fd, data.data() + done, std::min<size_t>(data.size() - done, 1u << 24));
        // A read cut short by a signal is retried; zero bytes before the end throws.
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) throw PackError(kExitInput, std::string(what) + " " + WideToUtf8(path) + " cannot be read");
        done += static_cast<size_t>(got);
    }
    return data;
}

bool IsDirectory(const std::wstring& path) {
    struct stat st{};
    // stat follows symbolic links, so a link to a folder counts as a folder.
    return ::stat(Native(path).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool PathExists(const std::wstring& path) {
    struct stat st{};
    return ::stat(Native(path).c_str(), &st) == 0;
}

uint64_t FileSize(const std::wstring& path, uint64_t fallback) {
    struct stat st{};
    return ::stat(Native(path).c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : fallback;
}

// Absolute, with "." and ".." resolved by name (as Windows does), links kept.
std::wstring FullPath(const std::wstring& path) {
    std::wstring whole = path;
    // A relative path is joined to the current directory; if getcwd fails, the path comes back
    // unchanged.
    if (whole.empty() || whole[0] != L'/') {
        std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free);
        if (!cwd) return path;
        whole = Utf8ToWide(cwd.get()) + L"/" + path;
    }
    std::vector<std::wstring> parts;
    size_t at = 0;
    // Splits at "/", drops empty parts and ".", and lets ".." remove the part before it, or
    // nothing at the root. With "/home" as the current directory, "x/./y/../z" gives "/home/x/z",
    // and "/a/../../b" gives "/b".
    while (at <= whole.size()) {
        size_t end = whole.find(L'/', at);
        if (end == std::wstring::npos) end = whole.size();
        const std::wstring part = whole.substr(at, end - at);
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != L".") {
            parts.push_back(part);
        }
        at = end + 1;
    }
    std::wstring out;
    for (const std::wstring& part : parts) out += L"/" + part;
    // When every part has cancelled out, the result is the root.
    return out.empty() ? L"/" : out;
}

bool SameFile(const std::wstring& a, const std::wstring& b) {
    struct stat sa{}, sb{};
    // Two existing paths are compared by device and inode; otherwise their lexical full paths are
    // compared with case, unlike on Windows.
    if (::stat(Native(a).c_str(), &sa) != 0 || ::stat(Native(b).c_str(), &sb) != 0) return FullPath(a) == FullPath(b);
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

namespace {

// The entry's Windows attributes as Wine gives them for the same file: a
// folder or an archive file, read-only without any write permission, hidden
// for a name that starts with a dot, and the hidden and system flags Samba
// (and Wine) keep in the user.DOSATTRIB attribute.
uint32_t WindowsAttributes(const std::string& path, const std::string& name, const struct stat& st) {
    // Every file that is not a folder carries the archive flag.
    uint32_t a = S_ISDIR(st.st_mode) ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_ARCHIVE;
    // Read-only only when no owner, group or other write bit is set.
    if (!(st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH))) a |= FILE_ATTRIBUTE_READONLY;
    // Names starting with a dot are hidden; "." is excluded by its length and ".." by name.
    if (name.size() > 1 && name[0] == '.' && name != "..") a |= FILE_ATTRIBUTE_HIDDEN;
    char data[65];
    // Reads at most 64 bytes, keeping room for a terminator; a missing attribute returns -1 and is
    // ignored. The value must be "0x" followed by hex digits and nothing else, and only its hidden
    // (0x2) and system (0x4) bits are kept: "0x22" adds only the hidden flag.
    const ssize_t n = ::getxattr(path.c_str(), "user.DOSATTRIB", data, sizeof data - 1);
    if (n > 2 && data[0] == '0' && data[1] == 'x') {
        data[n] = 0;
        char* end = nullptr;
        const long v = std::strtol(data, &end, 16);
        if (!*end) a |= static_cast<uint32_t>(v) & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM);
    }
    return a;
}

// Same order and entry shape as the Windows listing, with full paths joined by "/".
void ListInto(const std::wstring& dir, const std::wstring& prefix, std::vector<FolderEntry>& out, int depth) {
    if (depth > 64) throw PackError(kExitInput, "folder " + WideToUtf8(dir) + " is nested too deeply");
    const std::string native = Native(dir);
    std::unique_ptr<DIR, DirCloser> d(::opendir(native.c_str()));
    if (!d) throw PackError(kExitInput, "folder " + WideToUtf8(dir) + " cannot be listed");
    std::vector<FolderEntry> here;
    while (const dirent* de = ::readdir(d.get())) {
        const std::string name = de->d_name;
        if (name == "." || name == "..") continue;
        const std::wstring wide = Utf8ToWide(name);
        // Each name must survive a round trip through UTF-16 unchanged: the bytes "a" FF decode to
        // "a" U+FFFD, which encodes back as "a" EF BF BD, so the listing throws.
        if (WideToUtf8(wide) != name)
            throw PackError(kExitInput, "the name of a file in " + WideToUtf8(dir) +
                                            " is not UTF-8; Windows cannot name it (" + WideToUtf8(wide) + ")");
        const std::string full = native + "/" + name;
        struct stat st{};
        // stat follows links: a link to a folder is listed and entered as a folder, and a link
        // whose target is missing throws.
        if (::stat(full.c_str(), &st) != 0)
            throw PackError(kExitInput, "file " + full + " cannot be read (" + std::strerror(errno) + ")");
        FolderEntry e;
        e.relative = prefix.empty() ? wide : prefix + L"/" + wide;
        e.full = dir + L"/" + wide;
        e.directory = S_ISDIR(st.st_mode);
        e.size = e.directory ? 0 : static_cast<uint64_t>(st.st_size);
        // FILETIME: 100 ns steps since 1601.
        e.lastWrite = (static_cast<uint64_t>(st.st_mtim.tv_sec) + 11644473600ull) * 10000000ull +
                      static_cast<uint64_t>(st.st_mtim.tv_nsec) / 100;
        e.attributes = WindowsAttributes(full, name, st);
        here.push_back(std::move(e));
    }
    std::sort(here.begin(), here.end(),
              [](const FolderEntry& a, const FolderEntry& b) { return a.relative < b.relative; });
    for (FolderEntry& e : here) {
        const bool directory = e.directory;
        const std::wstring full = e.full, relative = e.relative;
        out.push_back(std::move(e));
        if (directory) ListInto(full, relative, out, depth + 1);
    }
}

}  // namespace

std::vector<FolderEntry> ListFolder(const std::wstring& root) {
    std::vector<FolderEntry> out;
    std::wstring dir = root;
    while (dir.size() > 1 && dir.back() == L'/') dir.pop_back();
    ListInto(dir, L"", out, 0);
    return out;
}

PendingFile::PendingFile(const std::wstring& target) : target_(target) {
    // Same naming as on Windows: the target's name, the process id, then ".tmp".
    temp_ = target + L".qvrpack-" + std::to_wstring(::getpid()) + L".tmp";
}

PendingFile::~PendingFile() {
    // An uncommitted temporary file is unlinked; the result is not checked.
    if (!committed_) ::unlink(Native(temp_).c_str());
}

void PendingFile::Write(const Bytes& data) {
    // O_TRUNC empties a leftover temporary file; the mode 0666 is further reduced by the process
    // umask.
    FdCloser file{::open(Native(temp_).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
    if (file.fd < 0)
        throw PackError(kExitOutput, "cannot create " + WideToUtf8(temp_) + " (" + std::strerror(errno) + ")");
    size_t done = 0;
    while (done < data.size()) {
        const ssize_t put = ::write(file.fd, data.data() + done, std::min<size_t>(data.size() - done, 1u << 24));
        // A write cut short by a signal is retried; any other failure, or zero bytes written,
        // throws.
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0)
            throw PackError(kExitOutput, "cannot write " + WideToUtf8(temp_) + " (" + std::strerror(errno) + ")");
        done += static_cast<size_t>(put);
    }
    // The descriptor is taken from FdCloser so that the result of close can be checked and the
    // descriptor is not closed twice.
    const int fd = file.fd;
    file.fd = -1;
    // fsync puts the data on disk before Commit's rename can replace the target.
    if (::fsync(fd) != 0 || ::close(fd) != 0) throw PackError(kExitOutput, "cannot write " + WideToUtf8(temp_));
}

void PendingFile::Commit() {
    // rename replaces an existing target in one step on the same file system; the temporary file
    // lies beside the target for that reason.
    if (::rename(Native(temp_).c_str(), Native(target_).c_str()) != 0)
        throw PackError(kExitOutput, "cannot replace " + WideToUtf8(target_) + " (" + std::strerror(errno) + ")");
    committed_ = true;
}

bool GetEnv(const char* name, std::wstring& value) {
    // Unlike the Windows branch, a variable that is set but empty counts as present here.
    const char* v = std::getenv(name);
    if (!v) return false;
    value = Utf8ToWide(v);
    return true;
}

std::wstring ProgramFolder() {
    std::string buf(4096, '\0');
    // readlink does not append a terminator; `n` is the byte count, and a failure gives ".".
    const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    if (n <= 0) return L".";
    buf.resize(static_cast<size_t>(n));
    return ParentFolder(Utf8ToWide(buf));
}

bool ReplaceWith(const std::wstring& from, const std::wstring& to) {
    // Replaces an existing destination; false on failure, and nothing is thrown.
    return ::rename(Native(from).c_str(), Native(to).c_str()) == 0;
}

// The result is not checked: a file that cannot be removed is ignored.
void RemoveFile(const std::wstring& path) { ::unlink(Native(path).c_str()); }

#endif

}  // namespace qvrpack
