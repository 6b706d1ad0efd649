/*
 * File-system and restart-rename helpers for the journal: path normalising and comparison,
 * attribute reads that do not follow links, recursive removal and copy, file hashing, and edits to
 * the PendingFileRenameOperations list under the Session Manager key. Attribute reads go through
 * OpenNoFollow and AttributesOf. RemoveTreeOfRun, CopyTree and RemoveAtRestart consult those
 * attributes first, so a link is handled as an entry of its own and never entered.
 * ScheduleAtRestart and CancelAtRestart read the list through ReadPending and compare names after
 * PendingName normalises them, so a pair already queued is not added twice and can be taken out
 * again.
 */
#include "journal_fs.h"

#include <windows.h>

#include "../../../nqpublic/nqbase/nqsha256.h"
#include "../../base/qvrprotectedfolders.h"

namespace qvrjournal {
namespace detail {
namespace {

const wchar_t kPendingKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingValue[] = L"PendingFileRenameOperations";

// Calls `each` with the name of every entry of `folder` ("." and ".." left
// out).
template <typename Each>
void ForEachChild(const std::wstring& folder, Each each) {
    WIN32_FIND_DATAW fd;
    // A folder that cannot be listed gives no calls; each child reaches each as the folder joined
    // to its name with a backslash.
    nq::unique_hfind find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") each(folder + L"\\" + name);
    } while (::FindNextFileW(find.get(), &fd));
}

// A name of the list as a full path: "!" (replace an existing file) and the
// "\??\" prefix taken off.
std::wstring PendingName(std::wstring name) {
    if (!name.empty() && name[0] == L'!') name.erase(0, 1);
    if (name.compare(0, 4, L"\\??\\") == 0) name.erase(0, 4);
    return name.empty() ? name : FullPath(name);
}

// A library the script loaded from `path` into this process holds its file:
// the run is over, so it is let go (true when one was).
bool ReleaseOwnModule(const std::wstring& path) {
    bool released = false;
    // Each FreeLibrary drops one load count, so it repeats while the module is still mapped, at
    // most 64 times; the executable's own module is never freed.
    for (int i = 0; i < 64; ++i) {
        HMODULE module = ::GetModuleHandleW(path.c_str());
        if (!module || module == ::GetModuleHandleW(nullptr)) break;
        ::FreeLibrary(module);
        released = true;
    }
    return released;
}

// An empty list deletes the value instead of writing an empty REG_MULTI_SZ. Otherwise each pair is
// written as source, NUL, target, NUL, with one more NUL at the end; size() counts the embedded
// NULs, so all of them are stored.
bool WritePending(HKEY key, const std::vector<std::pair<std::wstring, std::wstring>>& list) {
    if (list.empty()) return ::RegDeleteValueW(key, kPendingValue) == ERROR_SUCCESS;
    std::wstring data;
    for (const auto& [from, to] : list) {
        data += from;
        data += L'\0';
        data += to;
        data += L'\0';
    }
    data += L'\0';
    const LSTATUS status = ::RegSetValueExW(key, kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                                            static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    ::RegFlushKey(key);
    return status == ERROR_SUCCESS;
}

std::vector<std::pair<std::wstring, std::wstring>> ReadPending(HKEY key) {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, kPendingValue, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) return out;
    // Two spare zero units beyond the reported size keep the data NUL-terminated even when the
    // stored value lacks its terminators.
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, kPendingValue, nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS)
        return out;
    std::vector<std::wstring> strings;
    const size_t units = size / sizeof(wchar_t);
    size_t start = 0;
    // Splits at every NUL within size: a\0\0\0 gives a and two empty strings, the odd trailing one
    // is dropped, and the pair (a, empty) is left, a deletion.
    for (size_t i = 0; i < units; ++i) {
        if (data[i] == L'\0') {
            strings.emplace_back(data.data() + start, i - start);
            start = i + 1;
        }
    }
    // The list ends with an empty string (the double terminator).
    if (strings.size() % 2 == 1 && strings.back().empty()) strings.pop_back();
    // An unmatched last string is dropped.
    for (size_t i = 0; i + 1 < strings.size(); i += 2) out.emplace_back(strings[i], strings[i + 1]);
    return out;
}

}  // namespace

std::wstring FullPath(const std::wstring& path) {
    if (path.empty()) return path;
    std::wstring out(MAX_PATH, L'\0');
    DWORD n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), &out[0], nullptr);
    if (n >= out.size()) {
        out.assign(n + 1, L'\0');
        n = ::GetFullPathNameW(path.c_str(), static_cast<DWORD>(out.size()), &out[0], nullptr);
    }
    if (n == 0 || n >= out.size()) return path;
    out.resize(n);
    while (out.size() > 3 && (out.back() == L'\\' || out.back() == L'/')) out.pop_back();
    return out;
}

std::wstring ParentOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) return {};
    if (slash == 2 && path.size() > 1 && path[1] == L':') return path.substr(0, 3);  // "C:\"
    return path.substr(0, slash);
}

std::wstring LeafOf(const std::wstring& path) {
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? path : path.substr(slash + 1);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// With folder C:\a, both C:\a and C:\a\b match but C:\ab does not, since the next character must
// be a backslash unless the folder already ends in one; the comparison ignores case.
bool IsWithin(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (path.size() > folder.size() && path[folder.size()] != L'\\' && folder.back() != L'\\') return false;
    return ::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                  static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// Paths that differ only in case give one key.
std::wstring PathKey(const std::wstring& path) {
    std::wstring key = path;
    if (!key.empty()) ::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    return key;
}

bool Exists(const std::wstring& path) { return AttributesOf(path) != INVALID_FILE_ATTRIBUTES; }

// A link to a folder gives false, so callers treat it as a leaf.
bool IsFolder(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a);
}

bool IsLink(DWORD attributes) {
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target, and
// FILE_FLAG_BACKUP_SEMANTICS lets folders be opened at all.
nq::unique_hfile OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition, DWORD flags) {
    return nq::unique_hfile(::CreateFileW(path.c_str(), access, share, nullptr, disposition,
                                          flags | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

DWORD AttributesOf(const std::wstring& path) {
    // All three sharing modes are requested, so files others hold open for writing or deletion can
    // still be read.
    const nq::unique_hfile file =
        OpenNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION info = {};
    const DWORD listed = ::GetFileAttributesW(path.c_str());
    // A link shows in either (some file systems mark it in the folder's
    // listing only). A drive's root is no link, whatever its volume is
    // mounted through.
    const bool root = path.size() <= 3 && path.size() >= 2 && path[1] == L':';
    if (root) {
        const DWORD a = file && ::GetFileInformationByHandle(file.get(), &info) ? info.dwFileAttributes : listed;
        return a == INVALID_FILE_ATTRIBUTES ? a : a & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT);
    }
    if (file && ::GetFileInformationByHandle(file.get(), &info))
        return info.dwFileAttributes | (listed != INVALID_FILE_ATTRIBUTES ? listed & FILE_ATTRIBUTE_REPARSE_POINT : 0);
    // Held without any sharing: the attributes the folder lists.
    return listed;
}

bool IsProtectedFolder(const std::wstring& path) {
    return qvrfolders::Protected().Classify(path) != qvrfolders::Refusal::kNone;
}

// A missing entry counts as removed. The read-only bit is cleared first because both delete calls
// fail on it; a folder goes only when empty. If a file cannot be deleted because this process has
// it loaded as a library, the library is freed and the delete tried once more; a path that has
// vanished also counts as success.
bool RemoveEntry(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    if (a == INVALID_FILE_ATTRIBUTES) return true;
    if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (a & FILE_ATTRIBUTE_DIRECTORY) return ::RemoveDirectoryW(path.c_str()) != FALSE || !Exists(path);
    if (::DeleteFileW(path.c_str()) || !Exists(path)) return true;
    return ReleaseOwnModule(path) && (::DeleteFileW(path.c_str()) || !Exists(path));
}

bool RemoveTreeOfRun(const std::wstring& folder) {
    const DWORD a = AttributesOf(folder);
    if (a == INVALID_FILE_ATTRIBUTES) return true;
    // Children go depth first and their results are ignored; only the folder's own removal decides
    // the return, and it fails while any child remains. A folder link is removed as an entry, so
    // its target's contents stay.
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a)) ForEachChild(folder, [](const std::wstring& c) { RemoveTreeOfRun(c); });
    return RemoveEntry(folder);
}

// Files are copied with fail-if-exists, so an existing target gives false; a file link is refused,
// and a folder link becomes a plain empty folder. A child's target swaps the from prefix: from
// C:\a, child C:\a\x\y goes to to followed by \x\y. Every child is tried even after a failure.
bool CopyTree(const std::wstring& from, const std::wstring& to) {
    const DWORD a = AttributesOf(from);
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) {
        if (IsLink(a)) return false;  // a link is not copied through
        return ::CopyFileW(from.c_str(), to.c_str(), TRUE) != FALSE;
    }
    if (!::CreateDirectoryW(to.c_str(), nullptr)) return false;
    if (IsLink(a)) return true;
    bool ok = true;
    ForEachChild(from, [&](const std::wstring& child) { ok = CopyTree(child, to + child.substr(from.size())) && ok; });
    ::SetFileAttributesW(to.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    return ok;
}

// SHA-256 of the contents as hex, read in 64 KiB blocks; empty for a missing file, a folder, a
// link or a read error. Only read sharing is granted, so a file someone holds open for writing
// gives empty.
std::string HashFile(const std::wstring& path) {
    const nq::unique_hfile file = OpenNoFollow(path, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN);
    BY_HANDLE_FILE_INFORMATION info = {};
    if (!file || !::GetFileInformationByHandle(file.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
        IsLink(info.dwFileAttributes))
        return {};
    nq::Sha256 hash;
    std::vector<char> buffer(1 << 16);
    DWORD got = 0;
    for (;;) {
        if (!::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr)) return {};
        if (got == 0) break;
        hash.Update(buffer.data(), got);
    }
    const auto digest = hash.Final();
    return nq::HexDigits(digest.data(), digest.size());
}

// 0 when the entry cannot be opened.
DWORD VolumeOf(const std::wstring& path) {
    const nq::unique_hfile file =
        OpenNoFollow(path, FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
    BY_HANDLE_FILE_INFORMATION info = {};
    return file && ::GetFileInformationByHandle(file.get(), &info) ? info.dwVolumeSerialNumber : 0;
}

// Empty when the key cannot be opened or the value is absent.
std::vector<std::pair<std::wstring, std::wstring>> PendingAtRestart() {
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return {};
    return ReadPending(key.get());
}

// A matching pair already queued counts as done, so repeated runs add no duplicates. from is
// compared as given, so it must already be a full path to match. Otherwise MoveFileExW queues it;
// an empty to means deletion at restart, and a non-empty one replaces an existing target.
bool ScheduleAtRestart(const std::wstring& from, const std::wstring& to) {
    for (const auto& [source, target] : PendingAtRestart())
        if (SameText(PendingName(source), from) && (to.empty() ? target.empty() : SameText(PendingName(target), to)))
            return true;
    return ::MoveFileExW(from.c_str(), to.empty() ? nullptr : to.c_str(),
                         MOVEFILE_DELAY_UNTIL_REBOOT | (to.empty() ? 0 : MOVEFILE_REPLACE_EXISTING)) != FALSE;
}

// Children are queued before their folder, so at restart the folder is empty when its own deletion
// comes; a folder link is queued as itself and not entered.
void RemoveAtRestart(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if ((a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a))
        ForEachChild(path, [](const std::wstring& child) { RemoveAtRestart(child); });
    ScheduleAtRestart(path, L"");
}

// Removes every matching entry, not only the first; a null to matches any target, an empty one
// matches only deletions. The value is rewritten only when something matched, and an emptied list
// deletes it. The return says whether anything matched, even if the rewrite fails.
bool CancelAtRestart(const std::wstring& from, const std::wstring* to) {
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_READ | KEY_SET_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    bool found = false;
    std::vector<std::pair<std::wstring, std::wstring>> kept;
    for (const auto& pair : ReadPending(key.get())) {
        const bool same = SameText(PendingName(pair.first), from) &&
                          (!to || (to->empty() ? pair.second.empty() : SameText(PendingName(pair.second), *to)));
        if (same) {
            found = true;
            continue;
        }
        kept.push_back(pair);
    }
    if (found) WritePending(key.get(), kept);
    return found;
}

}  // namespace detail
}  // namespace qvrjournal
