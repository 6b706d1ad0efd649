/*
 * Decides whether a path names a folder that must be refused, and returns the Refusal that says
 * why. CanonicalPath first turns any input into one comparable form: variables expanded, '/' as
 * '\', long-path prefixes removed, '.' and '..' resolved and short names lengthened.
 * ClassifyCanonical then checks drive roots, a list of folders matched exactly or as a subtree,
 * and the layout under the profiles folder. Classify runs both steps and also classifies where the
 * path's links lead. ReadFromSystem fills the list from Windows calls, environment variables and
 * the registry, and Protected builds it once unless a test replacement is set.
 */
#include "qvrprotectedfolders.h"

#include <shlobj.h>
#include <userenv.h>

#include <memory>

#include "nqpublic/nqbase/nqhandle.h"

namespace qvrfolders {
namespace {

bool IsDriveLetter(wchar_t c) { return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z'); }

// "X:\..." (a drive) or "\\server\share..." (a share); '/' already turned into '\'.
bool IsFullPathForm(const std::wstring& p) {
    // Trace: "C:\x" passes the first test; for "\\srv\sh" the server ends at 5, after index 2 and
    // followed by 's', so it passes, while "\\?\x", "\\.\x", "\\\x" and "\\srv\\x" fail.
    if (p.size() >= 3 && IsDriveLetter(p[0]) && p[1] == L':' && p[2] == L'\\') return true;
    if (p.size() >= 5 && p[0] == L'\\' && p[1] == L'\\' && p[2] != L'\\' && p[2] != L'?' && p[2] != L'.') {
        const size_t server = p.find(L'\\', 2);
        return server != std::wstring::npos && server > 2 && server + 1 < p.size() && p[server + 1] != L'\\';
    }
    return false;
}

// Length of the root part: 3 for "C:\", the length of "\\server\share" for a share.
size_t RootLength(const std::wstring& p) {
    // For "\\srv\sh\x" the server ends at 5 and the share at 8, giving 8, the length of
    // "\\srv\sh"; with no separator after the share the whole string is the root.
    if (p.size() >= 3 && p[1] == L':') return 3;
    const size_t server = p.find(L'\\', 2);
    if (server == std::wstring::npos) return p.size();
    const size_t share = p.find(L'\\', server + 1);
    return share == std::wstring::npos ? p.size() : share;
}

// True for "C:\" and for a bare "\\srv\sh", whose root part covers the whole string.
bool IsRoot(const std::wstring& full) { return !full.empty() && RootLength(full) >= full.size(); }

// The form Windows file functions take for a path of any length.
std::wstring ApiPath(const std::wstring& full) {
    // Paths shorter than MAX_PATH - 12 (248 characters, the directory-name limit) pass unchanged;
    // longer ones get the long-path prefix, so "\\srv\sh\..." becomes "\\?\UNC\srv\sh\...".
    if (full.size() < MAX_PATH - 12) return full;
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') return L"\\\\?\\UNC\\" + full.substr(2);
    return L"\\\\?\\" + full;
}

// Removes "\\?\" and "\\?\UNC\" (and the "\\.\" device forms of the same).
std::wstring WithoutLongPrefix(std::wstring p) {
    if (p.size() >= 4 && p[0] == L'\\' && p[1] == L'\\' && (p[2] == L'?' || p[2] == L'.') && p[3] == L'\\') {
        if (p.size() >= 8 && ::CompareStringOrdinal(p.c_str() + 4, 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL)
            return L"\\\\" + p.substr(8);
        return p.substr(4);
    }
    return p;
}

}  // namespace

std::wstring ExpandEnvironment(const std::wstring& path) {
    // ExpandEnvironmentStringsW returns the size it needs, terminator included; if that exceeds
    // the buffer, the buffer grows to that size and the call is retried, up to four times.
    // Example: 70 slots and a result needing 100 lead to a second call that returns 100, kept as
    // 99 characters. On failure the input comes back unexpanded.
    std::wstring out(path.size() + 64, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::ExpandEnvironmentStringsW(path.c_str(), &out[0], static_cast<DWORD>(out.size()));
        if (n == 0) return path;
        if (n <= out.size()) {
            out.resize(n - 1);
            return out;
        }
        out.assign(n, L'\0');
    }
    return path;
}

namespace {

std::wstring FullPathName(const std::wstring& p) {
    // GetFullPathNameW returns the length without the terminator on success and the needed size
    // with it when the buffer is short, so n below the size marks success; an empty result is
    // treated by callers as not a full path.
    std::wstring out(p.size() + 16, L'\0');
    for (int attempt = 0; attempt < 4; ++attempt) {
        const DWORD n = ::GetFullPathNameW(p.c_str(), static_cast<DWORD>(out.size()), &out[0], nullptr);
        if (n == 0) return L"";
        if (n < out.size()) {
            out.resize(n);
            return out;
        }
        out.assign(n + 1, L'\0');
    }
    return L"";
}

std::wstring DropTrailingSeparators(std::wstring p) {
    // The root keeps its separator: "C:\a\\" becomes "C:\a", while "C:\" stays.
    const size_t root = RootLength(p);
    while (p.size() > root && p.back() == L'\\') p.pop_back();
    return p;
}

// The parent of a canonical path; empty for a root.
std::wstring Parent(const std::wstring& full) {
    if (IsRoot(full)) return L"";
    const size_t root = RootLength(full);
    const size_t slash = full.find_last_of(L'\\');
    // A last separator inside the root makes the root the parent: "C:\a" gives "C:\", and
    // "\\srv\sh\a" gives "\\srv\sh".
    if (slash == std::wstring::npos || slash < root) return full.substr(0, root);
    if (slash < 3 && full[1] == L':') return full.substr(0, 3);
    return full.substr(0, slash);
}

// Goes through ApiPath so that paths too long for the plain form can still be tested.
bool Exists(const std::wstring& full) { return ::GetFileAttributesW(ApiPath(full).c_str()) != INVALID_FILE_ATTRIBUTES; }

// Splits a canonical path into its longest existing part and the rest
// (relative, without a leading separator; empty when all of it exists).
void SplitExisting(const std::wstring& full, std::wstring* existing, std::wstring* rest) {
    // Trace: with "C:\a" present, "C:\a\new\x" splits into "C:\a" and "new\x"; if even the root is
    // missing, Parent of the root is empty, so existing ends empty and rest is the whole path.
    std::wstring head = full;
    while (!head.empty() && !Exists(head)) head = Parent(head);
    *existing = head;
    *rest = full.substr(head.size());
    while (!rest->empty() && rest->front() == L'\\') rest->erase(0, 1);
}

std::wstring Join(const std::wstring& folder, const std::wstring& rest) {
    if (rest.empty()) return folder;
    // A root such as "C:\" already ends in a separator, so none is added.
    return folder.back() == L'\\' ? folder + rest : folder + L"\\" + rest;
}

std::wstring LongNames(const std::wstring& full) {
    std::wstring existing, rest;
    SplitExisting(full, &existing, &rest);
    if (existing.empty()) return full;
    const std::wstring api = ApiPath(existing);
    std::wstring out(api.size() + 64, L'\0');
    DWORD n = ::GetLongPathNameW(api.c_str(), &out[0], static_cast<DWORD>(out.size()));
    // When the buffer is short, GetLongPathNameW returns the needed size with the terminator, so
    // one retry at that size follows; any further shortfall falls back to the input.
    if (n >= out.size()) {
        out.assign(n + 1, L'\0');
        n = ::GetLongPathNameW(api.c_str(), &out[0], static_cast<DWORD>(out.size()));
    }
    if (n == 0 || n >= out.size()) return full;
    out.resize(n);
    // Only the existing part can have short names lengthened; the missing rest is appended as
    // given.
    return Join(DropTrailingSeparators(WithoutLongPrefix(out)), rest);
}

bool ContainsWildcard(const std::wstring& p) { return p.find_first_of(L"*?") != std::wstring::npos; }

// Names of a profile's known folders, relative to the profile.
const wchar_t* const kProfileFolderNames[] = {
    L"Desktop", L"Documents", L"Downloads", L"Pictures", L"Music", L"Videos",
    L"AppData", L"AppData\\Local", L"AppData\\LocalLow", L"AppData\\Roaming",
    L"My Documents", L"Start Menu", L"Application Data", L"Local Settings",
};

}  // namespace

// Each Refusal maps to a readable phrase; a value outside the enumeration gives an empty string.
const wchar_t* Describe(Refusal refusal) {
    switch (refusal) {
        case Refusal::kNone: return L"an ordinary folder";
        case Refusal::kEmpty: return L"no folder given";
        case Refusal::kRelative: return L"not a full path with a drive letter or a share";
        case Refusal::kDriveRoot: return L"the root of a drive";
        case Refusal::kWindows: return L"the Windows folder or a folder inside it";
        case Refusal::kSystem: return L"a system folder (Program Files, ProgramData or Users)";
        case Refusal::kProfile: return L"a user profile";
        case Refusal::kUserFolder: return L"a user's own folder (Desktop, Documents, AppData and the like)";
    }
    return L"";
}

// Equal length plus an ordinal, case-insensitive comparison with no locale rules, so "C:\Windows"
// and "c:\WINDOWS" are the same path.
bool SamePath(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() &&
           ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

bool IsSameOrBelow(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                               static_cast<int>(folder.size()), TRUE) != CSTR_EQUAL)
        return false;
    // The boundary check keeps siblings apart: "C:\Windows\System32" lies below "C:\Windows", but
    // "C:\WindowsApps" does not, since its next character is 'A'; a folder ending in a separator,
    // such as "C:\", covers everything beneath it.
    return path.size() == folder.size() || folder.back() == L'\\' || path[folder.size()] == L'\\';
}

bool CanonicalPath(const std::wstring& path, std::wstring* full, Refusal* why) {
    // `full` is emptied first so that a refused path never leaves an old value; `why` may be null.
    full->clear();
    // Variables are expanded before any check, so "%SystemRoot%\x" is judged as the folder it
    // names.
    std::wstring p = ExpandEnvironment(path);
    for (wchar_t& c : p)
        if (c == L'/') c = L'\\';
    // Input made only of spaces and tabs counts as empty; leading blanks on other input are kept
    // and left to the form checks.
    const size_t first = p.find_first_not_of(L" \t");
    if (first == std::wstring::npos) {
        if (why) *why = Refusal::kEmpty;
        return false;
    }
    // Prefixes are removed before the form test, so "\\?\C:\Windows" is judged like "C:\Windows".
    p = WithoutLongPrefix(p);
    if (!IsFullPathForm(p) || ContainsWildcard(p)) {
        if (why) *why = Refusal::kRelative;
        return false;
    }
    // GetFullPathNameW resolves "." and ".." as text, so "C:\Program Files\..\Windows" becomes
    // "C:\Windows" before any comparison; the form is tested again with a separator appended so
    // that a bare share root still passes.
    std::wstring resolved = FullPathName(p);
    if (resolved.empty() || !IsFullPathForm(resolved + L"\\")) {
        if (why) *why = Refusal::kRelative;
        return false;
    }
    *full = LongNames(DropTrailingSeparators(WithoutLongPrefix(resolved)));
    if (why) *why = Refusal::kNone;
    return true;
}

std::wstring ResolveLinks(const std::wstring& full) {
    std::wstring existing, rest;
    SplitExisting(full, &existing, &rest);
    if (existing.empty()) return full;
    // FILE_FLAG_BACKUP_SEMANTICS is needed to open a directory; only attributes are requested and
    // all sharing modes are allowed, so handles held by others do not make the open fail.
    nq::unique_hfile handle(::CreateFileW(ApiPath(existing).c_str(), FILE_READ_ATTRIBUTES,
                                          FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                          OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return full;
    std::wstring out(MAX_PATH, L'\0');
    // FILE_NAME_NORMALIZED follows junctions and symbolic links to their target, and
    // VOLUME_NAME_DOS returns a "\\?\C:\..." form that is stripped below; a short buffer gets the
    // needed size, so one retry follows.
    DWORD n = ::GetFinalPathNameByHandleW(handle.get(), &out[0], static_cast<DWORD>(out.size()),
                                          FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (n >= out.size()) {
        out.assign(n + 1, L'\0');
        n = ::GetFinalPathNameByHandleW(handle.get(), &out[0], static_cast<DWORD>(out.size()),
                                        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    }
    if (n == 0 || n >= out.size()) return full;
    out.resize(n);
    const std::wstring final = DropTrailingSeparators(WithoutLongPrefix(out));
    // A target that is not in drive or share form is not used, and the path is then judged as
    // written.
    if (!IsFullPathForm(final + L"\\")) return full;
    return Join(final, rest);
}

ProtectedFolders::ProtectedFolders(std::vector<ProtectedFolder> folders, std::wstring profilesRoot)
    : folders_(std::move(folders)), profilesRoot_(std::move(profilesRoot)) {}

Refusal ProtectedFolders::ClassifyCanonical(const std::wstring& full) const {
    // Checks run in order and the first hit wins: roots, then the list in its order, then the
    // profile layout.
    if (IsRoot(full)) return Refusal::kDriveRoot;
    for (const ProtectedFolder& f : folders_) {
        // A subtree entry covers the folder and everything below it, an exact entry only the
        // folder itself, so an exact "C:\Program Files" does not refuse "C:\Program Files\App".
        const bool hit = f.match == Match::kSubtree ? IsSameOrBelow(full, f.path) : SamePath(full, f.path);
        if (hit) return f.kind;
    }
    if (!profilesRoot_.empty() && IsSameOrBelow(full, profilesRoot_)) {
        // The profiles folder itself counts as a system folder and one level below it as a
        // profile; with root "C:\Users", "C:\Users\x\Documents" is a user folder.
        if (SamePath(full, profilesRoot_)) return Refusal::kSystem;
        // <profiles>\<user>[\<known folder>]
        const std::wstring inside = full.substr(profilesRoot_.size() + (profilesRoot_.back() == L'\\' ? 0 : 1));
        const size_t slash = inside.find(L'\\');
        if (slash == std::wstring::npos) return Refusal::kProfile;
        // The whole remainder after the profile name must equal a listed name, so "Documents"
        // matches and "Documents\Work" does not.
        const std::wstring known = inside.substr(slash + 1);
        for (const wchar_t* name : kProfileFolderNames)
            if (SamePath(known, name)) return Refusal::kUserFolder;
    }
    return Refusal::kNone;
}

Refusal ProtectedFolders::Classify(const std::wstring& path, std::wstring* canonical) const {
    std::wstring full;
    Refusal why = Refusal::kNone;
    // `canonical` is set only when canonicalization succeeds, so a refusal from CanonicalPath
    // leaves it empty.
    if (canonical) canonical->clear();
    if (!CanonicalPath(path, &full, &why)) return why;
    if (canonical) *canonical = full;
    const Refusal direct = ClassifyCanonical(full);
    if (direct != Refusal::kNone) return direct;
    // A path that passes as written is checked again under the name its links lead to, so a
    // junction into the Windows folder is refused like that folder; when resolving changes
    // nothing, the second check is skipped.
    const std::wstring linked = ResolveLinks(full);
    return SamePath(linked, full) ? Refusal::kNone : ClassifyCanonical(linked);
}

ProtectedFolders ProtectedFolders::ReadFromSystem() {
    std::vector<ProtectedFolder> folders;
    auto push = [&](const std::wstring& full, Refusal kind, Match match) {
        // Roots are skipped because ClassifyCanonical refuses them before it reads the list; an
        // entry equal in path, kind and match is added once.
        if (IsRoot(full)) return;
        for (const ProtectedFolder& f : folders)
            if (f.kind == kind && f.match == match && SamePath(f.path, full)) return;
        folders.push_back({full, kind, match});
    };
    auto add = [&](const std::wstring& raw, Refusal kind, Match match) {
        std::wstring full;
        // Sources that are empty or cannot be made canonical add nothing.
        if (raw.empty() || !CanonicalPath(raw, &full)) return;
        push(full, kind, match);
        // The same folder under the name its links lead to.
        push(ResolveLinks(full), kind, match);
    };
    auto csidl = [](int id) {
        wchar_t path[MAX_PATH] = {};
        // SHGFP_TYPE_CURRENT asks for the folder's present location; a failure yields an empty
        // string, which add ignores.
        return SUCCEEDED(::SHGetFolderPathW(nullptr, id, nullptr, SHGFP_TYPE_CURRENT, path)) ? std::wstring(path)
                                                                                             : std::wstring();
    };
    // A known folder without a CSIDL, read where the shell keeps it (the
    // user's shell folders, by the folder's id; its default below the
    // profile when not set there) and, as the shell does, only when the
    // folder is there. The shell's own call would start COM's libraries,
    // some 2 MiB, in a run that needs nothing else of them.
    auto known = [](const wchar_t* id, const wchar_t* fallback) {
        std::wstring raw;
        nq::unique_hkey key;
        if (::RegOpenKeyExW(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders",
                            0, KEY_QUERY_VALUE, key.put()) == ERROR_SUCCESS) {
            DWORD type = 0, size = 0;
            // A first query without a buffer gets the size in bytes; only string types with at
            // least one character are read.
            if (::RegQueryValueExW(key.get(), id, nullptr, &type, nullptr, &size) == ERROR_SUCCESS &&
                (type == REG_SZ || type == REG_EXPAND_SZ) && size >= sizeof(wchar_t)) {
                // One extra character beyond the data keeps the value terminated even if the
                // stored data is not, and c_str() cuts it at the first zero.
                std::wstring value(size / sizeof(wchar_t) + 1, L'\0');
                if (::RegQueryValueExW(key.get(), id, nullptr, &type, reinterpret_cast<BYTE*>(&value[0]), &size) ==
                    ERROR_SUCCESS)
                    raw = value.c_str();
            }
        }
        // The value or default may hold variables, which are expanded here; a folder that is not
        // there yields an empty string and is not protected.
        if (raw.empty()) raw = std::wstring(L"%USERPROFILE%\\") + fallback;
        const std::wstring path = ExpandEnvironment(raw);
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) ? path
                                                                                              : std::wstring();
    };
    auto env = [](const wchar_t* name) {
        // 32768 characters is the largest an environment variable can be; a result of 0 (unset) or
        // one that would not fit gives an empty string.
        wchar_t value[32768];
        const DWORD n = ::GetEnvironmentVariableW(name, value, 32768);
        return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
    };

    // The Windows folder, with everything below it.
    wchar_t windows[MAX_PATH] = {};
    // Both Windows-directory calls and %SystemRoot% feed the same subtree entry, and push drops
    // the duplicates.
    if (::GetWindowsDirectoryW(windows, MAX_PATH)) add(windows, Refusal::kWindows, Match::kSubtree);
    if (::GetSystemWindowsDirectoryW(windows, MAX_PATH)) add(windows, Refusal::kWindows, Match::kSubtree);
    add(env(L"SystemRoot"), Refusal::kWindows, Match::kSubtree);

    // Program Files (both), ProgramData, Users.
    for (const std::wstring& p : {csidl(CSIDL_PROGRAM_FILES), csidl(CSIDL_PROGRAM_FILESX86), env(L"ProgramFiles"),
                                  env(L"ProgramFiles(x86)"), env(L"ProgramW6432"), csidl(CSIDL_COMMON_APPDATA),
                                  env(L"ProgramData"), env(L"ALLUSERSPROFILE")})
        add(p, Refusal::kSystem, Match::kExact);

    // The Program Files and ProgramData entries above are exact only, so their subfolders are not
    // refused by them.
    std::wstring profiles;
    DWORD size = 0;
    ::GetProfilesDirectoryW(nullptr, &size);
    // The first call reports the needed size in characters; the buffer is then cut to the string's
    // length before canonicalization.
    if (size) {
        std::wstring buf(size, L'\0');
        if (::GetProfilesDirectoryW(&buf[0], &size)) {
            buf.resize(wcslen(buf.c_str()));
            CanonicalPath(buf, &profiles);
        }
    }
    // The canonical profiles folder is both a list entry and the root that ClassifyCanonical's
    // profile layout uses; if it cannot be read, both are empty and the layout check is off.
    add(profiles, Refusal::kSystem, Match::kExact);

    // Profiles: the current user's and the public one (also where they lie
    // outside the Users folder).
    // The user's profile as the profile service names it (what the shell's
    // profile folder is; the shell's own call starts COM's libraries).
    std::wstring own;
    nq::unique_handle token;
    // GetUserProfileDirectoryW needs a token opened with TOKEN_QUERY; it is asked once for the
    // length and once for the text.
    if (::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) {
        DWORD length = 0;
        ::GetUserProfileDirectoryW(token.get(), nullptr, &length);
        if (length) {
            std::wstring buf(length, L'\0');
            if (::GetUserProfileDirectoryW(token.get(), &buf[0], &length)) own = buf.c_str();
        }
    }
    // Profiles are protected exactly, so folders inside a profile are refused only through the
    // known-folder names and the entries that follow.
    for (const std::wstring& p : {own, env(L"USERPROFILE"), env(L"PUBLIC")}) add(p, Refusal::kProfile, Match::kExact);

    // Known folders of the current user and the shared ones.
    const std::wstring roaming = csidl(CSIDL_APPDATA), local = csidl(CSIDL_LOCAL_APPDATA);
    std::wstring roamingFull, localFull;
    // AppData is taken as the common parent of Roaming and Local, and only when both canonical
    // paths share that parent.
    if (CanonicalPath(roaming, &roamingFull) && CanonicalPath(local, &localFull) &&
        SamePath(Parent(roamingFull), Parent(localFull)))
        add(Parent(roamingFull), Refusal::kUserFolder, Match::kExact);  // AppData
    for (int id : {CSIDL_DESKTOPDIRECTORY, CSIDL_PERSONAL, CSIDL_MYPICTURES, CSIDL_MYMUSIC, CSIDL_MYVIDEO,
                   CSIDL_APPDATA, CSIDL_LOCAL_APPDATA, CSIDL_STARTMENU, CSIDL_PROGRAMS, CSIDL_STARTUP,
                   CSIDL_COMMON_DESKTOPDIRECTORY, CSIDL_COMMON_DOCUMENTS, CSIDL_COMMON_PICTURES, CSIDL_COMMON_MUSIC,
                   CSIDL_COMMON_VIDEO, CSIDL_COMMON_STARTMENU, CSIDL_COMMON_PROGRAMS, CSIDL_COMMON_STARTUP})
        add(csidl(id), Refusal::kUserFolder, Match::kExact);
    // Two more folders are read through `known` by their registry ids, each paired with its
    // default below the profile.
    add(known(L"{374DE290-123F-4565-9164-39C4925E467B}", L"Downloads"), Refusal::kUserFolder, Match::kExact);
    add(known(L"{A520A1A4-1780-4FF6-BD18-167343C5AF16}", L"AppData\\LocalLow"), Refusal::kUserFolder, Match::kExact);
    wchar_t temp[MAX_PATH + 1] = {};
    // GetTempPathW returns the length without the terminator, or a larger size when the buffer is
    // short, so only a complete result is added; CanonicalPath removes its trailing separator.
    const DWORD n = ::GetTempPathW(MAX_PATH + 1, temp);
    if (n > 0 && n <= MAX_PATH) add(temp, Refusal::kUserFolder, Match::kExact);

    return ProtectedFolders(std::move(folders), profiles);
}

namespace {
// The test override lives in a function-local static that is created on first use.
std::unique_ptr<ProtectedFolders>& Replacement() {
    static std::unique_ptr<ProtectedFolders> replacement;
    return replacement;
}
}  // namespace

const ProtectedFolders& Protected() {
    // Once a replacement is set, every later call returns it instead of the system list.
    if (const auto& replaced = Replacement()) return *replaced;
    // The system list is read on first use and kept for the life of the process; the language
    // makes that first initialization thread-safe.
    static const ProtectedFolders system = ProtectedFolders::ReadFromSystem();
    return system;
}

void ReplaceProtectedForTesting(const ProtectedFolders& folders) {
    // Stores a copy, so the caller's object need not outlive the call.
    Replacement() = std::make_unique<ProtectedFolders>(folders);
}

}  // namespace qvrfolders
