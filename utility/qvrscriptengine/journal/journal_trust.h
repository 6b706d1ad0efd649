// Whom the journal trusts.
//
// An elevated run (an administrator's full token, or SYSTEM) trusts nothing
// the user controls: it reads the pointer to an interrupted run's journal
// from HKLM only, its journal folder gives the user no right at all, and a
// journal folder it finds must belong to SYSTEM or the administrators with
// nobody else able to write in it. A run that is not elevated may use HKCU,
// for the journals of runs that were not elevated either.
//
// Whatever the folder, every record must carry the machine's journal key
// (see journal_log.h); where the file system keeps no access lists (FAT,
// some network shares; Wine), the files a run kept are checked by their hash
// before they are put back.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qvrjournal {
namespace detail {

// Whether this process runs elevated (tests may pretend either way).
bool RunElevated();
void PretendElevatedForTesting(int elevated);  // -1: ask the system again

// The access list of a new journal folder, as SDDL: SYSTEM and the
// administrators; the user only when the run is not elevated.
std::wstring FolderSddl(bool elevated, const std::wstring& userSid);

// The registry roots whose pointers a run of this kind reads, in order.
std::vector<HKEY> PointerRoots(bool elevated);

// True for a journal folder's own name: "~<name>.rollback.<digits>".
bool IsJournalFolderName(const std::wstring& leaf);

// True when the descriptor's owner is SYSTEM or the administrators (or, for
// a run that is not elevated, `userSid`) and no entry that applies to the
// object gives anyone else a right to change it. `why` says what failed.
bool TrustedDescriptor(PSECURITY_DESCRIPTOR sd, bool elevated, const std::wstring& userSid, std::string* why);
bool TrustedDescriptorSddl(const std::wstring& sddl, bool elevated, const std::wstring& userSid, std::string* why);

// True when the object behind `handle` carries the owner and the access
// list given when it was made (`sddl`): the file system keeps access lists.
bool KeepsAccessLists(HANDLE handle, const std::wstring& sddl);

}  // namespace detail
}  // namespace qvrjournal
