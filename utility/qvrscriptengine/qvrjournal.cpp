#include "qvrjournal.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../nqpublic/nqbase/nqhandle.h"
#include "../../nqpublic/nqbase/nqsecurity.h"
#include "../../nqpublic/nqbase/nqsha256.h"
#include "journal/journal_fs.h"
#include "journal/journal_log.h"
#include "journal/journal_playback.h"
#include "journal/journal_run.h"
#include "journal/journal_services.h"
#include "journal/journal_trust.h"
#include "qvrrunresult.h"
#include "qvrscriptargs.h"

namespace qvrjournal {
using namespace detail;

namespace {


std::string Log(const std::wstring& text) { return WideToAnsi(text); }

const wchar_t* RootName(HKEY root) {
    if (root == HKEY_LOCAL_MACHINE) return L"HKLM";
    if (root == HKEY_CURRENT_USER) return L"HKCU";
    if (root == HKEY_CLASSES_ROOT) return L"HKCR";
    if (root == HKEY_USERS) return L"HKU";
    if (root == HKEY_CURRENT_CONFIG) return L"HKCC";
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

std::wstring HexOf(const BYTE* data, size_t size) {
    const std::string h = nq::HexDigits(data, size);
    return std::wstring(h.begin(), h.end());
}

Fields ValueRecord(HKEY root, REGSAM view, const std::wstring& key, const std::wstring& name, bool present, DWORD type,
                   const std::vector<BYTE>& data) {
    return {L"V", RootName(root), std::to_wstring(view), key, name, present ? L"1" : L"0", std::to_wstring(type),
            present ? HexOf(data.data(), data.size()) : L""};
}

struct Journal {
    std::mutex mutex;
    bool active = false;
    std::wstring folder;
    std::wstring installFolder;
    std::wstring product;
    HKEY pointerRoot = nullptr;
    bool hashKept = false;
    DWORD volume = 0;
    nq::unique_hfile file;
    LogWriter writer;
    std::vector<Record> records;  // as written, in order
    std::vector<std::wstring> createdFolders;
    // Files a record already takes care of (created, or kept aside), by
    // PathKey: writing them again needs no record of its own.
    std::unordered_set<std::wstring> coveredFiles;
    std::set<std::wstring> notedServices;  // by PathKey
    std::map<unsigned, nq::unique_handle> registrations;  // the tool's processes, by record
    unsigned kept = 0;
    bool failedToWrite = false;
    bool approvedKept = false;  // the shell's approved extensions recorded
};

Journal& TheJournal() {
    static Journal journal;
    return journal;
}

std::atomic<bool> g_stop{false};
std::atomic<int> g_incompleteCode{0};

// The registrations the system's tool made that have ended with success since
// the last record: known to have run, recorded before the next records (a
// recovery after a crash then undoes them).
std::vector<Fields> EndedRegistrations(Journal& j) {
    std::vector<Fields> out;
    for (auto it = j.registrations.begin(); it != j.registrations.end();) {
        DWORD code = 1;
        if (::WaitForSingleObject(it->second.get(), 0) != WAIT_OBJECT_0) {
            ++it;
            continue;
        }
        if (::GetExitCodeProcess(it->second.get(), &code) && code == 0)
            out.push_back(Fields{L"DRD", std::to_wstring(it->first)});
        it = j.registrations.erase(it);
    }
    return out;
}

void RecordTree(std::vector<Fields>& out, HKEY root, REGSAM view, const std::wstring& key);

// Writes records through to the disk, all at once. Called with the lock held.
bool Write(Journal& j, const std::vector<Fields>& given) {
    if (given.empty()) return true;
    std::vector<Fields> records = EndedRegistrations(j);
    records.insert(records.end(), given.begin(), given.end());
    const uint32_t first = j.writer.NextSequence();
    if (!j.writer.Append(records)) {
        if (!j.failedToWrite) LOG_INFO("the change journal could not be written (error {})", ::GetLastError());
        j.failedToWrite = true;
        return false;
    }
    for (size_t i = 0; i < records.size(); ++i) j.records.push_back(Record{first + static_cast<uint32_t>(i), records[i]});
    return true;
}

bool Write(Journal& j, const Fields& record) { return Write(j, std::vector<Fields>{record}); }

bool UnderCreatedFolder(const std::vector<std::wstring>& folders, const std::wstring& path) {
    for (const auto& f : folders)
        if (IsWithin(path, f)) return true;
    return false;
}

// The records of one step, gathered before any of its changes is made and
// written together: one write, one flush, however many files the step
// touches. What they add to the journal's state counts once they are on disk.
struct Batch {
    std::vector<Fields> records;
    std::vector<std::wstring> createdFolders;
    std::unordered_set<std::wstring> coveredFiles;  // by PathKey
    std::vector<std::wstring> keeps;                // existing entries to keep aside, after the records

    bool Covers(const Journal& j, const std::wstring& key) const { return j.coveredFiles.count(key) || coveredFiles.count(key); }
    bool Created(const Journal& j, const std::wstring& path) const {
        return UnderCreatedFolder(j.createdFolders, path) || UnderCreatedFolder(createdFolders, path);
    }
};

// Records the folders missing above (and, with `self`, at) `path` as created
// by the run, outermost first.
void RecordMissingFolders(const Journal& j, Batch& b, const std::wstring& path, bool self) {
    std::vector<std::wstring> missing;
    for (std::wstring at = self ? path : ParentOf(path); !at.empty() && !Exists(at);) {
        missing.push_back(at);
        const std::wstring parent = ParentOf(at);
        if (parent == at) break;
        at = parent;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        const std::wstring key = PathKey(*it);
        if (b.Covers(j, key)) continue;
        b.records.push_back({L"N", *it, L"d"});
        b.createdFolders.push_back(*it);
        b.coveredFiles.insert(key);
    }
}

// Keeps what is at `path` (a file, or a folder with everything in it) before
// it is changed or removed: moved into the journal's folder when it can be
// (the same volume, not held open), its record written first; otherwise
// copied whole under a temporary name, renamed to its kept name once
// complete, and only then recorded. False: the change must not be made.
// Called with the lock held.
bool KeepAll(Journal& j, const std::vector<std::wstring>& paths) {
    struct Plan {
        std::wstring path, kept;
        std::string hash;
        uint32_t sequence = 0;
    };
    std::vector<Plan> moves, copies;
    for (const std::wstring& path : paths) {
        Plan p;
        p.path = path;
        p.kept = j.folder + L"\\k" + std::to_wstring(++j.kept);
        const DWORD a = AttributesOf(path);
        if (a == INVALID_FILE_ATTRIBUTES) continue;
        const bool folder = (a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a);
        bool movable = VolumeOf(path) == j.volume && j.volume != 0;
        if (movable) {
            const nq::unique_hfile probe =
                OpenNoFollow(path, DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
            movable = probe.valid();
        }
        if (movable && j.hashKept && !folder) p.hash = HashFile(path);
        (movable ? moves : copies).push_back(std::move(p));
    }
    // Moves: announced together, then made.
    std::vector<Fields> records;
    for (const Plan& p : moves) records.push_back({L"K", p.path, LeafOf(p.kept), L"m", std::wstring(p.hash.begin(), p.hash.end())});
    const uint32_t first = j.writer.NextSequence();
    if (!Write(j, records)) return false;
    bool ok = true;
    for (size_t i = 0; i < moves.size(); ++i) {
        if (::MoveFileExW(moves[i].path.c_str(), moves[i].kept.c_str(), 0)) continue;
        // Not moved after all: the record is cancelled and a copy is kept.
        if (!Write(j, Fields{L"KX", std::to_wstring(first + i)})) return false;
        moves[i].kept = j.folder + L"\\k" + std::to_wstring(++j.kept);
        moves[i].hash.clear();
        copies.push_back(moves[i]);
    }
    for (Plan& p : copies) {
        const std::wstring part = p.kept + L".part";
        RemoveTreeOfRun(part);
        if (!CopyTree(p.path, part)) {
            const DWORD error = ::GetLastError();
            RemoveTreeOfRun(part);
            // Held open with no sharing at all: nothing can replace it now
            // either (its replacement waits for the restart, which the journal
            // records and a rollback cancels): there is nothing to keep.
            const nq::unique_hfile probe = OpenNoFollow(p.path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                                        OPEN_EXISTING);
            if (!probe && ::GetLastError() == ERROR_SHARING_VIOLATION) continue;
            LOG_INFO("{} could neither be moved aside nor copied for the rollback (error {})", Log(p.path), error);
            ok = false;
            continue;
        }
        const DWORD a = AttributesOf(part);
        if (j.hashKept && !(a & FILE_ATTRIBUTE_DIRECTORY)) p.hash = HashFile(part);
        if (!::MoveFileExW(part.c_str(), p.kept.c_str(), 0) ||
            !Write(j, Fields{L"K", p.path, LeafOf(p.kept), L"c", std::wstring(p.hash.begin(), p.hash.end())})) {
            RemoveTreeOfRun(part);
            RemoveTreeOfRun(p.kept);
            LOG_INFO("{} could not be kept for the rollback", Log(p.path));
            ok = false;
        }
    }
    return ok;
}

// Writes the step's records and, once they are on disk, takes its state into
// the journal and keeps aside what it keeps. False: the step's changes must
// not be made.
bool Apply(Journal& j, Batch& b) {
    if (!Write(j, b.records)) return false;
    j.createdFolders.insert(j.createdFolders.end(), b.createdFolders.begin(), b.createdFolders.end());
    j.coveredFiles.insert(b.coveredFiles.begin(), b.coveredFiles.end());
    return b.keeps.empty() || KeepAll(j, b.keeps);
}

// A folder or a file is about to be created or overwritten at `path` (a full
// path).
void RecordCreate(Journal& j, Batch& b, const std::wstring& path, bool isDirectory) {
    const std::wstring key = PathKey(path);
    if (b.Covers(j, key)) return;
    const DWORD a = AttributesOf(path);
    if (a != INVALID_FILE_ATTRIBUTES) {
        if ((isDirectory || (a & FILE_ATTRIBUTE_DIRECTORY)) && !IsLink(a)) return;  // an existing folder stays as it is
        b.keeps.push_back(path);
    } else {
        RecordMissingFolders(j, b, path, isDirectory);
        if (isDirectory) return;
        b.records.push_back({L"N", path, L"f"});
    }
    b.coveredFiles.insert(key);
}

// A move takes what is at `source` away: the files there are no longer
// covered by their records.
void Uncover(Journal& j, const std::wstring& source) {
    const std::wstring key = PathKey(source);
    for (auto it = j.coveredFiles.begin(); it != j.coveredFiles.end();)
        it = IsWithin(*it, key) ? j.coveredFiles.erase(it) : std::next(it);
}

bool HasWildcard(const std::wstring& path) { return LeafOf(path).find_first_of(L"*?") != std::wstring::npos; }

// The names a pattern (wildcards in its last part) matches now.
std::vector<std::wstring> Matches(const std::wstring& pattern) {
    std::vector<std::wstring> out;
    const std::wstring folder = ParentOf(pattern);
    WIN32_FIND_DATAW fd;
    nq::unique_hfind find(::FindFirstFileW(pattern.c_str(), &fd));
    if (!find) return out;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") out.push_back(folder + L"\\" + name);
    } while (::FindNextFileW(find.get(), &fd));
    return out;
}

bool RefusedByStop(const std::wstring& path) {
    if (!g_stop) return false;
    static std::atomic<bool> logged{false};
    if (!logged.exchange(true)) LOG_INFO("installation stopped before {} was written", Log(path));
    return true;
}

}  // namespace

// ---------------------------------------------------------------------------

bool Begin(const std::wstring& installFolder, const std::wstring& product) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.active) return true;
    const bool elevated = RunElevated();
    JournalKey key;
    std::string why;
    if (!LoadKey(elevated, true, &key, &why)) {
        LOG_INFO("no change journal: {}", why);
        return false;
    }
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
    const std::wstring sddl = FolderSddl(elevated, UserSid());
    std::wstring folder;
    for (unsigned n = ::GetCurrentProcessId() % 1000;; ++n) {
        folder = base + L"\\~" + LeafOf(target) + L".rollback." + std::to_wstring(n);
        if (CreateJournalFolder(folder, sddl)) break;
        if (::GetLastError() != ERROR_ALREADY_EXISTS || n > 100000) {
            LOG_INFO("no change journal: {} could not be created (error {})", Log(folder), ::GetLastError());
            return false;
        }
    }
    // Where the file system keeps no access lists, kept files are checked by
    // their hash before they go back.
    bool keepsLists = false;
    {
        const nq::unique_hfile handle = OpenNoFollow(folder, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING);
        keepsLists = handle && KeepsAccessLists(handle.get(), sddl);
    }
    // Held open for writing for the whole run: another start of the installer
    // sees that the run is alive.
    j.file.reset(::CreateFileW((folder + L"\\" + kJournalFile).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                               CREATE_NEW, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_WRITE_THROUGH | FILE_FLAG_OPEN_REPARSE_POINT,
                               nullptr));
    Header header;
    header.nonce = NewNonce();
    header.folder = folder;
    header.installFolder = target;
    header.product = product.empty() ? L"default" : product;
    header.elevated = elevated;
    header.hashKept = !keepsLists;
    if (!j.file || header.nonce.empty() || !j.writer.Start(j.file.get(), key, header)) {
        LOG_INFO("no change journal: {} could not be written (error {})", Log(folder), ::GetLastError());
        j.file.reset();
        RemoveTreeOfRun(folder);
        return false;
    }
    // The registry names the journal while the run is in progress: HKLM for
    // an elevated run, HKCU for one that is not.
    const HKEY pointerRoot = elevated ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    if (!SetPointer(pointerRoot, header.product, folder)) {
        LOG_INFO("no change journal: its pointer could not be written (error {})", ::GetLastError());
        j.file.reset();
        RemoveTreeOfRun(folder);
        return false;
    }
    j.folder = folder;
    j.installFolder = target;
    j.product = header.product;
    j.pointerRoot = pointerRoot;
    j.hashKept = header.hashKept;
    j.volume = VolumeOf(folder);
    j.records.clear();
    j.createdFolders.clear();
    j.coveredFiles.clear();
    j.notedServices.clear();
    j.registrations.clear();
    j.kept = 0;
    j.failedToWrite = false;
    j.approvedKept = false;
    j.active = true;
    // The services of the install folder as they are now.
    std::vector<Fields> services{{L"SW", target}};
    for (const std::wstring& name : ServiceNamesIn(target)) {
        ServiceConfig sc;
        if (!ReadService(name, &sc)) continue;
        Fields f{L"S"};
        for (auto& field : ServiceFields(sc)) f.push_back(std::move(field));
        services.push_back(std::move(f));
        j.notedServices.insert(PathKey(name));
    }
    Write(j, services);
    LOG_INFO("change journal of the run: {}{}", Log(folder), header.hashKept ? " (kept files checked by their hash)" : "");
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

void AbandonForTesting() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    j.active = false;
    j.file.reset();
    j.registrations.clear();
}

std::vector<std::wstring> RecordKindsForTesting() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    std::vector<std::wstring> out;
    for (const Record& r : j.records) out.push_back(r.fields.empty() ? std::wstring() : r.fields[0]);
    return out;
}

void SetIncompleteExitCode(int code) { g_incompleteCode = code; }
bool RollbackIncomplete() { return detail::Incomplete(); }
void StopPlaybackAfterForTesting(int steps) { detail::SetStopPlaybackAfter(steps); }

int EndRun(int exitCode) {
    if (exitCode == 0) {
        if (!Commit()) {
            // Not committed, so rolled back: the run did not complete.
            qvrrun::Record(qvrrun::Failure::kWrite);
            exitCode = qvrrun::ExitCode(qvrrun::Failure::kWrite);
        }
    } else {
        Rollback();
    }
    if (exitCode != 0 && detail::Incomplete() && g_incompleteCode != 0) return g_incompleteCode;
    return exitCode;
}

bool Commit() {
    bool rollBack = false;
    {
        Journal& j = TheJournal();
        std::lock_guard<std::mutex> lock(j.mutex);
        if (!j.active) return true;
        // The commit: one record, on disk before anything of the journal
        // goes. A journal without its pointer is never played back either, so
        // the pointer's removal commits as well when the record cannot be
        // written.
        const bool recorded = Write(j, Fields{L"C"});
        const bool unpointed = RemovePointer(j.pointerRoot, j.product);
        if (recorded || unpointed) {
            j.active = false;
            j.file.reset();
            RemoveJournalFolder(j.folder, false);
            j.registrations.clear();
            LOG_INFO("installation completed: change journal committed and discarded ({} records)", j.records.size());
            return true;
        }
        LOG_INFO("the change journal's commit could not be written: the installation is rolled back");
        rollBack = true;
    }
    if (rollBack) Rollback();
    return false;
}

bool Rollback() {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active) return true;
    j.active = false;
    LOG_INFO("rolling back the installation ({} records)", j.records.size());
    // Registrations the system's tool made: known to have run only once it
    // ended with success.
    for (auto& [token, process] : j.registrations) {
        DWORD code = 1;
        if (::WaitForSingleObject(process.get(), 30000) == WAIT_OBJECT_0 && ::GetExitCodeProcess(process.get(), &code) &&
            code == 0)
            j.records.push_back(Record{0xffffffffu, Fields{L"DRD", std::to_wstring(token)}});
    }
    j.registrations.clear();
    const PlaybackResult p = PlayAndEnd(j.folder, j.installFolder, j.pointerRoot, j.product, j.records, {}, true,
                                        j.hashKept, &j.writer, false, [&j] { j.file.reset(); });
    j.file.reset();
    LOG_INFO("rollback done: {} undone, {} at the next restart, {} not undone{}", p.undone, p.atRestart,
             p.failed + p.notUndoable, p.leftInPlace ? ", some entries left in place" : "");
    return p.failed == 0 && !p.stopped;
}

void RequestStop() { g_stop = true; }
bool StopRequested() { return g_stop; }
void ResetStop() { g_stop = false; }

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

bool BeforeCreateTemp(const std::wstring& path) {
    if (RefusedByStop(path)) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    const std::wstring full = FullPath(path);
    if (!Write(j, Fields{L"N", full, L"f"})) return false;
    j.coveredFiles.insert(PathKey(full));
    return true;
}

bool BeforeDelete(const std::wstring& path) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    const std::wstring full = FullPath(path);
    std::vector<std::wstring> keeps;
    for (const auto& match : HasWildcard(full) ? Matches(full) : std::vector<std::wstring>{full}) {
        if (!Exists(match)) continue;
        // What the run itself created has its record already: its removal
        // needs none.
        if (j.coveredFiles.count(PathKey(match)) && !IsFolder(match)) continue;
        keeps.push_back(match);
    }
    if (keeps.empty()) return true;
    if (!KeepAll(j, keeps)) return false;
    for (const auto& k : keeps) Uncover(j, k);
    return true;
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
    const DWORD a = AttributesOf(target);
    const bool targetFolder = a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a);
    if (a != INVALID_FILE_ATTRIBUTES && !(copy && targetFolder)) {
        // (Copying a folder onto an existing one merges: each file it brings
        // is kept as it is overwritten, below.)
        if (!j.coveredFiles.count(PathKey(target))) b.keeps.push_back(target);
    } else if (a == INVALID_FILE_ATTRIBUTES) {
        RecordMissingFolders(j, b, target, false);
    }
    if (copy) {
        if (IsFolder(source) && targetFolder) {
            // A folder copied onto an existing one: what it brings is recorded
            // entry by entry.
            std::vector<std::pair<std::wstring, bool>> entries;
            std::vector<std::wstring> stack{source};
            while (!stack.empty()) {
                const std::wstring at = stack.back();
                stack.pop_back();
                WIN32_FIND_DATAW fd;
                nq::unique_hfind find(::FindFirstFileW((at + L"\\*").c_str(), &fd));
                if (!find) continue;
                do {
                    const std::wstring name = fd.cFileName;
                    if (name == L"." || name == L"..") continue;
                    const bool dir = (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(fd.dwFileAttributes);
                    entries.emplace_back(target + (at + L"\\" + name).substr(source.size()), dir);
                    if (dir) stack.push_back(at + L"\\" + name);
                } while (::FindNextFileW(find.get(), &fd));
            }
            for (const auto& [path, dir] : entries) RecordCreate(j, b, path, dir);
        } else if (a == INVALID_FILE_ATTRIBUTES && !b.Covers(j, PathKey(target))) {
            // (An existing target is kept above: its keep puts it back.)
            b.records.push_back({L"N", target, IsFolder(source) ? L"d" : L"f"});
            b.coveredFiles.insert(PathKey(target));
        }
    } else {
        b.records.push_back({L"M", source, target});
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

void AfterFailedMoveOrCopy(const std::wstring& from, const std::wstring& to) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || from.empty() || to.empty()) return;
    std::wstring target = FullPath(to);
    const std::wstring source = FullPath(from);
    if (IsFolder(target) && !SameText(source, target)) target += L"\\" + LeafOf(source);
    if (Exists(target)) return;  // the target is still there: nothing was set aside, or the operation got that far
    // The last keep of the target that is still in the journal's folder.
    for (auto it = j.records.rbegin(); it != j.records.rend(); ++it) {
        const Fields& f = it->fields;
        if (f.size() < 3 || f[0] != L"K" || !SameText(f[1], target)) continue;
        const std::wstring kept = j.folder + L"\\" + f[2];
        if (!Exists(kept)) return;
        if (::MoveFileExW(kept.c_str(), target.c_str(), MOVEFILE_COPY_ALLOWED)) {
            LOG_INFO("{} could not be replaced: the file it had is put back", Log(target));
            j.coveredFiles.erase(PathKey(target));
        } else {
            LOG_INFO("{} could not be replaced, and the file it had could not be put back (error {}); the journal keeps it",
                     Log(target), ::GetLastError());
        }
        return;
    }
}

bool BeforeDeleteAtRestart(const std::wstring& path) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    return Write(j, Fields{L"R", FullPath(path)});
}

bool BeforeReplaceAtRestart(const std::wstring& staged, const std::wstring& path) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || path.empty()) return true;
    return Write(j, Fields{L"RR", FullPath(staged), FullPath(path)});
}

bool BeforeCreateKey(HKEY root, REGSAM view, const std::wstring& subkey) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !RootName(root)) return true;
    const std::wstring key = TrimKey(subkey);
    if (key.empty()) return true;
    // The keys that are not there yet, outermost first.
    std::vector<std::wstring> missing;
    for (std::wstring at = key; !at.empty() && !KeyExists(root, view, at);) {
        missing.push_back(at);
        const size_t slash = at.find_last_of(L'\\');
        at = slash == std::wstring::npos ? std::wstring() : at.substr(0, slash);
    }
    std::vector<Fields> records;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it)
        records.push_back({L"KN", RootName(root), std::to_wstring(view), *it});
    return Write(j, records);
}

bool BeforeSetValue(HKEY root, REGSAM view, const std::wstring& subkey, const std::wstring& name) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !RootName(root)) return true;
    const std::wstring key = TrimKey(subkey);
    nq::unique_hkey handle;
    DWORD type = 0, size = 0;
    std::vector<BYTE> data;
    bool present = false;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_QUERY_VALUE | view, handle.put()) == ERROR_SUCCESS) {
        // Values of any size: asked again while the value grows.
        for (int attempt = 0; attempt < 8; ++attempt) {
            if (::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
            data.resize(size);
            const LSTATUS s = ::RegQueryValueExW(handle.get(), name.c_str(), nullptr, &type,
                                                 data.empty() ? nullptr : data.data(), &size);
            if (s == ERROR_MORE_DATA) continue;
            present = s == ERROR_SUCCESS;
            data.resize(size);
            break;
        }
    }
    return Write(j, ValueRecord(root, view, key, name, present, type, data));
}

namespace {
// Records every key and value of the tree at `key`. Called with the lock held.
void RecordTree(std::vector<Fields>& out, HKEY root, REGSAM view, const std::wstring& key) {
    nq::unique_hkey handle;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, handle.put()) != ERROR_SUCCESS) return;
    out.push_back({L"KR", RootName(root), std::to_wstring(view), key});
    DWORD maxName = 0, maxData = 0;
    ::RegQueryInfoKeyW(handle.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &maxName, &maxData,
                       nullptr, nullptr);
    std::vector<wchar_t> name(maxName + 2);
    std::vector<BYTE> data(maxData + 1);
    for (DWORD i = 0;; ++i) {
        DWORD nameLen = static_cast<DWORD>(name.size()), type = 0, size = static_cast<DWORD>(data.size());
        const LSTATUS s = ::RegEnumValueW(handle.get(), i, name.data(), &nameLen, nullptr, &type, data.data(), &size);
        if (s == ERROR_NO_MORE_ITEMS) break;
        if (s != ERROR_SUCCESS) continue;
        out.push_back(ValueRecord(root, view, key, std::wstring(name.data(), nameLen), true, type,
                                  std::vector<BYTE>(data.begin(), data.begin() + size)));
    }
    std::vector<std::wstring> children;
    for (DWORD i = 0;; ++i) {
        wchar_t child[256];
        DWORD len = 256;
        if (::RegEnumKeyExW(handle.get(), i, child, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        children.emplace_back(child, len);
    }
    for (const std::wstring& child : children) RecordTree(out, root, view, key + L"\\" + child);
}
}  // namespace

bool BeforeDeleteKey(HKEY root, REGSAM view, const std::wstring& subkey) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !RootName(root)) return true;
    const std::wstring key = TrimKey(subkey);
    if (key.empty()) return true;
    std::vector<Fields> records;
    RecordTree(records, root, view, key);
    return Write(j, records);
}

bool BeforeDllRegistration(const std::wstring& path, const std::wstring& switches, unsigned* token) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (token) *token = 0;
    if (!j.active || path.empty()) return true;
    // What a registration writes besides its own keys: the shell's list of
    // approved extensions (an install switch adds to it, an unregistration
    // may take from it), kept whole once per run in both views, so that the
    // rollback gives back the list as it was whatever the DLLs did to it.
    if (!j.approvedKept) {
        std::vector<Fields> approved;
        for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)})
            RecordTree(approved, HKEY_LOCAL_MACHINE, view,
                       L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
        if (!Write(j, approved)) return false;
        j.approvedKept = true;
    }
    const uint32_t sequence = j.writer.NextSequence();
    if (!Write(j, Fields{L"DR", FullPath(path), switches})) return false;
    if (token) *token = sequence;
    return true;
}

void RegistrationRan(unsigned token) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (j.active && token) Write(j, Fields{L"DRD", std::to_wstring(token)});
}

void RegistrationStarted(unsigned token, HANDLE process) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || !token || !process) return;
    HANDLE copy = nullptr;
    if (::DuplicateHandle(::GetCurrentProcess(), process, ::GetCurrentProcess(), &copy, SYNCHRONIZE | PROCESS_QUERY_INFORMATION,
                          FALSE, 0))
        j.registrations[token].reset(copy);
}

bool BeforeServiceChange(const std::wstring& name) {
    if (g_stop) return false;
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active || name.empty() || j.notedServices.count(PathKey(name))) return true;
    ServiceConfig sc;
    if (!ReadService(name, &sc)) {
        // None yet: one the run adds goes again.
        if (!Write(j, Fields{L"SN", name})) return false;
        j.notedServices.insert(PathKey(name));
        return true;
    }
    Fields f{L"S"};
    for (auto& field : ServiceFields(sc)) f.push_back(std::move(field));
    if (!Write(j, f)) return false;
    j.notedServices.insert(PathKey(name));
    return true;
}

void NotUndoable(const std::wstring& what) {
    Journal& j = TheJournal();
    std::lock_guard<std::mutex> lock(j.mutex);
    if (!j.active) return;
    Write(j, Fields{L"X", what});
}

}  // namespace qvrjournal
