#include "qvrjournal.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../nqpublic/nqbase/nqhandle.h"
#include "qvrrunresult.h"
#include "qvrscriptargs.h"

namespace qvrjournal {
namespace {

const wchar_t kPointerKey[] = L"Software\\QVR Installer\\Rollback";
const wchar_t kPointerParent[] = L"Software\\QVR Installer";
const wchar_t kJournalFile[] = L"journal.txt";
const wchar_t kPendingKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";
const wchar_t kPendingValue[] = L"PendingFileRenameOperations";

// ---------------------------------------------------------------------------
// Text helpers

std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

std::string Log(const std::wstring& text) { return WideToAnsi(text); }

// Fields are separated by tabs, records by line feeds; both, and the
// backslash, are escaped inside a field.
std::wstring Escape(const std::wstring& field) {
    std::wstring out;
    out.reserve(field.size());
    for (wchar_t c : field) {
        switch (c) {
            case L'\\': out += L"\\\\"; break;
            case L'\t': out += L"\\t"; break;
            case L'\n': out += L"\\n"; break;
            case L'\r': out += L"\\r"; break;
            default: out += c;
        }
    }
    return out;
}

std::vector<std::wstring> SplitRecord(const std::wstring& line) {
    std::vector<std::wstring> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const wchar_t c = line[i];
        if (c == L'\t') {
            fields.emplace_back();
        } else if (c == L'\\' && i + 1 < line.size()) {
            const wchar_t e = line[++i];
            fields.back() += e == L't' ? L'\t' : e == L'n' ? L'\n' : e == L'r' ? L'\r' : e;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

std::wstring Hex(const BYTE* data, size_t size) {
    static const wchar_t digits[] = L"0123456789abcdef";
    std::wstring out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 15];
    }
    return out;
}

std::vector<BYTE> FromHex(const std::wstring& text) {
    auto digit = [](wchar_t c) -> int {
        if (c >= L'0' && c <= L'9') return c - L'0';
        if (c >= L'a' && c <= L'f') return c - L'a' + 10;
        return 0;
    };
    std::vector<BYTE> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<BYTE>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
    return out;
}

// ---------------------------------------------------------------------------
// Paths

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

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

bool IsFolder(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    return a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY);
}

bool SameText(const std::wstring& a, const std::wstring& b) {
    return ::CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(), static_cast<int>(b.size()),
                                  TRUE) == CSTR_EQUAL;
}

// True when `path` is `folder` or lies below it.
bool IsWithin(const std::wstring& path, const std::wstring& folder) {
    if (folder.empty() || path.size() < folder.size()) return false;
    if (path.size() > folder.size() && path[folder.size()] != L'\\' && folder.back() != L'\\') return false;
    return ::CompareStringOrdinal(path.c_str(), static_cast<int>(folder.size()), folder.c_str(),
                                  static_cast<int>(folder.size()), TRUE) == CSTR_EQUAL;
}

// A path as the journal compares it: letters in upper case.
std::wstring PathKey(const std::wstring& path) {
    std::wstring key = path;
    if (!key.empty()) ::CharUpperBuffW(&key[0], static_cast<DWORD>(key.size()));
    return key;
}

bool HasWildcard(const std::wstring& path) { return LeafOf(path).find_first_of(L"*?") != std::wstring::npos; }

// A library the script loaded from `path` into this process holds its file:
// the run is over, so it is let go (true when one was).
bool ReleaseOwnModule(const std::wstring& path) {
    bool released = false;
    for (int i = 0; i < 64; ++i) {
        HMODULE module = ::GetModuleHandleW(path.c_str());
        if (!module || module == ::GetModuleHandleW(nullptr)) break;
        ::FreeLibrary(module);
        released = true;
    }
    return released;
}

bool DeleteOneFile(const std::wstring& path) {
    if (::DeleteFileW(path.c_str()) || !Exists(path)) return true;
    return ReleaseOwnModule(path) && (::DeleteFileW(path.c_str()) || !Exists(path));
}

// Calls `each` with the full path of every entry of `folder` ("." and ".."
// left out).
template <typename Each>
void ForEachChild(const std::wstring& folder, Each each) {
    WIN32_FIND_DATAW fd;
    nq::unique_hfind find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") each(folder + L"\\" + name);
    } while (::FindNextFileW(find.get(), &fd));
}

// A folder whose entries a walk goes into: links (reparse points) are never
// followed.
bool IsPlainFolder(DWORD attributes) {
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// Removes a file or a folder with everything in it. Links are removed
// themselves, never followed. True when nothing is left.
bool RemovePath(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return true;
    if (a & FILE_ATTRIBUTE_READONLY) ::SetFileAttributesW(path.c_str(), a & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return DeleteOneFile(path);
    if (IsPlainFolder(a)) ForEachChild(path, [](const std::wstring& child) { RemovePath(child); });
    return ::RemoveDirectoryW(path.c_str()) != FALSE || !Exists(path);
}

// Schedules what is left of `path` for deletion at the next restart (files
// first, then their folders).
void RemoveAtRestart(const std::wstring& path) {
    const DWORD a = ::GetFileAttributesW(path.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return;
    if (IsPlainFolder(a)) ForEachChild(path, [](const std::wstring& child) { RemoveAtRestart(child); });
    ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT);
}

// Copies a file, or a folder with everything in it (links are not followed).
bool CopyTree(const std::wstring& from, const std::wstring& to) {
    const DWORD a = ::GetFileAttributesW(from.c_str());
    if (a == INVALID_FILE_ATTRIBUTES) return false;
    if (!(a & FILE_ATTRIBUTE_DIRECTORY)) return ::CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
    if (!::CreateDirectoryW(to.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS) return false;
    if (a & FILE_ATTRIBUTE_REPARSE_POINT) return true;
    bool ok = true;
    ForEachChild(from, [&](const std::wstring& child) { ok = CopyTree(child, to + child.substr(from.size())) && ok; });
    ::SetFileAttributesW(to.c_str(), a);
    return ok;
}

// ---------------------------------------------------------------------------
// Registry

const wchar_t* RootName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return L"HKLM";
    if (root == HKEY_CURRENT_USER) return L"HKCU";
    if (root == HKEY_CLASSES_ROOT) return L"HKCR";
    if (root == HKEY_USERS) return L"HKU";
    if (root == HKEY_CURRENT_CONFIG) return L"HKCC";
    return nullptr;
}

HKEY RootFromName(const std::wstring& name) {
    if (name == L"HKLM") return HKEY_LOCAL_MACHINE;
    if (name == L"HKCU") return HKEY_CURRENT_USER;
    if (name == L"HKCR") return HKEY_CLASSES_ROOT;
    if (name == L"HKU") return HKEY_USERS;
    if (name == L"HKCC") return HKEY_CURRENT_CONFIG;
    return nullptr;
}

std::wstring TrimKey(std::wstring subkey) {
    for (wchar_t& c : subkey)
        if (c == L'/') c = L'\\';
    while (!subkey.empty() && subkey.back() == L'\\') subkey.pop_back();
    while (!subkey.empty() && subkey.front() == L'\\') subkey.erase(0, 1);
    return subkey;
}

bool KeyExists(HKEY root, REGSAM view, const std::wstring& subkey) {
    nq::unique_hkey key;
    return ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | view, key.put()) == ERROR_SUCCESS;
}

// The names of the keys right below `key`.
std::vector<std::wstring> Subkeys(HKEY key) {
    std::vector<std::wstring> out;
    for (DWORD i = 0;; ++i) {
        wchar_t child[256];
        DWORD len = 256;
        if (::RegEnumKeyExW(key, i, child, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        out.emplace_back(child, len);
    }
    return out;
}

LSTATUS DeleteKeyTree(HKEY root, REGSAM view, const std::wstring& subkey) {
    {
        nq::unique_hkey key;
        const LSTATUS status = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | KEY_WRITE | view, key.put());
        if (status != ERROR_SUCCESS) return status;
        for (const std::wstring& child : Subkeys(key.get())) {
            const LSTATUS s = DeleteKeyTree(root, view, subkey + L"\\" + child);
            if (s != ERROR_SUCCESS) return s;
        }
    }
    using DeleteKeyExFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
    static const auto deleteKeyEx = reinterpret_cast<DeleteKeyExFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"advapi32.dll"), "RegDeleteKeyExW")));
    if (deleteKeyEx) return deleteKeyEx(root, subkey.c_str(), view, 0);
    return ::RegDeleteKeyW(root, subkey.c_str());
}

// ---------------------------------------------------------------------------
// Deletions scheduled at restart: the system's list of pairs (source,
// target), an empty target deleting the source.

std::vector<std::wstring> ReadMultiString(HKEY key, const wchar_t* name, DWORD* type) {
    DWORD size = 0;
    std::vector<std::wstring> out;
    if (::RegQueryValueExW(key, name, nullptr, type, nullptr, &size) != ERROR_SUCCESS) return out;
    std::vector<wchar_t> data(size / sizeof(wchar_t) + 2, L'\0');
    if (::RegQueryValueExW(key, name, nullptr, type, reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
        return out;
    const size_t units = size / sizeof(wchar_t);
    size_t start = 0;
    for (size_t i = 0; i < units; ++i) {
        if (data[i] == L'\0') {
            out.emplace_back(data.data() + start, i - start);
            start = i + 1;
        }
    }
    // The list ends with an empty string (the double terminator).
    while (!out.empty() && out.back().empty() && out.size() % 2 == 1) out.pop_back();
    return out;
}

// Takes `path` off the list of deletions at restart. True when it was there.
bool CancelDeleteAtRestart(const std::wstring& path) {
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_READ | KEY_SET_VALUE, key.put()) != ERROR_SUCCESS)
        return false;
    DWORD type = REG_MULTI_SZ;
    std::vector<std::wstring> list = ReadMultiString(key.get(), kPendingValue, &type);
    bool found = false;
    std::vector<std::wstring> kept;
    for (size_t i = 0; i + 1 < list.size() + 1 && i < list.size(); i += 2) {
        const std::wstring& source = list[i];
        const std::wstring target = i + 1 < list.size() ? list[i + 1] : std::wstring();
        std::wstring name = source;
        if (name.compare(0, 4, L"\\??\\") == 0) name.erase(0, 4);
        if (!found && target.empty() && SameText(FullPath(name), path)) {
            found = true;
            continue;
        }
        kept.push_back(source);
        kept.push_back(target);
    }
    if (!found) return false;
    if (kept.empty()) {
        ::RegDeleteValueW(key.get(), kPendingValue);
        return true;
    }
    std::wstring data;
    for (const auto& s : kept) {
        data += s;
        data += L'\0';
    }
    data += L'\0';
    ::RegSetValueExW(key.get(), kPendingValue, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                     static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    return true;
}

// ---------------------------------------------------------------------------
// Security of the journal's folder

std::wstring TokenSidText(TOKEN_INFORMATION_CLASS which) {
    nq::unique_handle token;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    ::GetTokenInformation(token.get(), which, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<BYTE> buffer(size);
    if (!::GetTokenInformation(token.get(), which, buffer.data(), size, &size)) return {};
    PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    LPWSTR text = nullptr;
    if (!::ConvertSidToStringSidW(sid, &text)) return {};
    const nq::unique_hlocal free(text);
    return text;
}

// A new folder that only SYSTEM, the administrators and the user running the
// installer may open, inheriting nothing from the folder it is in.
bool CreatePrivateFolder(const std::wstring& path) {
    std::wstring sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    const std::wstring user = TokenSidText(TokenUser);
    if (!user.empty()) sddl += L"(A;OICI;FA;;;" + user + L")";
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        return false;
    const nq::unique_hlocal free(sd);
    SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
    return ::CreateDirectoryW(path.c_str(), &sa) != FALSE;
}

// A journal folder is trusted when its owner is SYSTEM, the administrators,
// or the owner this process gives the objects it creates.
bool TrustedFolder(const std::wstring& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                nullptr, &sd) != ERROR_SUCCESS)
        return false;
    const nq::unique_hlocal free(sd);
    LPWSTR text = nullptr;
    if (!owner || !::ConvertSidToStringSidW(owner, &text)) return false;
    const nq::unique_hlocal freeText(text);
    const std::wstring sid = text;
    return sid == L"S-1-5-18" || sid == L"S-1-5-32-544" || sid == TokenSidText(TokenOwner) ||
           sid == TokenSidText(TokenUser);
}

// ---------------------------------------------------------------------------
// Services. Scripts create, reconfigure and delete services through programs
// (the service's own "--install", the system's service tool), which the
// engine does not see: the journal notes at its start every service whose
// program lies in the install folder, and the rollback puts that set back.

struct ServiceConfig {
    std::wstring name, display, binary, dependencies, account;
    DWORD type = 0, start = 0, error = 0;
    bool running = false;
};

const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

// True when a service's command line names a program inside `folder`.
bool NamesProgramIn(const std::wstring& binary, const std::wstring& folder) {
    const std::wstring inside = folder + L"\\";
    const int n = static_cast<int>(inside.size());
    for (size_t at = 0; at + inside.size() <= binary.size(); ++at)
        if (::CompareStringOrdinal(binary.c_str() + at, n, inside.c_str(), n, TRUE) == CSTR_EQUAL) return true;
    return false;
}

// The services whose program may lie in `folder`, by the command lines their
// keys in the registry hold: far fewer calls than asking the service manager
// for the configuration of every service, and none at all into it when no
// service is there (the usual case).
std::vector<std::wstring> ServiceNamesIn(const std::wstring& folder) {
    std::vector<std::wstring> out;
    nq::unique_hkey services;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.put()) != ERROR_SUCCESS) return out;
    for (const std::wstring& name : Subkeys(services.get())) {
        nq::unique_hkey key;
        if (::RegOpenKeyExW(services.get(), name.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) continue;
        DWORD type = 0, size = 0;
        if (::RegQueryValueExW(key.get(), L"ImagePath", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            continue;
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        if (::RegQueryValueExW(key.get(), L"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS)
            continue;
        std::wstring binary = data.data();
        if (type == REG_EXPAND_SZ) {
            std::vector<wchar_t> expanded(32768, L'\0');
            const DWORD n = ::ExpandEnvironmentStringsW(binary.c_str(), expanded.data(), 32768);
            if (n > 0 && n <= 32768) binary = expanded.data();
        }
        if (NamesProgramIn(binary, folder)) out.push_back(name);
    }
    return out;
}

std::vector<ServiceConfig> ServicesIn(const std::wstring& folder) {
    std::vector<ServiceConfig> out;
    const std::vector<std::wstring> names = ServiceNamesIn(folder);
    if (names.empty()) return out;
    nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return out;
    for (const std::wstring& name : names) {
        nq::unique_schandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS));
        if (!service) continue;
        DWORD size = 0;
        ::QueryServiceConfigW(service.get(), nullptr, 0, &size);
        std::vector<BYTE> config(size + 1);
        auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
        if (!size || !::QueryServiceConfigW(service.get(), c, size, &size)) continue;
        const std::wstring binary = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
        if (!(c->dwServiceType & SERVICE_WIN32) || !NamesProgramIn(binary, folder)) continue;
        SERVICE_STATUS status = {};
        ServiceConfig sc;
        sc.name = name;
        sc.display = c->lpDisplayName ? c->lpDisplayName : L"";
        sc.binary = binary;
        if (c->lpDependencies)
            for (const wchar_t* d = c->lpDependencies; *d; d += wcslen(d) + 1) sc.dependencies += std::wstring(d) + L'|';
        sc.account = c->lpServiceStartName ? c->lpServiceStartName : L"";
        sc.type = c->dwServiceType;
        sc.start = c->dwStartType;
        sc.error = c->dwErrorControl;
        sc.running = ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState == SERVICE_RUNNING;
        out.push_back(sc);
    }
    return out;
}

void StopAndDelete(SC_HANDLE scm, const std::wstring& name) {
    nq::unique_schandle service(::OpenServiceW(scm, name.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
    if (!service) return;
    SERVICE_STATUS status = {};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    for (int i = 0; i < 100 && ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        ::Sleep(100);
    ::DeleteService(service.get());
}

// Puts the service back as it was noted; true when it is.
bool RestoreService(SC_HANDLE scm, const ServiceConfig& sc) {
    std::wstring deps;
    for (wchar_t c : sc.dependencies) deps += c == L'|' ? L'\0' : c;
    deps += L'\0';
    const wchar_t* account = sc.account.empty() || SameText(sc.account, L"LocalSystem") ? nullptr : sc.account.c_str();
    nq::unique_schandle service(::OpenServiceW(scm, sc.name.c_str(), SERVICE_ALL_ACCESS));
    if (service) {
        if (!::ChangeServiceConfigW(service.get(), sc.type, sc.start, sc.error, sc.binary.c_str(), nullptr, nullptr,
                                    deps.c_str(), account, nullptr, sc.display.c_str()))
            return false;
    } else {
        service.reset(::CreateServiceW(scm, sc.name.c_str(), sc.display.c_str(), SERVICE_ALL_ACCESS, sc.type, sc.start,
                                       sc.error, sc.binary.c_str(), nullptr, nullptr, deps.c_str(), account, nullptr));
        if (!service) return false;
    }
    if (sc.running) ::StartServiceW(service.get(), 0, nullptr);
    return true;
}

// ---------------------------------------------------------------------------
// The journal

struct Journal {
    std::mutex mutex;
    bool active = false;
    bool ended = false;
    std::wstring folder;
    std::wstring product;
    HKEY pointerRoot = nullptr;
    nq::unique_hfile file;
    std::vector<std::wstring> records;  // as written, in order
    std::vector<std::wstring> createdFolders;
    std::vector<std::wstring> createdKeys;  // "ROOT\view\subkey"
    // Files a record already takes care of (created, or kept aside), by
    // PathKey: writing them again needs no record of its own.
    std::unordered_set<std::wstring> coveredFiles;
    unsigned kept = 0;
    bool failedToWrite = false;
};

Journal& TheJournal() {
    static Journal journal;
    return journal;
}

std::atomic<bool> g_stop{false};

std::wstring Join(std::initializer_list<std::wstring> fields) {
    std::wstring line;
    bool first = true;
    for (const auto& f : fields) {
        if (!first) line += L'\t';
        line += Escape(f);
        first = false;
    }
    return line;
}

// The records of one step, gathered before any of its changes is made and
// written together: one write, one flush, however many files the step
// touches. What they add to the journal's state (folders created, files
// covered) counts once they are on disk.
struct Batch {
    std::vector<std::wstring> records;
    std::vector<std::wstring> createdFolders;
    std::unordered_set<std::wstring> coveredFiles;  // by PathKey
    std::vector<std::pair<std::wstring, std::wstring>> keeps;  // (path, kept as): moved once recorded

    void Add(std::wstring record) { records.push_back(std::move(record)); }
};

// Writes records through to the disk, all at once. Called with the lock held.
bool Write(Journal& j, const std::vector<std::wstring>& records) {
    if (records.empty()) return true;
    std::string lines;
    for (const auto& r : records) {
        lines += Utf8(r);
        lines += '\n';
    }
    DWORD written = 0;
    if (!j.file || !::WriteFile(j.file.get(), lines.data(), static_cast<DWORD>(lines.size()), &written, nullptr) ||
        written != lines.size() || !::FlushFileBuffers(j.file.get())) {
        if (!j.failedToWrite) LOG_INFO("the change journal could not be written (error {})", ::GetLastError());
        j.failedToWrite = true;
        return false;
    }
    j.records.insert(j.records.end(), records.begin(), records.end());
    return true;
}

bool Write(Journal& j, const std::wstring& record) { return Write(j, std::vector<std::wstring>{record}); }

bool UnderCreatedFolder(const std::vector<std::wstring>& folders, const std::wstring& path) {
    for (const auto& f : folders)
        if (IsWithin(path, f)) return true;
    return false;
}

bool UnderCreatedFolder(const Journal& j, const std::wstring& path) { return UnderCreatedFolder(j.createdFolders, path); }

bool UnderCreatedFolder(const Journal& j, const Batch& b, const std::wstring& path) {
    return UnderCreatedFolder(j.createdFolders, path) || UnderCreatedFolder(b.createdFolders, path);
}

std::wstring KeyId(HKEY root, REGSAM view, const std::wstring& subkey) {
    return std::wstring(RootName(root)) + L"\\" + std::to_wstring(view) + L"\\" + subkey;
}

// Registry records name the root key and the view first.
std::wstring KeyRecord(const wchar_t* kind, HKEY root, REGSAM view, const std::wstring& key) {
    return Join({kind, RootName(root), std::to_wstring(view), key});
}

std::wstring ValueRecord(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name, bool present,
                         DWORD type, const std::vector<BYTE>& data) {
    return KeyRecord(L"V", root, view, key) + L"\t" +
           Join({name, present ? L"1" : L"0", std::to_wstring(type), present ? Hex(data.data(), data.size()) : L""});
}

bool UnderCreatedKey(const Journal& j, const std::wstring& id) {
    for (const auto& k : j.createdKeys)
        if (IsWithin(id, k)) return true;
    return false;
}

// Records the topmost folder missing above (and, with `self`, at) `path` as
// created by the run.
void RecordMissingFolders(const Journal& j, Batch& b, const std::wstring& path, bool self) {
    std::wstring top;
    std::wstring at = self ? path : ParentOf(path);
    while (!at.empty() && !Exists(at)) {
        top = at;
        const std::wstring parent = ParentOf(at);
        if (parent == at) break;
        at = parent;
    }
    if (top.empty() || UnderCreatedFolder(j, b, top)) return;
    b.Add(Join({L"N", top}));
    b.createdFolders.push_back(top);
}

// An existing file or folder is to be moved aside into the journal's folder:
// recorded now, moved once the record is on disk (a journal that names a kept
// file not there yet plays back as "nothing to restore").
void RecordKeep(Journal& j, Batch& b, const std::wstring& path) {
    const std::wstring kept = j.folder + L"\\k" + std::to_wstring(++j.kept);
    b.Add(Join({L"K", path, kept}));
    b.keeps.emplace_back(path, kept);
}

// Moves a recorded file or folder aside (copies it when it cannot be moved,
// leaving it in place). Called with the lock held.
bool MoveAside(Journal& j, const std::wstring& path, const std::wstring& kept) {
    if (::MoveFileExW(path.c_str(), kept.c_str(), MOVEFILE_COPY_ALLOWED)) return true;
    const DWORD error = ::GetLastError();
    // Held open, or a folder on another volume: a copy keeps what it held.
    if (!Write(j, Join({L"C", path, kept}))) return false;
    if (CopyTree(path, kept)) return true;
    // Held open with no sharing at all: nothing can replace it now either, so
    // it stays under its name until the restart (a writer then puts the new
    // file beside it and swaps them at the restart). There is nothing to keep,
    // and that swap cannot be taken back by a rollback: said in the log.
    const nq::unique_hfile probe(::CreateFileW(path.c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                               OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!probe && ::GetLastError() == ERROR_SHARING_VIOLATION) {
        LOG_INFO("rollback: not undone: {} is held open without sharing; it stays in place until the restart",
                 Log(path));
        return true;
    }
    LOG_INFO("{} could neither be moved aside ({}) nor copied for the rollback", Log(path), error);
    return false;
}

// Writes the step's records and, once they are on disk, takes its state into
// the journal and moves aside what it keeps. False: the step's changes must
// not be made.
bool Apply(Journal& j, Batch& b) {
    if (!Write(j, b.records)) return false;
    j.createdFolders.insert(j.createdFolders.end(), b.createdFolders.begin(), b.createdFolders.end());
    j.coveredFiles.insert(b.coveredFiles.begin(), b.coveredFiles.end());
    bool ok = true;
    for (const auto& [path, kept] : b.keeps) ok = MoveAside(j, path, kept) && ok;
    return ok;
}

// A folder or a file is about to be created or overwritten at `path` (a full
// path).
void RecordCreate(Journal& j, Batch& b, const std::wstring& path, bool isDirectory) {
    if (UnderCreatedFolder(j, b, path)) return;
    std::wstring key;
    if (!isDirectory) {
        key = PathKey(path);
        if (j.coveredFiles.count(key) || b.coveredFiles.count(key)) return;
    }
    const DWORD a = ::GetFileAttributesW(path.c_str());
    if (a != INVALID_FILE_ATTRIBUTES) {
        if (isDirectory || (a & FILE_ATTRIBUTE_DIRECTORY)) return;  // an existing folder stays as it is
        RecordKeep(j, b, path);
    } else {
        RecordMissingFolders(j, b, path, isDirectory);
        if (isDirectory || UnderCreatedFolder(j, b, path)) return;
        b.Add(Join({L"N", path}));
    }
    b.coveredFiles.insert(std::move(key));
}

// A move takes what is at `source` away: the files there are no longer
// covered by their records (one written now for a new file there has to come
// after the move's own).
void Uncover(Journal& j, const std::wstring& source) {
    const std::wstring key = PathKey(source);
    for (auto it = j.coveredFiles.begin(); it != j.coveredFiles.end();)
        it = IsWithin(*it, key) ? j.coveredFiles.erase(it) : std::next(it);
}

// The names a pattern (wildcards in its last part) matches now.
std::vector<std::wstring> Matches(const std::wstring& pattern) {
    std::vector<std::wstring> out;
    const std::wstring folder = ParentOf(pattern);
    WIN32_FIND_DATAW fd;
    nq::unique_hfind find(::FindFirstFileW(pattern.c_str(), &fd));
    if (!find) return out;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        out.push_back(folder + L"\\" + name);
    } while (::FindNextFileW(find.get(), &fd));
    return out;
}

// ---------------------------------------------------------------------------
// Playing back

// Runs the system's registration tool on `dll` and waits for it, at most 30
// seconds: one that hangs is ended rather than left behind. True when it
// ended with success.
bool RunRegistrationTool(const std::wstring& dll, bool unregister) {
    wchar_t system[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return false;
    const std::wstring tool = std::wstring(system) + L"\\regsvr32.exe";
    std::wstring line = L"\"" + tool + L"\" " + (unregister ? L"/u /s" : L"/s") + L" \"" + dll + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(tool.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr, nullptr, &si,
                          &pi))
        return false;
    const nq::unique_handle thread(pi.hThread);
    const nq::unique_handle process(pi.hProcess);
    if (::WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 1);
        return false;
    }
    DWORD code = 1;
    return ::GetExitCodeProcess(process.get(), &code) && code == 0;
}

struct Playback {
    unsigned undone = 0;
    unsigned atRestart = 0;
    unsigned notUndone = 0;
    bool keepFolder = false;  // a restore waits for the restart and needs a kept file
    std::vector<std::wstring> services;  // noted at the start, put back
};

void RestoreKept(Playback& p, const std::wstring& path, const std::wstring& kept, bool copy) {
    if (!Exists(kept)) {
        // Recorded, never moved (the run ended in between) or the copy of a
        // file that stayed in place.
        if (!copy) ++p.undone;
        return;
    }
    if (!RemovePath(path)) {
        // Held open: what is there goes at the restart, the kept one comes
        // back then.
        RemoveAtRestart(path);
        ::MoveFileExW(kept.c_str(), path.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING);
        LOG_INFO("rollback: {} is in use; it is put back at the next restart", Log(path));
        qvrrun::NoteRestartNeeded((L"put back " + path).c_str());
        p.keepFolder = true;
        ++p.atRestart;
        return;
    }
    const bool ok = copy ? CopyTree(kept, path) : ::MoveFileExW(kept.c_str(), path.c_str(), MOVEFILE_COPY_ALLOWED) != FALSE;
    if (ok) {
        ++p.undone;
    } else {
        LOG_INFO("rollback: not undone: {} could not be put back (error {})", Log(path), ::GetLastError());
        ++p.notUndone;
    }
}

void Undo(Playback& p, const std::vector<std::wstring>& f) {
    const std::wstring& kind = f[0];
    auto field = [&](size_t i) -> const std::wstring& {
        static const std::wstring empty;
        return i < f.size() ? f[i] : empty;
    };
    // Registry records: the root key, the view, the key.
    const bool registry = kind == L"V" || kind == L"KN" || kind == L"KR";
    const HKEY root = registry ? RootFromName(field(1)) : nullptr;
    const REGSAM view = root ? static_cast<REGSAM>(std::wcstoul(field(2).c_str(), nullptr, 10)) : 0;
    if (kind == L"N") {
        if (RemovePath(field(1))) {
            ++p.undone;
        } else {
            RemoveAtRestart(field(1));
            LOG_INFO("rollback: {} is in use; it is removed at the next restart", Log(field(1)));
            qvrrun::NoteRestartNeeded((L"delete " + field(1)).c_str());
            ++p.atRestart;
        }
    } else if (kind == L"K" || kind == L"C") {
        RestoreKept(p, field(1), field(2), kind == L"C");
    } else if (kind == L"M") {
        if (Exists(field(2)) && !Exists(field(1)) &&
            !::MoveFileExW(field(2).c_str(), field(1).c_str(), MOVEFILE_COPY_ALLOWED)) {
            LOG_INFO("rollback: not undone: {} could not be moved back to {}", Log(field(2)), Log(field(1)));
            ++p.notUndone;
        } else {
            ++p.undone;
        }
    } else if (kind == L"R") {
        CancelDeleteAtRestart(field(1));
        ++p.undone;
    } else if (kind == L"V") {
        nq::unique_hkey key;
        if (!root) return;
        if (field(5) == L"1") {
            const std::vector<BYTE> data = FromHex(field(7));
            if (::RegCreateKeyExW(root, field(3).c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, key.put(),
                                  nullptr) == ERROR_SUCCESS &&
                ::RegSetValueExW(key.get(), field(4).c_str(), 0, std::wcstoul(field(6).c_str(), nullptr, 10),
                                 data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS) {
                ++p.undone;
            } else {
                LOG_INFO("rollback: not undone: value {} of {}\\{}", Log(field(4)), Log(field(1)), Log(field(3)));
                ++p.notUndone;
            }
        } else {
            if (::RegOpenKeyExW(root, field(3).c_str(), 0, KEY_SET_VALUE | view, key.put()) == ERROR_SUCCESS)
                ::RegDeleteValueW(key.get(), field(4).c_str());
            ++p.undone;
        }
    } else if (kind == L"KN") {
        if (root) DeleteKeyTree(root, view, field(3));
        ++p.undone;
    } else if (kind == L"KR") {
        nq::unique_hkey key;
        if (root)
            ::RegCreateKeyExW(root, field(3).c_str(), 0, nullptr, 0, KEY_READ | view, nullptr, key.put(), nullptr);
        ++p.undone;
    } else if (kind == L"DR") {
        if (!Exists(field(1)) || RunRegistrationTool(field(1), field(2) != L"1")) {
            ++p.undone;
        } else {
            LOG_INFO("rollback: not undone: the {} of {}", field(2) == L"1" ? "unregistration" : "registration",
                     Log(field(1)));
            ++p.notUndone;
        }
    } else if (kind == L"S") {
        ServiceConfig sc;
        sc.name = field(1);
        sc.display = field(2);
        sc.binary = field(3);
        sc.dependencies = field(4);
        sc.account = field(5);
        sc.type = std::wcstoul(field(6).c_str(), nullptr, 10);
        sc.start = std::wcstoul(field(7).c_str(), nullptr, 10);
        sc.error = std::wcstoul(field(8).c_str(), nullptr, 10);
        sc.running = field(9) == L"1";
        nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (scm && RestoreService(scm.get(), sc)) {
            ++p.undone;
        } else {
            LOG_INFO("rollback: not undone: the service {} could not be put back (error {})", Log(sc.name),
                     ::GetLastError());
            ++p.notUndone;
        }
    } else if (kind == L"SW") {
        // Services the run added with a program in the install folder go.
        nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (!scm) return;
        for (const ServiceConfig& sc : ServicesIn(field(1))) {
            if (std::any_of(p.services.begin(), p.services.end(),
                            [&](const std::wstring& n) { return SameText(n, sc.name); }))
                continue;
            StopAndDelete(scm.get(), sc.name);
            LOG_INFO("rollback: service {} removed", Log(sc.name));
            ++p.undone;
        }
    } else if (kind == L"X") {
        LOG_INFO("rollback: not undone: {}", Log(field(1)));
        ++p.notUndone;
    }
}

// Removes the journal's folder and its registry value. With `keepFolder`
// (restores wait for the restart) the folder goes at the restart, after them.
void RemoveJournal(const std::wstring& folder, HKEY pointerRoot, const std::wstring& product, bool keepFolder) {
    if (keepFolder) {
        ::DeleteFileW((folder + L"\\" + kJournalFile).c_str());
        RemoveAtRestart(folder);
    } else if (!RemovePath(folder)) {
        // A kept program still running: it and the folder go at the restart.
        RemoveAtRestart(folder);
        qvrrun::NoteRestartNeeded((L"delete " + folder).c_str());
    }
    if (!pointerRoot) return;
    nq::unique_hkey key;
    if (::RegOpenKeyExW(pointerRoot, kPointerKey, 0, KEY_READ | KEY_SET_VALUE, key.put()) == ERROR_SUCCESS) {
        ::RegDeleteValueW(key.get(), product.c_str());
        DWORD values = 0;
        ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &values, nullptr, nullptr,
                           nullptr, nullptr);
        key.reset();
        if (values == 0) {
            ::RegDeleteKeyW(pointerRoot, kPointerKey);
            ::RegDeleteKeyW(pointerRoot, kPointerParent);  // fails when something else is in it
        }
    }
}

Playback PlayBack(const std::vector<std::wstring>& records) {
    Playback p;
    std::vector<std::vector<std::wstring>> parsed;
    for (const auto& r : records) {
        parsed.push_back(SplitRecord(r));
        if (parsed.back()[0] == L"S" && parsed.back().size() > 1) p.services.push_back(parsed.back()[1]);
    }
    // Services the run added are stopped and removed before their files go;
    // the ones it found are put back once their files are back.
    for (const auto& f : parsed)
        if (f[0] == L"SW") Undo(p, f);
    for (auto it = parsed.rbegin(); it != parsed.rend(); ++it)
        if (!it->empty() && !(*it)[0].empty() && (*it)[0] != L"S" && (*it)[0] != L"SW") Undo(p, *it);
    for (const auto& f : parsed)
        if (f[0] == L"S") Undo(p, f);
    return p;
}

std::vector<std::wstring> ReadRecords(HANDLE file) {
    std::string bytes;
    char buffer[65536];
    DWORD got = 0;
    while (::ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) bytes.append(buffer, got);
    std::vector<std::wstring> records;
    size_t start = 0;
    for (size_t nl = bytes.find('\n'); nl != std::string::npos; nl = bytes.find('\n', start)) {
        records.push_back(FromUtf8(bytes.substr(start, nl - start)));
        start = nl + 1;
    }
    // A last line without its line feed was cut short: its change was never made.
    return records;
}

}  // namespace

// ---------------------------------------------------------------------------

bool Begin(const std::wstring& installFolder, const std::wstring& product) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.active) return true;
    const std::wstring target = FullPath(installFolder);
    // The nearest existing folder above the install folder holds the journal.
    std::wstring base = ParentOf(target);
    while (!base.empty() && !IsFolder(base)) {
        const std::wstring parent = ParentOf(base);
        if (parent == base) break;
        base = parent;
    }
    if (base.empty() || !IsFolder(base)) {
        LOG_INFO("no change journal: {} has no existing folder above it", Log(target));
        return false;
    }
    if (base.back() == L'\\') base.pop_back();
    std::wstring folder;
    for (unsigned n = ::GetCurrentProcessId() % 1000;; ++n) {
        folder = base + L"\\~" + LeafOf(target) + L".rollback." + std::to_wstring(n);
        if (CreatePrivateFolder(folder)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || n > 100000) {
            LOG_INFO("no change journal: {} could not be created (error {})", Log(folder), ::GetLastError());
            return false;
        }
    }
    // Held open for writing for the whole run: another start of the installer
    // sees that the run is alive.
    j.file.reset(::CreateFileW((folder + L"\\" + kJournalFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH, nullptr));
    if (!j.file) {
        LOG_INFO("no change journal: {} could not be created (error {})", Log(folder), ::GetLastError());
        ::RemoveDirectoryW(folder.c_str());
        return false;
    }
    // The registry names the journal while the run is in progress.
    const std::wstring productName = product.empty() ? L"default" : product;
    HKEY pointerRoot = nullptr;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        nq::unique_hkey key;
        if (::RegCreateKeyExW(root, kPointerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr) !=
            ERROR_SUCCESS)
            continue;
        const DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
        if (::RegSetValueExW(key.get(), productName.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                             bytes) == ERROR_SUCCESS) {
            ::RegFlushKey(key.get());
            pointerRoot = root;
            break;
        }
    }
    j.folder = folder;
    j.product = productName;
    j.pointerRoot = pointerRoot;
    j.records.clear();
    j.createdFolders.clear();
    j.createdKeys.clear();
    j.coveredFiles.clear();
    j.kept = 0;
    j.failedToWrite = false;
    j.active = true;
    j.ended = false;
    // The services of the install folder as they are now.
    Write(j, Join({L"SW", target}));
    for (const ServiceConfig& sc : ServicesIn(target))
        Write(j, Join({L"S", sc.name, sc.display, sc.binary, sc.dependencies, sc.account, std::to_wstring(sc.type),
                       std::to_wstring(sc.start), std::to_wstring(sc.error), sc.running ? L"1" : L"0"}));
    LOG_INFO("change journal of the run: {}", Log(folder));
    return true;
}

bool Active() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.active;
}

std::wstring Folder() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    return j.active ? j.folder : std::wstring();
}

void EndRun(int exitCode) {
    if (exitCode == 0)
        Commit();
    else
        Rollback();
}

void Commit() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active) return;
    j.active = false;
    j.file.reset();
    RemoveJournal(j.folder, j.pointerRoot, j.product, false);
    LOG_INFO("installation completed: change journal discarded ({} records)", j.records.size());
}

void Rollback() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active) return;
    j.active = false;
    j.file.reset();
    LOG_INFO("rolling back the installation ({} records)", j.records.size());
    const Playback p = PlayBack(j.records);
    RemoveJournal(j.folder, j.pointerRoot, j.product, p.keepFolder);
    LOG_INFO("rollback done: {} undone, {} at the next restart, {} not undone", p.undone, p.atRestart, p.notUndone);
}

bool RecoverInterrupted(const std::wstring& product) {
    const std::wstring productName = product.empty() ? L"default" : product;
    bool recovered = false;
    for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) {
        std::wstring folder;
        {
            nq::unique_hkey key;
            if (::RegOpenKeyExW(root, kPointerKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
            DWORD type = 0, size = 0;
            if (::RegQueryValueExW(key.get(), productName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
                type != REG_SZ)
                continue;
            std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
            if (::RegQueryValueExW(key.get(), productName.c_str(), nullptr, &type,
                                   reinterpret_cast<BYTE*>(data.data()), &size) != ERROR_SUCCESS)
                continue;
            folder = data.data();
        }
        if (folder.empty()) continue;
        const std::wstring journalPath = folder + L"\\" + kJournalFile;
        if (!IsFolder(folder)) {
            RemoveJournal(folder, root, productName, false);
            continue;
        }
        if (!TrustedFolder(folder)) {
            LOG_INFO("journal {} left alone: its folder is not owned by the administrators or this user",
                     Log(folder));
            continue;
        }
        std::vector<std::wstring> records;
        {
            // The run that writes it holds it open for writing.
            nq::unique_hfile file(::CreateFileW(journalPath.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
            if (!file) {
                if (::GetLastError() == ERROR_SHARING_VIOLATION) {
                    LOG_INFO("journal {} belongs to an installation still in progress", Log(folder));
                    continue;
                }
            } else {
                records = ReadRecords(file.get());
            }
        }
        LOG_INFO("an earlier installation was interrupted: rolling back its journal {} ({} records)", Log(folder),
                 records.size());
        const Playback p = PlayBack(records);
        RemoveJournal(folder, root, productName, p.keepFolder);
        LOG_INFO("rollback of the interrupted installation done: {} undone, {} at the next restart, {} not undone",
                 p.undone, p.atRestart, p.notUndone);
        recovered = true;
    }
    return recovered;
}

void RequestStop() { g_stop = true; }
bool StopRequested() { return g_stop; }
void ResetStop() { g_stop = false; }

namespace {
bool RefusedByStop(const std::wstring& path) {
    if (!g_stop) return false;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) LOG_INFO("installation stopped before {} was written", Log(path));
    return true;
}
}  // namespace

bool BeforeCreate(const std::wstring& path, bool isDirectory) {
    if (RefusedByStop(path)) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    Batch b;
    RecordCreate(j, b, FullPath(path), isDirectory);
    return Apply(j, b);
}

bool BeforeCreateAll(const std::vector<std::pair<std::wstring, bool>>& entries) {
    if (entries.empty()) return true;
    if (RefusedByStop(entries.front().first)) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active) return true;
    Batch b;
    for (const auto& [path, isDirectory] : entries)
        if (!path.empty()) RecordCreate(j, b, FullPath(path), isDirectory);
    return Apply(j, b);
}

void Created(const std::wstring& path) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return;
    const std::wstring full = FullPath(path);
    if (!UnderCreatedFolder(j, full) && Write(j, Join({L"N", full}))) j.coveredFiles.insert(PathKey(full));
}

bool BeforeDelete(const std::wstring& path) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    const std::wstring full = FullPath(path);
    Batch b;
    if (HasWildcard(full)) {
        for (const auto& match : Matches(full))
            if (!UnderCreatedFolder(j, match)) RecordKeep(j, b, match);
    } else if (Exists(full) && !UnderCreatedFolder(j, full)) {
        RecordKeep(j, b, full);
    }
    return Apply(j, b);
}

bool BeforeMoveOrCopy(const std::wstring& from, const std::wstring& to, bool copy) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || from.empty() || to.empty()) return true;
    const std::wstring source = FullPath(from);
    std::wstring target = FullPath(to);
    if (IsFolder(target) && !SameText(source, target)) target += L"\\" + LeafOf(source);
    Batch b;
    if (!UnderCreatedFolder(j, target)) {
        if (Exists(target))
            RecordKeep(j, b, target);
        else
            RecordMissingFolders(j, b, target, false);
    }
    if (copy) {
        if (!UnderCreatedFolder(j, b, target)) b.Add(Join({L"N", target}));
    } else if (!UnderCreatedFolder(j, source) || !UnderCreatedFolder(j, b, target)) {
        // (A move within folders the run created needs no way back.)
        b.Add(Join({L"M", source, target}));
    }
    if (!Apply(j, b)) return false;
    // What is at either end now comes back through the move's record: a
    // file written there later is recorded again.
    if (!copy) {
        Uncover(j, source);
        Uncover(j, target);
    }
    return true;
}

bool BeforeDeleteAtRestart(const std::wstring& path) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    return Write(j, Join({L"R", FullPath(path)}));
}

bool BeforeCreateKey(HKEY root, REGSAM view, const std::wstring& subkey) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !RootName(root)) return true;
    const std::wstring key = TrimKey(subkey);
    if (key.empty() || UnderCreatedKey(j, KeyId(root, view, key))) return true;
    // The topmost key that is not there yet.
    std::wstring top;
    for (std::wstring at = key; !at.empty() && !KeyExists(root, view, at);) {
        top = at;
        const size_t slash = at.find_last_of(L'\\');
        at = slash == std::wstring::npos ? std::wstring() : at.substr(0, slash);
    }
    if (top.empty()) return true;
    if (!Write(j, KeyRecord(L"KN", root, view, top))) return false;
    j.createdKeys.push_back(KeyId(root, view, top));
    return true;
}

bool BeforeSetValue(HKEY root, REGSAM view, const std::wstring& subkey, const std::wstring& name) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !RootName(root)) return true;
    const std::wstring key = TrimKey(subkey);
    if (UnderCreatedKey(j, KeyId(root, view, key))) return true;
    nq::unique_hkey handle;
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    bool present = false;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, handle.put()) == ERROR_SUCCESS &&
        ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS) {
        data.resize(size);
        present = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, data.empty() ? nullptr : data.data(),
                                     &size) == ERROR_SUCCESS;
        data.resize(size);
    }
    return Write(j, ValueRecord(root, view, key, name, present, type, data));
}

namespace {
// Records every key and value of the tree at `key`. Called with the lock held.
void RecordTree(Batch& b, HKEY root, REGSAM view, const std::wstring& key) {
    nq::unique_hkey handle;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, handle.put()) != ERROR_SUCCESS) return;
    b.Add(KeyRecord(L"KR", root, view, key));
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameLen = 16384, type = 0, size = 0;
        if (::RegEnumValueW(handle.get(), i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        nameLen = 16384;
        if (::RegEnumValueW(handle.get(), i, name, &nameLen, nullptr, &type, data.empty() ? nullptr : data.data(),
                            &size) != ERROR_SUCCESS)
            continue;
        data.resize(size);
        b.Add(ValueRecord(root, view, key, std::wstring(name, nameLen), true, type, data));
    }
    for (const std::wstring& child : Subkeys(handle.get())) RecordTree(b, root, view, key + L"\\" + child);
}
}  // namespace

bool BeforeDeleteKey(HKEY root, REGSAM view, const std::wstring& subkey) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !RootName(root)) return true;
    const std::wstring key = TrimKey(subkey);
    if (key.empty() || UnderCreatedKey(j, KeyId(root, view, key))) return true;
    Batch b;
    RecordTree(b, root, view, key);
    return Apply(j, b);
}

bool BeforeDllRegistration(const std::wstring& path, bool unregister) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    return Write(j, Join({L"DR", FullPath(path), unregister ? L"1" : L"0"}));
}

void NotUndoable(const std::wstring& what) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active) return;
    Write(j, Join({L"X", what}));
}

}  // namespace qvrjournal
