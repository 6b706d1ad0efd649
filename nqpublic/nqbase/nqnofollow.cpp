/*
 * Opens, creates, lists, renames and deletes Windows files and folders through ntdll's native
 * calls, one name at a time relative to an open folder handle, so that no link on the way is
 * silently followed. RawOpen is the single open path and always opens a reparse point as itself.
 * OpenAt then uses Identify and Check to compare the opened child with its parent's listing
 * (reparse flag and file id) before anything is done through the handle. OpenFolder and
 * PassesThroughLink walk a path that ParsePath splits from the volume root. RemoveTree opens the
 * parent by such a walk, and a Remover empties folders depth first, deleting each checked child
 * through DeleteAt. The native entry points are bound once in Nt, and calls that need them fail
 * when any entry point is missing.
 */
#include "nqnofollow.h"

#include <winternl.h>

#include <cstddef>
#include <cstring>
#include <type_traits>

#include "nqsecurity.h"

namespace nq::nofollow {
namespace {

// The native calls, bound on first use from ntdll (always mapped in every
// process: looking it up loads nothing). Its full path in the system folder
// is asked for first.
using NtCreateFileFn = NTSTATUS(NTAPI*)(PHANDLE, ACCESS_MASK, POBJECT_ATTRIBUTES, PIO_STATUS_BLOCK, PLARGE_INTEGER,
                                        ULONG, ULONG, ULONG, ULONG, PVOID, ULONG);
using NtFileInfoFn = NTSTATUS(NTAPI*)(HANDLE, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG);
using NtQueryDirectoryFileFn = NTSTATUS(NTAPI*)(HANDLE, HANDLE, PVOID, PVOID, PIO_STATUS_BLOCK, PVOID, ULONG, ULONG,
                                                BOOLEAN, PUNICODE_STRING, BOOLEAN);
using RtlNtStatusToDosErrorFn = ULONG(NTAPI*)(NTSTATUS);

// The bound native entry points. Each one stays null when its export is not found.
struct Native {
    NtCreateFileFn create = nullptr;
    NtFileInfoFn query = nullptr;
    NtFileInfoFn set = nullptr;
    NtQueryDirectoryFileFn directory = nullptr;
    RtlNtStatusToDosErrorFn toDos = nullptr;
    // True only when all five exports were found. Callers check this before calling through any of
    // the pointers.
    bool ok() const { return create && query && set && directory && toDos; }
};

// Binds the exports once, in a thread-safe function-local static, and returns the same table on
// every later call.
const Native& Nt() {
    static const Native native = [] {
        Native n;
        HMODULE ntdll = ::GetModuleHandleW(nq::SystemPath(L"ntdll.dll").c_str());
        // Falls back to the bare module name when the full system path is not matched.
        if (!ntdll) ntdll = ::GetModuleHandleW(L"ntdll.dll");
        // Without the module every slot stays null, so ok() is false for the whole process.
        if (!ntdll) return n;
        // A generic lambda that casts the looked-up address, through void*, to the exact
        // function-pointer type of the slot it writes.
        auto bind = [ntdll](auto* slot, const char* name) {
            *slot = reinterpret_cast<std::remove_pointer_t<decltype(slot)>>(
                reinterpret_cast<void*>(::GetProcAddress(ntdll, name)));
        };
        bind(&n.create, "NtCreateFile");
        bind(&n.query, "NtQueryInformationFile");
        bind(&n.set, "NtSetInformationFile");
        bind(&n.directory, "NtQueryDirectoryFile");
        bind(&n.toDos, "RtlNtStatusToDosError");
        return n;
    }();
    return native;
}

// Native values this layer uses.
constexpr NTSTATUS kSuccess = 0;
constexpr NTSTATUS kNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr NTSTATUS kNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
constexpr NTSTATUS kCannotDelete = static_cast<NTSTATUS>(0xC0000121L);
constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022L);
constexpr ULONG kOverwrite = 4;  // FILE_OVERWRITE
constexpr ULONG kSupersede = 0;  // FILE_SUPERSEDE
constexpr ULONG kSynchronousIo = 0x00000020;  // FILE_SYNCHRONOUS_IO_NONALERT
constexpr ULONG kBackupIntent = 0x00004000;   // FILE_OPEN_FOR_BACKUP_INTENT
constexpr ULONG kOpenReparsePoint = 0x00200000;
constexpr ULONG_PTR kCreated = 2;  // IO_STATUS_BLOCK.Information after a create: FILE_CREATED
constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// Information classes.
constexpr ULONG kFileBasicInformation = 4;
constexpr ULONG kFileInternalInformation = 6;
constexpr ULONG kFileRenameInformation = 10;
constexpr ULONG kFileDispositionInformation = 13;
constexpr ULONG kFileEndOfFileInformation = 20;
constexpr ULONG kFileAttributeTagInformation = 35;
constexpr ULONG kFileIdBothDirectoryInformation = 37;
constexpr ULONG kFileDispositionInformationEx = 64;
// FILE_DISPOSITION_DELETE | FILE_DISPOSITION_POSIX_SEMANTICS | FILE_DISPOSITION_IGNORE_READONLY_ATTRIBUTE
constexpr ULONG kPosixDelete = 0x1 | 0x2 | 0x10;

// Same layout as the native FILE_BASIC_INFORMATION: the four times, then the attributes.
struct BasicInfo {
    LARGE_INTEGER creation, lastAccess, lastWrite, change;
    ULONG attributes;
};
// Same layout as the native FILE_ATTRIBUTE_TAG_INFORMATION.
struct TagInfo {
    ULONG attributes;
    ULONG reparseTag;
};
// Same layout as the native FILE_ID_BOTH_DIR_INFORMATION. `next` is the byte offset to the
// following entry (zero on the last one), and `name` holds `nameLength` bytes with no terminating
// zero.
struct IdBothDirInfo {
    ULONG next;
    ULONG index;
    LARGE_INTEGER creation, lastAccess, lastWrite, change, endOfFile, allocation;
    ULONG attributes;
    ULONG nameLength;
    ULONG eaSize;
    CCHAR shortNameLength;
    WCHAR shortName[12];
    LARGE_INTEGER fileId;
    WCHAR name[1];
};

// Maps a native status to a Win32 error code, or to ERROR_GEN_FAILURE when the converter could not
// be bound.
DWORD ToWin32(NTSTATUS status) {
    const Native& nt = Nt();
    return nt.toDos ? nt.toDos(status) : ERROR_GEN_FAILURE;
}

// Every `error` out-parameter in this file is optional, so writes go through this helper.
void SetError(DWORD* error, DWORD value) {
    if (error) *error = value;
}

// One component: not empty, no separator or wildcard, not "." or "..".
bool ValidName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return false;
    // Rejecting ':' also rules out naming an alternate stream, and an embedded zero is refused
    // because the native name is counted, not terminated.
    return name.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos && name.find(L'\0') == std::wstring::npos;
}

// NtCreateFile relative to `root` (or absolute when `root` is null), never
// following a link, synchronous.
NTSTATUS RawOpen(HANDLE root, const std::wstring& name, ACCESS_MASK access, ULONG share, ULONG disposition,
                 ULONG options, SECURITY_ATTRIBUTES* security, HANDLE* out, ULONG_PTR* information = nullptr) {
    const Native& nt = Nt();
    // Returns a not-implemented status when the native calls are missing, which ToWin32 then
    // reports as ERROR_GEN_FAILURE.
    if (!nt.ok()) return static_cast<NTSTATUS>(0xC0000002L);  // STATUS_NOT_IMPLEMENTED
    // UNICODE_STRING counts bytes in a USHORT. For example, 32760 characters are 0xFFF0 bytes and
    // pass, while 32761 are refused.
    if (name.size() * sizeof(wchar_t) > 0xFFF0) return static_cast<NTSTATUS>(0xC0000106L);  // name too long
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    OBJECT_ATTRIBUTES attributes;
    // Case-insensitive lookup, as Win32 does. The security descriptor applies only when the call
    // creates the object.
    InitializeObjectAttributes(&attributes, &text, OBJ_CASE_INSENSITIVE, root,
                               security ? security->lpSecurityDescriptor : nullptr);
    IO_STATUS_BLOCK io = {};
    HANDLE handle = nullptr;
    const NTSTATUS status =
        nt.create(&handle, access | SYNCHRONIZE, &attributes, &io, nullptr, FILE_ATTRIBUTE_NORMAL, share, disposition,
                  options | kSynchronousIo | kBackupIntent | kOpenReparsePoint, nullptr, 0);
    // A negative NTSTATUS is a failure. On failure `*out` is left as it was.
    if (status < 0) return status;
    *out = handle;
    // Callers read this to learn whether the object was just created.
    if (information) *information = io.Information;
    return kSuccess;
}

NTSTATUS QueryInfo(HANDLE handle, void* buffer, ULONG size, ULONG infoClass) {
    IO_STATUS_BLOCK io = {};
    // The result is only the status. Callers must first make sure Nt().ok() holds.
    return Nt().query(handle, &io, buffer, size, infoClass);
}

NTSTATUS SetInfo(HANDLE handle, void* buffer, ULONG size, ULONG infoClass) {
    IO_STATUS_BLOCK io = {};
    return Nt().set(handle, &io, buffer, size, infoClass);
}

void ReadEntry(const IdBothDirInfo* info, Entry* entry) {
    // nameLength is in bytes. For example, 10 bytes give a five-character name.
    entry->name.assign(info->name, info->nameLength / sizeof(wchar_t));
    entry->attributes = info->attributes;
    entry->fileId = static_cast<ULONGLONG>(info->fileId.QuadPart);
    entry->size = static_cast<ULONGLONG>(info->endOfFile.QuadPart);
}

// The listing's entry for `name` in `folder`, from a new handle of the same
// folder (a listing handle keeps the first name it was asked for).
NTSTATUS QueryName(HANDLE folder, const std::wstring& name, Entry* entry) {
    HANDLE raw = nullptr;
    // An empty name relative to `folder` opens that same folder again, as a fresh handle with list
    // rights.
    NTSTATUS status = RawOpen(folder, L"", FILE_LIST_DIRECTORY, kShareAll, kOpen, kDirectoryFile, nullptr, &raw);
    if (status < 0) return status;
    const nq::unique_handle listing(raw);
    // Room for one entry with up to 512 wide characters of name, aligned for the LARGE_INTEGER
    // fields.
    alignas(8) BYTE buffer[sizeof(IdBothDirInfo) + 512 * sizeof(wchar_t)];
    UNICODE_STRING text;
    text.Buffer = const_cast<PWSTR>(name.c_str());
    text.Length = static_cast<USHORT>(name.size() * sizeof(wchar_t));
    text.MaximumLength = text.Length;
    IO_STATUS_BLOCK io = {};
    // Asks for a single entry matching `text` exactly, restarting the scan so no earlier position
    // is carried over.
    status = Nt().directory(listing.get(), nullptr, nullptr, nullptr, &io, buffer, sizeof buffer,
                            kFileIdBothDirectoryInformation, TRUE, &text, TRUE);
    if (status < 0) return status;
    ReadEntry(reinterpret_cast<const IdBothDirInfo*>(buffer), entry);
    return kSuccess;
}

// Decides on an opened child: a link opened as itself is reported as one;
// a child the system reached through a link (the listing shows a reparse
// point where the handle shows none) or that is not the one listed (another
// file id) is refused. `listed` is the parent's listing of the child when
// the caller has it; otherwise the parent is asked now, after the open, so
// that a swap before the open shows as another id.
DWORD Check(HANDLE folder, const std::wstring& name, HANDLE handle, const Entry* listed, Kind* kind) {
    DWORD attributes = 0;
    ULONGLONG id = 0;
    // Identify sets the last error, which is returned as the result.
    if (!Identify(handle, kind, &attributes, &id)) return ::GetLastError();
    // A link opened as itself needs no listing check, because the caller decides what to do with
    // it.
    if (*kind == Kind::kLink) return ERROR_SUCCESS;
    Entry entry;
    if (!listed) {
        const NTSTATUS status = QueryName(folder, name, &entry);
        if (status < 0) return ToWin32(status);
        listed = &entry;
    }
    // The handle showed no reparse point but the listing does, so the open went through a link.
    if (listed->attributes & FILE_ATTRIBUTE_REPARSE_POINT) return ERROR_CANT_ACCESS_FILE;
    // A zero id means it could not be read on one side, and the comparison is then skipped.
    if (listed->fileId && id && listed->fileId != id) return ERROR_CANT_ACCESS_FILE;
    return ERROR_SUCCESS;
}

// The native path of a volume's root and the components after it:
// "C:\a\b" -> "\??\C:\", {a, b}; "\\server\share\a" -> "\??\UNC\server\share\", {a}.
bool ParsePath(std::wstring path, std::wstring* root, std::vector<std::wstring>* parts) {
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    if (path.compare(0, 4, L"\\\\?\\") == 0 || path.compare(0, 4, L"\\??\\") == 0) {
        path.erase(0, 4);
        if (path.size() >= 4 && ::CompareStringOrdinal(path.c_str(), 4, L"UNC\\", 4, TRUE) == CSTR_EQUAL)
            path = L"\\\\" + path.substr(4);
    }
    std::wstring rest;
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\' &&
        ((path[0] >= L'A' && path[0] <= L'Z') || (path[0] >= L'a' && path[0] <= L'z'))) {
        *root = L"\\??\\" + path.substr(0, 3);
        rest = path.substr(3);
    } else if (path.size() > 2 && path[0] == L'\\' && path[1] == L'\\') {
        const size_t server = path.find(L'\\', 2);
        // Refuses "\\" with no server name, or a path with no separator after the server, such as
        // "\\srv".
        if (server == std::wstring::npos || server == 2) return false;
        size_t share = path.find(L'\\', server + 1);
        // Refuses an empty share name, as in "\\srv\\x".
        if (share == server + 1) return false;
        if (share == std::wstring::npos) share = path.size();
        *root = L"\\??\\UNC\\" + path.substr(2, share - 2) + L"\\";
        rest = share < path.size() ? path.substr(share + 1) : std::wstring();
    } else {
        return false;
    }
    parts->clear();
    size_t start = 0;
    // Empty components from doubled or trailing separators are skipped. For example, "a\\b\" gives
    // {a, b}, and an empty `rest` gives no parts.
    while (start <= rest.size()) {
        size_t end = rest.find(L'\\', start);
        if (end == std::wstring::npos) end = rest.size();
        const std::wstring part = rest.substr(start, end - start);
        if (!part.empty()) {
            // One bad component, such as "..", makes the whole path invalid, and `parts` is then
            // left partly filled.
            if (!ValidName(part)) return false;
            parts->push_back(part);
        }
        start = end + 1;
    }
    return true;
}

}  // namespace

// Splits a path into its parent and last name. The root alone has no parts and is refused.
bool SplitParent(const std::wstring& fullPath, std::wstring* parent, std::wstring* name) {
    std::wstring root;
    std::vector<std::wstring> parts;
    if (!ParsePath(fullPath, &root, &parts) || parts.empty()) return false;
    // The parent as given (its own spelling of the root), without the last part.
    std::wstring path = fullPath;
    for (wchar_t& c : path)
        if (c == L'/') c = L'\\';
    while (!path.empty() && path.back() == L'\\') path.pop_back();
    const size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return false;
    *name = path.substr(slash + 1);
    std::wstring up = path.substr(0, slash);
    while (up.size() > 1 && up.back() == L'\\') up.pop_back();
    // A drive root keeps its separator. "C:\a" gives the parent "C:\", not "C:", which would mean
    // the drive's current folder.
    if (up.size() == 2 && up[1] == L':') up += L'\\';
    // The same rule applies with the prefix, so "\\?\C:\a" gives "\\?\C:\".
    if (up.size() == 6 && up.compare(0, 4, L"\\\\?\\") == 0 && up[5] == L':') up += L'\\';
    *parent = up;
    return true;
}

// Reads what `handle` refers to. Every out-parameter is optional. On failure the last error is set
// and the outputs are untouched.
bool Identify(HANDLE handle, Kind* kind, DWORD* attributes, ULONGLONG* fileId) {
    if (!Nt().ok()) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    TagInfo tag = {};
    NTSTATUS status = QueryInfo(handle, &tag, sizeof tag, kFileAttributeTagInformation);
    if (status < 0) {
        ::SetLastError(ToWin32(status));
        return false;
    }
    LARGE_INTEGER id = {};
    // A failed id query is not an error: the id is reported as zero, which makes Check skip the id
    // comparison.
    if (QueryInfo(handle, &id, sizeof id, kFileInternalInformation) < 0) id.QuadPart = 0;
    if (kind) {
        *kind = (tag.attributes & FILE_ATTRIBUTE_REPARSE_POINT) ? Kind::kLink
                : (tag.attributes & FILE_ATTRIBUTE_DIRECTORY)   ? Kind::kFolder
                                                                : Kind::kFile;
    }
    if (attributes) *attributes = tag.attributes;
    if (fileId) *fileId = static_cast<ULONGLONG>(id.QuadPart);
    return true;
}

nq::unique_handle OpenAt(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                         ULONG disposition, ULONG options, DWORD* error, Kind* kind) {
    // A null `folder` would make the name absolute, so it is refused together with any invalid
    // name.
    if (!ValidName(name) || !folder) {
        SetError(error, ERROR_BAD_PATHNAME);
        return {};
    }
    // Folder opens always get the rights needed to list and traverse.
    if (options & kDirectoryFile) access |= kFolderAccess;
    // An existing file is emptied only once it is known to be no link: it is
    // opened as it is, checked, then cut to nothing.
    const bool empty = disposition == kOverwriteIf || disposition == kOverwrite || disposition == kSupersede;
    // For example, kOverwriteIf becomes kOpenIf. An existing file is then opened, not replaced, so
    // it can be checked before it is emptied.
    if (disposition == kOverwriteIf || disposition == kSupersede) disposition = kOpenIf;
    if (disposition == kOverwrite) disposition = kOpen;
    HANDLE raw = nullptr;
    ULONG_PTR information = 0;
    const NTSTATUS status = RawOpen(folder, name, access, share, disposition, options, nullptr, &raw, &information);
    if (status < 0) {
        SetError(error, ToWin32(status));
        return {};
    }
    nq::unique_handle handle(raw);
    Kind found = Kind::kFile;
    // Only a newly created object skips Check. A create disposition that finds an existing object
    // fails in RawOpen.
    if (information == kCreated) {
        found = (options & kDirectoryFile) ? Kind::kFolder : Kind::kFile;  // made now: no link
    } else {
        const DWORD checked = Check(folder, name, handle.get(), nullptr, &found);
        if (checked != ERROR_SUCCESS) {
            SetError(error, checked);
            return {};
        }
        // A link is handed out only to callers that pass `kind`, so they can tell it apart from
        // its target.
        if (found == Kind::kLink && !kind) {
            SetError(error, ERROR_CANT_ACCESS_FILE);
            return {};
        }
        // Emptying happens only after Check, so the data cut is the listed file's. A folder or a
        // link is never cut.
        if (empty && found == Kind::kFile) {
            LARGE_INTEGER zero = {};
            const NTSTATUS cut = SetInfo(handle.get(), &zero, sizeof zero, kFileEndOfFileInformation);
            if (cut < 0) {
                SetError(error, ToWin32(cut));
                return {};
            }
        }
    }
    if (kind) *kind = found;
    // On success `*error` is always reset to ERROR_SUCCESS, even when the caller passed an earlier
    // value in.
    SetError(error, ERROR_SUCCESS);
    return handle;
}

nq::unique_handle OpenFolder(const std::wstring& fullPath, ACCESS_MASK access, DWORD* error) {
    std::wstring root;
    std::vector<std::wstring> parts;
    if (!ParsePath(fullPath, &root, &parts)) {
        SetError(error, ERROR_BAD_PATHNAME);
        return {};
    }
    HANDLE raw = nullptr;
    const ACCESS_MASK last = access | kFolderAccess;
    // The volume root is opened absolutely. It gets the caller's rights only when it is itself the
    // target.
    const NTSTATUS status = RawOpen(nullptr, root, parts.empty() ? last : kFolderAccess, kShareAll, kOpen,
                                    kDirectoryFile, nullptr, &raw);
    if (status < 0) {
        SetError(error, ToWin32(status));
        return {};
    }
    nq::unique_handle current(raw);
    for (size_t i = 0; i < parts.size(); ++i) {
        Kind kind = Kind::kFolder;
        // For example, "C:\a\b" opens "C:\" and "a" with folder rights only, then "b" with
        // `access` plus folder rights.
        nq::unique_handle next = OpenAt(current.get(), parts[i], i + 1 == parts.size() ? last : kFolderAccess,
                                        kShareAll, kOpen, kDirectoryFile, error, &kind);
        // `*error` still holds OpenAt's reason here.
        if (!next) return {};
        // A link is refused rather than entered. A file cannot normally arrive here because of the
        // folder option, but it is refused too.
        if (kind != Kind::kFolder) {
            SetError(error, kind == Kind::kLink ? ERROR_CANT_ACCESS_FILE : ERROR_DIRECTORY);
            return {};
        }
        // The previous folder's handle closes as the next one replaces it.
        current = std::move(next);
    }
    SetError(error, ERROR_SUCCESS);
    return current;
}

nq::unique_handle CreateFolderAt(HANDLE folder, const std::wstring& name, SECURITY_ATTRIBUTES* security,
                                 DWORD* error) {
    if (!ValidName(name) || !folder) {
        SetError(error, ERROR_BAD_PATHNAME);
        return {};
    }
    HANDLE raw = nullptr;
    const NTSTATUS status =
        RawOpen(folder, name, kFolderAccess, kShareAll, kCreate, kDirectoryFile, security, &raw);
    if (status < 0) {
        SetError(error, ToWin32(status));
        return {};
    }
    SetError(error, ERROR_SUCCESS);
    return nq::unique_handle(raw);
}

nq::unique_handle OpenOrCreateFolderAt(HANDLE folder, const std::wstring& name, SECURITY_ATTRIBUTES* security,
                                       DWORD* error) {
    DWORD failure = ERROR_SUCCESS;
    nq::unique_handle made = CreateFolderAt(folder, name, security, &failure);
    // Returns the new folder, or any failure other than "already exists".
    if (made || (failure != ERROR_ALREADY_EXISTS && failure != ERROR_FILE_EXISTS)) {
        SetError(error, failure);
        return made;
    }
    Kind kind = Kind::kFolder;
    // The existing entry is opened and checked like any other child. A link comes back with kind
    // kLink and is refused below.
    nq::unique_handle found = OpenAt(folder, name, kFolderAccess, kShareAll, kOpen, kDirectoryFile, error, &kind);
    if (found && kind != Kind::kFolder) {
        SetError(error, ERROR_CANT_ACCESS_FILE);
        return {};
    }
    return found;
}

bool DeleteAt(HANDLE handle) {
    if (!Nt().ok()) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    // Gone from its folder at once where the system can (its handles stay
    // usable), else when the last handle closes.
    ULONG flags = kPosixDelete;
    // POSIX delete also clears the read-only attribute itself. It fails on volumes that do not
    // support it, and the classic disposition below is then used.
    if (SetInfo(handle, &flags, sizeof flags, kFileDispositionInformationEx) >= 0) return true;
    BOOLEAN remove = TRUE;
    NTSTATUS status = SetInfo(handle, &remove, sizeof remove, kFileDispositionInformation);
    // The classic request is refused for a read-only file, so the attribute is cleared and the
    // request repeated once.
    if (status == kCannotDelete) {
        BasicInfo basic = {};
        if (QueryInfo(handle, &basic, sizeof basic, kFileBasicInformation) >= 0 &&
            (basic.attributes & FILE_ATTRIBUTE_READONLY)) {
            BasicInfo change = {};  // zero times: unchanged
            change.attributes = basic.attributes & ~FILE_ATTRIBUTE_READONLY;
            // Zero attributes in a set request mean "unchanged", so FILE_ATTRIBUTE_NORMAL stands
            // in. For example, READONLY alone becomes NORMAL, while READONLY|ARCHIVE becomes
            // ARCHIVE.
            if (change.attributes == 0) change.attributes = FILE_ATTRIBUTE_NORMAL;
            if (SetInfo(handle, &change, sizeof change, kFileBasicInformation) >= 0)
                status = SetInfo(handle, &remove, sizeof remove, kFileDispositionInformation);
        }
    }
    if (status < 0) {
        ::SetLastError(ToWin32(status));
        return false;
    }
    return true;
}

bool RenameAt(HANDLE handle, HANDLE targetFolder, const std::wstring& newName, bool replace) {
    if (!ValidName(newName) || !targetFolder) {
        ::SetLastError(ERROR_BAD_PATHNAME);
        return false;
    }
    if (!Nt().ok()) {
        ::SetLastError(ERROR_PROC_NOT_FOUND);
        return false;
    }
    const size_t nameBytes = newName.size() * sizeof(wchar_t);
    // The zero-filled vector also supplies a terminating zero after the name's bytes.
    std::vector<BYTE> buffer(offsetof(FILE_RENAME_INFO, FileName) + nameBytes + sizeof(wchar_t));
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = replace ? TRUE : FALSE;
    // The new name is resolved relative to `targetFolder`, never as a path.
    info->RootDirectory = targetFolder;
    info->FileNameLength = static_cast<DWORD>(nameBytes);
    std::memcpy(info->FileName, newName.c_str(), nameBytes);
    const NTSTATUS status =
        SetInfo(handle, buffer.data(), static_cast<ULONG>(buffer.size()), kFileRenameInformation);
    if (status < 0) {
        ::SetLastError(ToWin32(status));
        return false;
    }
    return true;
}

bool List(HANDLE folder, std::vector<Entry>* entries, DWORD* error) {
    if (!Nt().ok()) {
        SetError(error, ERROR_PROC_NOT_FOUND);
        return false;
    }
    std::vector<Entry> found;
    std::vector<BYTE> buffer(64 * 1024);
    // The first call restarts the scan so the handle's earlier position is ignored. Later calls
    // continue from where the last batch ended.
    bool restart = true;
    for (;;) {
        IO_STATUS_BLOCK io = {};
        const NTSTATUS status =
            Nt().directory(folder, nullptr, nullptr, nullptr, &io, buffer.data(), static_cast<ULONG>(buffer.size()),
                           kFileIdBothDirectoryInformation, FALSE, nullptr, restart ? TRUE : FALSE);
        restart = false;
        // These statuses are tested before the sign check because the end-of-listing status is
        // itself negative. The other one comes from a first call that finds nothing.
        if (status == kNoMoreFiles || status == kNoSuchFile) break;
        if (status < 0) {
            SetError(error, ToWin32(status));
            return false;
        }
        // Walks the batch by each entry's `next` offset. For example, offsets 0, 104, 216 until
        // `next` is zero.
        for (size_t offset = 0;;) {
            const auto* info = reinterpret_cast<const IdBothDirInfo*>(buffer.data() + offset);
            Entry entry;
            ReadEntry(info, &entry);
            if (entry.name != L"." && entry.name != L"..") found.push_back(std::move(entry));
            if (!info->next) break;
            offset += info->next;
        }
    }
    // `entries` is replaced only on success, so on failure the caller's vector is left unchanged.
    entries->swap(found);
    SetError(error, ERROR_SUCCESS);
    return true;
}

// Returns true, with the path up to and including the first link in `*link`, when walking
// `fullPath` from its root meets a link. A missing or unopenable part, or reaching the end, gives
// false.
bool PassesThroughLink(const std::wstring& fullPath, std::wstring* link) {
    std::wstring root;
    std::vector<std::wstring> parts;
    if (!ParsePath(fullPath, &root, &parts)) return false;
    HANDLE raw = nullptr;
    if (RawOpen(nullptr, root, kFolderAccess, kShareAll, kOpen, kDirectoryFile, nullptr, &raw) < 0) return false;
    nq::unique_handle current(raw);
    std::wstring path = root.substr(4);  // without "\??\"
    if (path.compare(0, 4, L"UNC\\") == 0) path = L"\\\\" + path.substr(4);
    for (size_t i = 0; i < parts.size(); ++i) {
        if (path.back() != L'\\') path += L'\\';
        path += parts[i];
        Kind kind = Kind::kFile;
        DWORD error = ERROR_SUCCESS;
        nq::unique_handle next =
            OpenAt(current.get(), parts[i], FILE_READ_ATTRIBUTES, kShareAll, kOpen, 0, &error, &kind);
        if (!next) {
            // From OpenAt this error means Check found a reparse point or another id in the
            // listing, so the name was reached through a link.
            if (error != ERROR_CANT_ACCESS_FILE) return false;  // missing, or not to be opened: no link seen
            kind = Kind::kLink;                                 // reached through a link
        }
        if (kind == Kind::kLink) {
            if (link) *link = path;
            return true;
        }
        // A plain file, or the last component, ends the walk with no link found.
        if (kind != Kind::kFolder || i + 1 == parts.size()) return false;
        // Reopened with folder rights to go one level down. A swap between the two opens shows as
        // a link or as a failed check.
        next = OpenAt(current.get(), parts[i], kFolderAccess, kShareAll, kOpen, kDirectoryFile, &error, &kind);
        if (!next || kind != Kind::kFolder) {
            if (error == ERROR_CANT_ACCESS_FILE || kind == Kind::kLink) {
                if (link) *link = path;
                return true;
            }
            return false;
        }
        current = std::move(next);
    }
    return false;
}

namespace {

// Rights to remove a child, and to empty it first when it is a folder.
constexpr ACCESS_MASK kRemoveAccess = DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;

struct Remover {
    // References to RemoveTree's hooks, which outlive the Remover. Any of them may be empty.
    const FailureFn& onFailure;
    const ListedFn& onListed;
    const BeforeFn& before;

    void Report(const std::wstring& path, DWORD error) const {
        if (onFailure) onFailure(path, error);
    }

    // Deletes the checked `handle` of `path` unless the caller's hook takes
    // it away or leaves it. True when it is gone.
    bool Delete(HANDLE handle, const std::wstring& path, bool folder, bool report) const {
        if (before) {
            DWORD error = ERROR_SUCCESS;
            // The hook may remove the object itself (kGone), keep it (kLeave, with its own error
            // code), or let this code delete it.
            switch (before(path, folder, &error)) {
                case Before::kGone: return true;
                case Before::kLeave:
                    if (report) Report(path, error);
                    return false;
                case Before::kDelete: break;
            }
        }
        if (DeleteAt(handle)) return true;
        if (report) Report(path, ::GetLastError());
        return false;
    }

    // Opens the child `entry` of `folder` for removal, and for listing when
    // the listing shows a plain folder. A file whose access list refuses a
    // change of attributes is opened for the delete alone.
    NTSTATUS OpenChild(HANDLE folder, const Entry& entry, HANDLE* out) const {
        const bool plainFolder = (entry.attributes & FILE_ATTRIBUTE_DIRECTORY) &&
                                 !(entry.attributes & FILE_ATTRIBUTE_REPARSE_POINT);
        const ACCESS_MASK access = kRemoveAccess | (plainFolder ? kFolderAccess : 0);
        // Options 0 with RawOpen's reparse flag opens a file, a folder or a link as itself.
        NTSTATUS status = RawOpen(folder, entry.name, access, kShareAll, kOpen, 0, nullptr, out);
        if (status == kAccessDenied)
            status = RawOpen(folder, entry.name, access & ~FILE_WRITE_ATTRIBUTES, kShareAll, kOpen, 0, nullptr, out);
        return status;
    }

    // Removes everything inside the plain folder `folder` (`path`). True when
    // nothing inside was left.
    bool Empty(HANDLE folder, const std::wstring& path) const {
        std::vector<Entry> entries;
        DWORD error = ERROR_SUCCESS;
        if (!List(folder, &entries, &error)) {
            Report(path, error);
            return false;
        }
        // Called once the listing is taken, before any child is touched.
        if (onListed) onListed(path);
        bool clean = true;
        for (const Entry& entry : entries) {
            const std::wstring child = path + L"\\" + entry.name;
            HANDLE raw = nullptr;
            const NTSTATUS status = OpenChild(folder, entry, &raw);
            if (status < 0) {
                const DWORD failure = ToWin32(status);
                // A child removed since the listing was taken counts as removed.
                if (failure == ERROR_FILE_NOT_FOUND || failure == ERROR_PATH_NOT_FOUND) continue;  // gone already
                Report(child, failure);
                clean = false;
                continue;
            }
            const nq::unique_handle handle(raw);
            Kind kind = Kind::kFile;
            // Compares against the listing taken above rather than asking again, so a swap since
            // the listing shows as another file id.
            const DWORD checked = Check(folder, entry.name, handle.get(), &entry, &kind);
            if (checked != ERROR_SUCCESS) {
                // Reached through a link, or swapped since the listing:
                // nothing is done through this handle.
                Report(child, checked);
                clean = false;
                continue;
            }
            // A folder is removed even when something inside was reported:
            // the caller may have moved it away meanwhile. Only a folder
            // whose contents all went is reported when it stays.
            const bool emptied = kind != Kind::kFolder || Empty(handle.get(), child);
            // With a `before` hook, a folder that kept something inside is not deleted. Without a
            // hook, deletion is tried anyway and a failure is reported only when the folder had
            // been emptied.
            if (!(emptied || !before) || !Delete(handle.get(), child, kind == Kind::kFolder, emptied)) clean = false;
        }
        return clean;
    }
};

}  // namespace

bool RemoveTree(const std::wstring& fullPath, const FailureFn& onFailure, const ListedFn& onListed,
                const BeforeFn& before) {
    const Remover remover{onFailure, onListed, before};
    std::wstring parentPath, name;
    // The root of a volume has no parent and cannot be removed.
    if (!SplitParent(fullPath, &parentPath, &name)) {
        remover.Report(fullPath, ERROR_BAD_PATHNAME);
        return false;
    }
    DWORD error = ERROR_SUCCESS;
    // Access 0 still gets folder rights from OpenFolder, which is enough to open children.
    const nq::unique_handle parent = OpenFolder(parentPath, 0, &error);
    if (!parent) {
        // A missing parent means there is nothing to remove, which counts as success.
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
        remover.Report(fullPath, error);
        return false;
    }
    Kind kind = Kind::kFile;
    nq::unique_handle top =
        OpenAt(parent.get(), name, kRemoveAccess | kFolderAccess, kShareAll, kOpen, kDirectoryFile, &error, &kind);
    // When the name is not a folder (reported as ERROR_DIRECTORY), it is opened again as a file.
    if (!top && error == ERROR_DIRECTORY)
        top = OpenAt(parent.get(), name, kRemoveAccess, kShareAll, kOpen, kNonDirectoryFile, &error, &kind);
    if (!top) {
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
        remover.Report(fullPath, error);
        return false;
    }
    // A link given as the target is neither followed nor deleted.
    if (kind == Kind::kLink) {
        remover.Report(fullPath, ERROR_CANT_ACCESS_FILE);
        return false;
    }
    // The path that children are reported under. It avoids a doubled separator after a root such
    // as "C:\".
    const std::wstring shown = parentPath.back() == L'\\' ? parentPath + name : parentPath + L"\\" + name;
    const bool emptied = kind != Kind::kFolder || remover.Empty(top.get(), shown);
    if (!emptied && before) return false;  // what stayed inside keeps it; nothing to ask about
    // The target's own failures are reported under `fullPath` as given.
    return remover.Delete(top.get(), fullPath, kind == Kind::kFolder, emptied);
}

}  // namespace nq::nofollow
