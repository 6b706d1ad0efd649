// What the journal does to files: full paths, opening without following
// links, keeping a file aside (moved, or copied whole under a temporary name
// first), removing what a run created, and the system's list of renames
// and deletions waiting for the next restart.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "../../../nqpublic/nqbase/nqhandle.h"

namespace qvrjournal {
namespace detail {

std::wstring FullPath(const std::wstring& path);
std::wstring ParentOf(const std::wstring& path);
std::wstring LeafOf(const std::wstring& path);
bool SameText(const std::wstring& a, const std::wstring& b);
// True when `path` is `folder` or lies below it.
bool IsWithin(const std::wstring& path, const std::wstring& folder);
// A path as the journal compares it: letters in upper case.
std::wstring PathKey(const std::wstring& path);
bool Exists(const std::wstring& path);
bool IsFolder(const std::wstring& path);

// Opens `path` itself: a link there is opened as the link, never followed.
// Folders are opened too (backup semantics).
nq::unique_hfile OpenNoFollow(const std::wstring& path, DWORD access, DWORD share, DWORD disposition,
                              DWORD flags = 0);
// Attributes of what is at `path` (INVALID_FILE_ATTRIBUTES when nothing),
// read from a handle to the entry itself.
DWORD AttributesOf(const std::wstring& path);
bool IsLink(DWORD attributes);

// Folders no rollback ever removes or empties, whatever a record says: drive
// roots, the Windows and system folders, Program Files, ProgramData, the
// users' folder and each profile, the shell's common folders.
bool IsProtectedFolder(const std::wstring& path);

// Removes a file, a link (never followed) or an empty folder. True when
// nothing is left at `path`.
bool RemoveEntry(const std::wstring& path);
// Removes everything inside `folder` and the folder (links removed, never
// entered). Only for what the run itself made and nobody else can have
// touched (a folder it created in the same run, its own kept files).
bool RemoveTreeOfRun(const std::wstring& folder);

// Copies a file, or a folder with everything in it (links are not followed),
// to `to`. False when anything could not be copied.
bool CopyTree(const std::wstring& from, const std::wstring& to);

// SHA-256 of a file's bytes as hex, read through a handle that does not
// follow links; "" when it cannot be read.
std::string HashFile(const std::wstring& path);

// Volume serial number of what `path` names (0 when unknown).
DWORD VolumeOf(const std::wstring& path);

// The system's list of renames and deletions waiting for the restart
// (source, target; an empty target deletes the source).
std::vector<std::pair<std::wstring, std::wstring>> PendingAtRestart();
// Schedules a rename (or, with an empty `to`, a deletion) at the next
// restart, unless the same one is already listed. True when it is listed.
bool ScheduleAtRestart(const std::wstring& from, const std::wstring& to);
// Schedules `path` and, inside a plain folder, everything in it (files first)
// for deletion at the restart.
void RemoveAtRestart(const std::wstring& path);
// Takes the pairs whose source is `from` (and, when given, whose target is
// `to`) off the list. True when one was there.
bool CancelAtRestart(const std::wstring& from, const std::wstring* to);

}  // namespace detail
}  // namespace qvrjournal
