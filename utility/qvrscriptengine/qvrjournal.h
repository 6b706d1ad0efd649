// The run's change journal: every change an installation makes through the
// engine (folders and files created, files overwritten, moved or deleted,
// registry keys and values created, changed or deleted, DLL registrations,
// services, deletions and replacements scheduled for the next restart) is
// written down, with what it takes to undo it, before it is made. A run that
// ends with a failure plays the journal backwards and leaves the machine as
// it found it; a run that completes commits it (one durable record) and
// discards it.
//
// Where it lives: a folder beside the install folder (in the nearest existing
// folder above it), "~<install folder's name>.rollback.<n>", created new for
// the run with an access list of its own (SYSTEM and the administrators; the
// user too only when the run is not elevated), holding "journal.txt" and the
// files the run replaced or deleted ("k<n>": moved there on the same volume,
// or copied whole under a temporary name and then renamed). The registry value
// HKLM\Software\QVR Installer\Rollback\<product> (HKCU for a run that is
// not elevated) names that folder while the run is in progress, so that the
// next start of the product's installer finds a journal left by a run that
// was killed or lost its power, and rolls it back before it goes on.
//
// Every record is authenticated with the machine's journal key and reaches
// the disk (written through) before its change is made; the records of one
// step (an archive's entries, a key's tree) are written and flushed together.
// The files the journal modules split the work into: journal_log (the file
// and its records), journal_trust (whom it trusts), journal_fs (files, kept
// copies, the restart's list), journal_services, journal_playback (undo).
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

// Ends the run's journal by its exit code: 0 commits it, anything else plays
// it backwards. Returns the exit code the run ends with: `exitCode`, or the
// code set by SetIncompleteExitCode when a rollback could not put everything
// back (its journal then stays for the next start), or the rollback's code
// when a commit could not be made durable. Returns at once when no journal is
// open; called again, does nothing.
int EndRun(int exitCode);
// Makes the run's changes final: a commit record reaches the disk, then the
// pointer and the journal go. False when the commit could not be made (the
// run was rolled back instead).
bool Commit();
// Plays the open journal backwards. True when everything was put back (or
// waits for the restart); false when something could not be, and the
// journal stays for the next start.
bool Rollback();
// The exit code of a run whose rollback left something undone.
void SetIncompleteExitCode(int code);
// True when the last rollback of this process (or recovery) left something
// undone.
bool RollbackIncomplete();

// Plays back a journal that an earlier run of `product` left on disk
// (killed, or power lost) and says so in the log. Leaves alone a journal whose
// run is still in progress, a pointer that names anything but a journal
// folder, a folder this process does not trust, and a journal whose records
// do not carry the machine's key (see journal_trust.h). True when one was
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
// A file or folder is about to be deleted (or emptied): it is moved aside
// whole (or, when it cannot be moved, copied) and kept.
bool BeforeDelete(const std::wstring& path);
// `from` is about to be moved or renamed to `to` (a file name, or an existing
// folder to move into); `copy` for a copy.
bool BeforeMoveOrCopy(const std::wstring& from, const std::wstring& to, bool copy);
// The move or copy announced by BeforeMoveOrCopy failed: the file it set
// aside at the target comes back at once (a run that goes on and completes
// must not lose it at the commit).
void AfterFailedMoveOrCopy(const std::wstring& from, const std::wstring& to);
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

// A DLL is about to be registered or unregistered with the system tool's
// `switches` ("/s", "/u /s", "/s /i"...); the rollback runs the tool with the
// inverse switches, but only once the forward registration is known to have
// run: RegistrationRan for one made in this process, RegistrationStarted for
// the tool's process (its exit code is waited for before a rollback).
// `token` receives what names the registration to those two.
bool BeforeDllRegistration(const std::wstring& path, const std::wstring& switches, unsigned* token = nullptr);
void RegistrationRan(unsigned token);
void RegistrationStarted(unsigned token, HANDLE process);

// A file's new content `staged` waits beside `path` for the restart, which
// puts it in place: the rollback takes the replacement off the system's list
// and removes the staged file.
bool BeforeReplaceAtRestart(const std::wstring& staged, const std::wstring& path);

// The service `name` is about to be changed, stopped, started or deleted by
// the script (its functions or the system's service tool): its whole
// configuration and state are recorded once, and put back by a rollback.
bool BeforeServiceChange(const std::wstring& name);

// A temporary file is about to be created at `path`: recorded as created.
bool BeforeCreateTemp(const std::wstring& path);

// Something the journal cannot undo (a program started, a call into a DLL of
// the script's): written to the log as not undone when the run rolls back.
void NotUndoable(const std::wstring& what);

// ---- For tests.

// The folder of the open journal (empty when none).
std::wstring Folder();
// The next playback stops (as if killed) after `steps` undo steps; -1 never.
void StopPlaybackAfterForTesting(int steps);
// Lets go of the open journal as a killed run would: file closed, nothing
// played back or removed.
void AbandonForTesting();
// The kinds of the records written so far ("N", "K", "V"...), in order.
std::vector<std::wstring> RecordKindsForTesting();

}  // namespace qvrjournal
