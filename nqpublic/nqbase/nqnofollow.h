// Files and folders opened, created, renamed and deleted without ever
// following a link (a junction, a symbolic link, a mount point).
//
// Every folder of a path is opened by handle, one component at a time from
// the volume's root, each relative to the handle of the one before it; what
// is done to a child is done relative to its parent's handle or through the
// child's own handle. A name is looked up once: nothing swapped in between a
// check and a use is acted on.
//
// Where a link is met, it is opened as itself (never entered): the caller is
// told, and may remove it. A system that follows the link anyway (Wine maps
// Windows files to Unix ones and opens what a Unix symbolic link leads to) is
// caught by comparing the handle with the parent folder's own listing of the
// name (reparse attribute, file id): such a child is refused with
// ERROR_CANT_ACCESS_FILE, because a delete through that handle would reach
// what the link leads to.
//
// Errors are Win32 codes. On failure every out-parameter but `error` is left
// unchanged and no handle stays open.
#pragma once

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "nqhandle.h"

namespace nq::nofollow {

// NtCreateFile's dispositions and options, as named by the native API.
constexpr ULONG kOpen = 1;         // FILE_OPEN: the child must exist
constexpr ULONG kCreate = 2;       // FILE_CREATE: the child must not exist
constexpr ULONG kOpenIf = 3;       // FILE_OPEN_IF
constexpr ULONG kOverwriteIf = 5;  // FILE_OVERWRITE_IF: emptied when it exists (after the link check)
constexpr ULONG kDirectoryFile = 0x00000001;     // FILE_DIRECTORY_FILE
constexpr ULONG kNonDirectoryFile = 0x00000040;  // FILE_NON_DIRECTORY_FILE

// Rights every folder handle of this layer carries, so that it can be
// listed and opened relative to: list, traverse, read attributes, wait.
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;

// What an opened handle is.
enum class Kind {
    kFile,
    kFolder,
    kLink,  // the link itself (a reparse point opened as itself)
};

// One child of a folder, as the folder's listing shows it.
struct Entry {
    std::wstring name;
    DWORD attributes = 0;      // FILE_ATTRIBUTE_*
    ULONGLONG fileId = 0;      // 0 when the file system has none
    ULONGLONG size = 0;
};

// Opens the existing folder `fullPath` ("C:\a\b", "\\server\share\a",
// "\\?\C:\a") for `access` (kFolderAccess is added) by walking each
// component from the volume's root. A component that is a link or not a
// folder ends the walk (ERROR_CANT_ACCESS_FILE, ERROR_DIRECTORY); a relative
// path or one with "." or ".." components is refused (ERROR_BAD_PATHNAME).
nq::unique_handle OpenFolder(const std::wstring& fullPath, ACCESS_MASK access, DWORD* error);

// Opens or creates `name` (one component: no separator, not "." or "..")
// relative to `folder` (a handle of this layer). `disposition` and `options`
// are NtCreateFile's (kOpen, kCreate...; kDirectoryFile...); a folder handle
// gets kFolderAccess added. A link is opened as itself: with `kind` given it
// is returned as Kind::kLink (only SYNCHRONIZE, DELETE and attribute rights
// are asked for), without `kind` it is refused (ERROR_CANT_ACCESS_FILE). A
// link the system followed all the same is always refused. kOverwriteIf
// empties an existing file only once it is known not to be a link.
nq::unique_handle OpenAt(HANDLE folder, const std::wstring& name, ACCESS_MASK access, ULONG share,
                         ULONG disposition, ULONG options, DWORD* error, Kind* kind = nullptr);

// Creates the folder `name` in `folder` (it must not exist: an existing
// folder or link of that name is ERROR_ALREADY_EXISTS) with `security`
// (null: inherited) and returns a handle with kFolderAccess.
nq::unique_handle CreateFolderAt(HANDLE folder, const std::wstring& name, SECURITY_ATTRIBUTES* security,
                                 DWORD* error);

// Opens the existing folder `name` in `folder`, or creates it with
// `security` when it is missing; a link or a file of that name is refused.
nq::unique_handle OpenOrCreateFolderAt(HANDLE folder, const std::wstring& name, SECURITY_ATTRIBUTES* security,
                                       DWORD* error);

// Marks the file, folder or link of `handle` (opened with DELETE) for
// deletion; it goes when the last handle to it is closed. A read-only file
// loses that attribute first (when the handle may write attributes). A folder
// must be empty. False with the error in GetLastError.
bool DeleteAt(HANDLE handle);

// Renames the object of `handle` (opened with DELETE) to `newName` in
// `targetFolder` (a folder handle; one component). An existing target is
// replaced only with `replace`. False with the error in GetLastError.
bool RenameAt(HANDLE handle, HANDLE targetFolder, const std::wstring& newName, bool replace);

// The children of the folder `folder` ("." and ".." left out), from its own
// handle. False with `error` set when it cannot be listed.
bool List(HANDLE folder, std::vector<Entry>* entries, DWORD* error);

// What the object of `handle` is (a link when it is a reparse point), its
// attributes and its file id. False when they cannot be read.
bool Identify(HANDLE handle, Kind* kind, DWORD* attributes, ULONGLONG* fileId);

// True when `path` names a link or passes through one (each component
// opened from the volume's root; a missing tail is not a link). `link`
// receives the first linked path when one is found.
bool PassesThroughLink(const std::wstring& fullPath, std::wstring* link = nullptr);

// Called for each path RemoveTree could not remove, with the Win32 error.
using FailureFn = std::function<void(const std::wstring& path, DWORD error)>;
// Called after a folder was listed and before its children are opened (tests
// change the tree there).
using ListedFn = std::function<void(const std::wstring& folder)>;

// Asked before each file or emptied folder is deleted (after it was opened
// and checked): kDelete deletes it, kGone means the caller took it away
// itself (a journal moved it aside to keep it), kLeave leaves it with the
// error the function sets (reported).
enum class Before { kDelete, kGone, kLeave };
using BeforeFn = std::function<Before(const std::wstring& path, bool folder, DWORD* error)>;

// Deletes the file or folder `fullPath` with everything below it. Each child
// is opened relative to its parent's handle and checked on that handle (and
// against the listing): a plain folder is emptied and removed, a link met
// inside is removed without being entered (or, where the system would follow
// it, left and reported), a child swapped since the listing is left and
// reported. A link as `fullPath` itself is refused (reported, nothing
// deleted). Every file it can delete goes; each one it could not is reported
// through `onFailure`. True when `fullPath` is gone.
bool RemoveTree(const std::wstring& fullPath, const FailureFn& onFailure, const ListedFn& onListed = {},
                const BeforeFn& before = {});

// The full path ("C:\a\b") of `fullPath`'s parent folder and its last
// component; false for a root or a relative path.
bool SplitParent(const std::wstring& fullPath, std::wstring* parent, std::wstring* name);

}  // namespace nq::nofollow
