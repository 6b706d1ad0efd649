// The run's change journal: every change an installation makes through the
// engine (folders and files created, files overwritten, moved or deleted,
// registry keys and values created, changed or deleted, DLL registrations,
// deletions scheduled for the next restart) is written down, with what it
// takes to undo it, before it is made. A run that ends with a failure plays
// the journal backwards and leaves the machine as it found it; a run that
// completes discards it.
//
// Where it lives: a folder beside the install folder (in the nearest existing
// folder above it), "~<install folder's name>.rollback.<n>", created for the
// run with an access list of its own (SYSTEM, Administrators and the user who
// runs the installer; inherited rights removed), holding "journal.txt" and
// the files the run replaced or deleted ("k<n>": moved there on the same
// volume, not copied). The registry value
// HKLM\Software\QVR Installer\Rollback\<product> (HKCU when the run may not
// write HKLM) names that folder while the run is in progress, so that the
// next start of the product's installer finds a journal left by a run that
// was killed or lost its power, and rolls it back before it goes on.
//
// Every record reaches the disk (written through) before its change is made;
// the records of one step (an archive's entries, a key's tree) are written
// and flushed together, before the first of its changes.
// What cannot be undone (programs the script started, functions of the
// script's own DLLs) is recorded too and written to the log as not undone.
//
// All functions are safe to call from any thread; the hooks do nothing while
// no journal is open.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

namespace qvrjournal {

// ---- The run.

// Opens the run's journal for an installation into `installFolder` of the
// product `product` (a name unique to the product, used for the registry
// value). A journal already open stays. False (logged) when the journal
// could not be created: the run then goes on without one.
bool Begin(const std::wstring& installFolder, const std::wstring& product);
bool Active();

// Ends the run's journal by its exit code: 0 discards it and the files it
// kept, anything else plays it backwards first. Returns at once when no
// journal is open; called again, does nothing.
void EndRun(int exitCode);
void Commit();
void Rollback();

// Plays back a journal that an earlier run of `product` left on disk
// (killed, or power lost) and says so in the log. Leaves alone a journal whose
// run is still in progress and one whose folder this process does not trust
// (not owned by the administrators, SYSTEM or this user). True when one was
// rolled back.
bool RecoverInterrupted(const std::wstring& product);

// ---- Stopping a run at a step boundary.

// Asks the running installation to stop at its next step: the extraction
// stops before its next entry (never inside a file), the script at its next
// instruction.
void RequestStop();
bool StopRequested();
void ResetStop();

// ---- Hooks: called before each change. False means the change must not be
// made (the journal could not record it, or a stop was requested).

// A folder, or a file, is about to be created or overwritten at `path`:
// folders above it that do not exist are recorded as created; an existing
// file is moved aside and kept.
bool BeforeCreate(const std::wstring& path, bool isDirectory);
// The folders and files of one step (an archive's entries: path, whether it
// is a folder) are about to be created or overwritten: all are recorded
// together, reaching the disk in one write before any of them is touched;
// the existing files among them are then moved aside. BeforeCreate on one of
// them afterwards finds it recorded and only checks for a stop.
bool BeforeCreateAll(const std::vector<std::pair<std::wstring, bool>>& entries);
// A file was just created at `path` under a name the system chose (a
// temporary file): recorded as created.
void Created(const std::wstring& path);
// A file or folder is about to be deleted (or emptied): it is moved aside
// whole (or, when it cannot be moved, copied) and kept.
bool BeforeDelete(const std::wstring& path);
// `from` is about to be moved or renamed to `to` (a file name, or an existing
// folder to move into); `copy` for a copy.
bool BeforeMoveOrCopy(const std::wstring& from, const std::wstring& to, bool copy);
// A deletion at the next restart is about to be scheduled.
bool BeforeDeleteAtRestart(const std::wstring& path);

// Registry: `root` is the root key's handle, `view` 0, KEY_WOW64_32KEY or
// KEY_WOW64_64KEY.
// A key is about to be created (opened with RegCreateKeyEx) under `root`.
bool BeforeCreateKey(HKEY root, REGSAM view, const std::wstring& subkey);
// A value is about to be set or deleted: its data now is recorded.
bool BeforeSetValue(HKEY root, REGSAM view, const std::wstring& subkey, const std::wstring& name);
// A key is about to be deleted with everything below it: all of it is
// recorded.
bool BeforeDeleteKey(HKEY root, REGSAM view, const std::wstring& subkey);

// A DLL is about to be registered (`unregister` false) or unregistered; the
// rollback does the opposite through the system's registration tool.
bool BeforeDllRegistration(const std::wstring& path, bool unregister);

// Something the journal cannot undo (a program started, a call into a DLL of
// the script's): written to the log as not undone when the run rolls back.
void NotUndoable(const std::wstring& what);

// ---- For tests.

// The folder of the open journal (empty when none).
std::wstring Folder();

}  // namespace qvrjournal
