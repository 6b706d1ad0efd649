/*
 * Undoes a verified journal's records. Player first scans every record for what later records say
 * of earlier ones: KX cancels a keep, DRD confirms a registration ran, S notes a service. It then
 * works in a fixed order: SW removes services the run added, noted services are stopped, all other
 * records are undone newest first, and last the noted services are restored. Step skips records
 * already marked done and pure marker kinds, counts each outcome in the result, and reports
 * progress through the input's markDone callback. InverseRegistration turns a registration's
 * switches into those of its inverse.
 */
#include "journal_playback.h"

#include <windows.h>

#include <algorithm>
#include <map>

#include "../../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../../nqpublic/nqbase/nqhandle.h"
#include "../../../nqpublic/nqbase/nqsecurity.h"
#include "../qvrrunresult.h"
#include "../qvrscriptargs.h"
#include "journal_fs.h"
#include "journal_services.h"

namespace qvrjournal {
namespace detail {
namespace {

// Converts a wide path to narrow text for the log lines.
std::string Log(const std::wstring& text) { return WideToAnsi(text); }

// Maps the root names stored in registry records to predefined keys. Any other name gives nullptr,
// which UndoRegistry refuses.
HKEY RootFromName(const std::wstring& name) {
    if (name == L"HKLM") return HKEY_LOCAL_MACHINE;
    if (name == L"HKCU") return HKEY_CURRENT_USER;
    if (name == L"HKCR") return HKEY_CLASSES_ROOT;
    if (name == L"HKU") return HKEY_USERS;
    if (name == L"HKCC") return HKEY_CURRENT_CONFIG;
    return nullptr;
}

// Two lower-case hex characters per byte, so an odd last character is dropped; a character outside
// 0-9a-f counts as 0. Example: "0a1f" gives {0x0a, 0x1f}.
std::vector<BYTE> FromHex(const std::wstring& text) {
    auto digit = [](wchar_t c) -> int { return c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : 0; };
    std::vector<BYTE> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
    return out;
}

// Collects every name before anything is deleted, so deleting children does not shift the indices
// of an enumeration still running. It ends at the first non-success, normally the end of the list.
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

// RegDeleteKeyExW is looked up once at run time; when found, the 32- or 64-bit view flag reaches
// the deletion. Otherwise RegDeleteKeyW deletes without taking a view.
LSTATUS DeleteOneKey(HKEY root, REGSAM view, const std::wstring& subkey) {
    using DeleteKeyExFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, REGSAM, DWORD);
    static const auto deleteKeyEx = reinterpret_cast<DeleteKeyExFn>(
        reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"advapi32.dll"), "RegDeleteKeyExW")));
    if (deleteKeyEx) return deleteKeyEx(root, subkey.c_str(), view, 0);
    return ::RegDeleteKeyW(root, subkey.c_str());
}

// Depth first: children are deleted before their parent. A key that is already gone counts as
// success, so repeating a playback is harmless.
LSTATUS DeleteKeyTree(HKEY root, REGSAM view, const std::wstring& subkey) {
    {
        nq::unique_hkey key;
        const LSTATUS status = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | view, key.put());
        if (status == ERROR_FILE_NOT_FOUND) return ERROR_SUCCESS;
        if (status != ERROR_SUCCESS) return status;
        for (const std::wstring& child : Subkeys(key.get())) {
            const LSTATUS s = DeleteKeyTree(root, view, subkey + L"\\" + child);
            if (s != ERROR_SUCCESS) return s;
        }
    }
    // Runs after the block has closed the handle to the key itself.
    return DeleteOneKey(root, view, subkey);
}

// Removes a key the run created when nothing is in it any more. True when
// the key is gone (or was already); `left` when it stays with content.
bool DeleteKeyIfEmpty(HKEY root, REGSAM view, const std::wstring& subkey, bool* left) {
    {
        nq::unique_hkey key;
        const LSTATUS status = ::RegOpenKeyExW(root, subkey.c_str(), 0, KEY_READ | view, key.put());
        if (status == ERROR_FILE_NOT_FOUND) return true;
        if (status != ERROR_SUCCESS) return false;
        DWORD subkeys = 0, values = 0;
        ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                           nullptr, nullptr);
        if (subkeys || values) {
            *left = true;
            return true;
        }
    }
    // Reached only for a key with no subkeys and no values; its handle is closed before deletion.
    return DeleteOneKey(root, view, subkey) == ERROR_SUCCESS;
}

// Runs the system's registration tool and waits for it, at most 30 seconds:
// one that hangs is ended rather than left behind. True when it ended with
// success.
bool RunRegistrationTool(const std::wstring& dll, const std::wstring& switches) {
    // The tool is found by its system path rather than by a search, and runs with the system
    // folder as its working folder.
    const std::wstring tool = nq::SystemPath(L"regsvr32.exe");
    if (tool.empty()) return false;
    // The tool and the DLL are each quoted, so paths with blanks stay single arguments; the
    // switches go in as given.
    std::wstring line = L"\"" + tool + L"\" " + switches + L" \"" + dll + L"\"";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION pi = {};
    if (!::CreateProcessW(tool.c_str(), &line[0], nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                          nq::SystemFolder().c_str(), &si, &pi))
        return false;
    const nq::unique_handle thread(pi.hThread);
    const nq::unique_handle process(pi.hProcess);
    // Any wait result but the process ending, a timeout included, ends the process and counts as
    // failure.
    if (::WaitForSingleObject(process.get(), 30000) != WAIT_OBJECT_0) {
        ::TerminateProcess(process.get(), 1);
        return false;
    }
    // Starts at 1, so a failed GetExitCodeProcess cannot read as success.
    DWORD code = 1;
    return ::GetExitCodeProcess(process.get(), &code) && code == 0;
}

// True when everything in `folder` is on the restart's list for deletion.
bool OnlyEntriesGoingAtRestart(const std::wstring& folder) {
    // Read once, then compared with every entry of the folder.
    const auto pending = PendingAtRestart();
    bool all = true;
    WIN32_FIND_DATAW fd;
    // A folder that cannot be listed counts as holding only entries that will go.
    nq::unique_hfind find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
    if (!find) return true;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = folder + L"\\" + name;
        bool listed = false;
        for (const auto& [from, to] : pending)
            if (to.empty() && SameText(FullPath(from.rfind(L"\\??\\", 0) == 0 ? from.substr(4) : from), path)) listed = true;
        all = all && listed;
    } while (all && ::FindNextFileW(find.get(), &fd));
    return all;
}

// Holds one playback's input by reference, so the PlaybackInput must outlive Run. It also holds
// the running counts and the facts gathered in Run's first pass.
class Player {
public:
    explicit Player(const PlaybackInput& in) : in_(in) {}

    // Each pass stops as soon as Step returns false, and the counts so far are returned.
    PlaybackResult Run() {
        // What later records say of earlier ones.
        std::map<uint32_t, bool> registrationRan;
        // Reads fields[0] of every record without a size check, so each record is expected to
        // carry at least its kind.
        for (const Record& r : in_.records) {
            const auto& f = r.fields;
            // Record numbers are read as decimal; a text that is not a number gives 0.
            if (f[0] == L"KX" && f.size() > 1) cancelled_.insert(static_cast<uint32_t>(std::wcstoul(f[1].c_str(), nullptr, 10)));
            if (f[0] == L"DRD" && f.size() > 1) ran_.insert(static_cast<uint32_t>(std::wcstoul(f[1].c_str(), nullptr, 10)));
            if (f[0] == L"S" && f.size() > 1) noted_.push_back(f[1]);
        }
        // Services the run added in the install folder go before their files;
        // the noted ones are stopped before their files come back and put back
        // once their files are.
        for (const Record& r : in_.records)
            if (r.fields[0] == L"SW" && !Step(r)) return result_;
        // Noted services whose records are not yet done are stopped before the files they use are
        // put back. This call passes false, where SW and SN undo pass true.
        for (const Record& r : in_.records)
            if (r.fields[0] == L"S" && !in_.done.count(r.sequence)) {
                ServiceConfig sc;
                if (ServiceFromFields(r.fields, 1, &sc)) StopService(sc.name, false);
            }
        // Newest first, so each change is undone before the ones it followed. Example: a file kept
        // aside (K, sequence 5) then created anew at the same path (N, sequence 6): N removes the
        // new file first, then K brings the kept one back.
        for (auto it = in_.records.rbegin(); it != in_.records.rend(); ++it)
            if (it->fields[0] != L"S" && it->fields[0] != L"SW" && !Step(*it)) return result_;
        // Services are restored last, once their files are back in place.
        for (const Record& r : in_.records)
            if (r.fields[0] == L"S" && !Step(r)) return result_;
        return result_;
    }

private:
    // One record: false when the playback must stop here (a test's kill).
    bool Step(const Record& r) {
        // Records already marked done are skipped without counting as a step, so an interrupted
        // playback resumes where it stopped.
        if (in_.done.count(r.sequence)) return true;
        const std::wstring& kind = r.fields[0];
        // Marker kinds only inform other records; they are never undone themselves.
        if (kind == L"D" || kind == L"KX" || kind == L"DRD" || kind == L"C") return true;
        // Counts only records that are actually undone. With stopAfter 2, two records are undone,
        // the third sets `stopped` and ends the playback.
        if (in_.stopAfter >= 0 && steps_ >= in_.stopAfter) {
            result_.stopped = true;
            return false;
        }
        ++steps_;
        // Only kDone, kAtRestart and kNotUndoable are marked done; a failed record stays unmarked,
        // so a later playback tries it again.
        const Outcome o = Undo(r);
        if (o == Outcome::kDone || o == Outcome::kAtRestart || o == Outcome::kNotUndoable) {
            if (o == Outcome::kDone) ++result_.undone;
            if (o == Outcome::kAtRestart) ++result_.atRestart;
            if (o == Outcome::kNotUndoable) ++result_.notUndoable;
            // A failed mark is only logged: the record was already undone, and undoing it again is
            // meant to find nothing left to do.
            if (in_.markDone && !in_.markDone(r.sequence)) LOG_INFO("rollback: the progress of record {} could not be written", r.sequence);
        } else {
            ++result_.failed;
        }
        return true;
    }

    enum class Outcome { kDone, kAtRestart, kFailed, kNotUndoable };

    // A missing field reads as empty, so a short record cannot index past its end.
    std::wstring Field(const Record& r, size_t i) const { return i < r.fields.size() ? r.fields[i] : std::wstring(); }

    Outcome Undo(const Record& r) {
        const std::wstring& kind = r.fields[0];
        if (kind == L"N") return UndoCreated(Field(r, 1), Field(r, 2) == L"d");
        // A keep that a later KX cancelled counts as done without touching any file.
        if (kind == L"K") return cancelled_.count(r.sequence) ? Outcome::kDone : UndoKept(r);
        if (kind == L"M") return UndoMove(Field(r, 1), Field(r, 2));
        // Cancels every listed operation whose source is this path.
        if (kind == L"R") {
            CancelAtRestart(Field(r, 1), nullptr);
            return Outcome::kDone;
        }
        // Cancels only the listed rename of field 1 to field 2, then removes field 1, or lists it
        // for deletion at restart when that fails.
        if (kind == L"RR") {
            const std::wstring to = Field(r, 2);
            CancelAtRestart(Field(r, 1), &to);
            if (!RemoveEntry(Field(r, 1))) ScheduleAtRestart(Field(r, 1), L"");
            return Outcome::kDone;
        }
        // Registry kinds: V a value, KN a key created, KR a key removed.
        if (kind == L"V" || kind == L"KN" || kind == L"KR") return UndoRegistry(r);
        if (kind == L"DR") return UndoRegistration(r);
        if (kind == L"S") return UndoService(r);
        if (kind == L"SW") return UndoNewServices(Field(r, 1));
        if (kind == L"SN") {
            // Passes true, as UndoNewServices does for services it removes.
            StopService(Field(r, 1), true);
            return Outcome::kDone;
        }
        // These kinds are logged and marked done, so they are never tried again.
        if (kind == L"X" || kind == L"P") {
            LOG_INFO("rollback: not undone: {}", Log(Field(r, 1)));
            return Outcome::kNotUndoable;
        }
        // A kind this code does not know is counted as failed and stays unmarked.
        LOG_INFO("rollback: record {} of an unknown kind left alone", r.sequence);
        return Outcome::kFailed;
    }

    // Nothing at the path is success. A link, even to a folder, is removed as a link and never
    // entered.
    Outcome UndoCreated(const std::wstring& path, bool folder) {
        const DWORD a = AttributesOf(path);
        if (a == INVALID_FILE_ATTRIBUTES) return Outcome::kDone;
        // Only a real folder recorded as one ("d") gets the folder handling; anything else takes
        // the single-entry removal below.
        if (folder && (a & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(a)) {
            // A protected folder counts as done, so it is marked and never retried.
            if (IsProtectedFolder(path)) {
                LOG_INFO("rollback: {} is a protected folder; it stays", Log(path));
                return Outcome::kDone;
            }
            // In the run that made it, what is inside came in during the run;
            // a later start leaves what it did not record (it may be data
            // written since).
            if (in_.sameRun ? RemoveTreeOfRun(path) : RemoveEntry(path)) return Outcome::kDone;
            // A later run may only remove an empty folder. If it is not empty and anything in it
            // is not already listed for deletion at restart, it stays and is counted in
            // leftInPlace.
            if (!in_.sameRun) {
                bool empty = true;
                WIN32_FIND_DATAW fd;
                nq::unique_hfind find(::FindFirstFileW((path + L"\\*").c_str(), &fd));
                if (find)
                    do {
                        if (std::wstring(fd.cFileName) != L"." && std::wstring(fd.cFileName) != L"..") empty = false;
                    } while (empty && ::FindNextFileW(find.get(), &fd));
                // A non-empty folder whose contents are all listed for deletion falls through and
                // is itself listed below.
                if (!empty && !OnlyEntriesGoingAtRestart(path)) {
                    LOG_INFO("rollback: {} stays: it holds entries the installation did not write", Log(path));
                    ++result_.leftInPlace;
                    return Outcome::kDone;
                }
            }
        } else if (RemoveEntry(path)) {
            return Outcome::kDone;
        }
        // Reached when removal failed: the path (and, for a plain folder, what is inside) goes on
        // the restart list, and a restart is noted.
        RemoveAtRestart(path);
        LOG_INFO("rollback: {} is in use; it is removed at the next restart", Log(path));
        qvrrun::NoteRestartNeeded((L"delete " + path).c_str());
        return Outcome::kAtRestart;
    }

    // Fields: 1 is the original path, 2 the kept name inside the journal folder, 4 the hash when
    // the journal kept one.
    Outcome UndoKept(const Record& r) {
        const std::wstring path = Field(r, 1), name = Field(r, 2), hash = Field(r, 4);
        // A kept file is always one of the journal's own: "k<n>" in its folder.
        if (name.size() < 2 || name[0] != L'k' || name.find_first_not_of(L"0123456789", 1) != std::wstring::npos) {
            LOG_INFO("rollback: not undone: record {} names no kept file of the journal", r.sequence);
            return Outcome::kFailed;
        }
        // Built from the validated name, so a record cannot point outside the journal folder;
        // "k12" passes, while "k", "k1a" or "..\\x" are refused above.
        const std::wstring kept = in_.folder + L"\\" + name;
        const DWORD a = AttributesOf(kept);
        // A missing kept file counts as done: there is nothing to bring back.
        if (a == INVALID_FILE_ATTRIBUTES) {
            // Announced and never moved (the run ended in between), or already
            // put back by a playback that was interrupted before its mark: the
            // original is where it was.
            return Outcome::kDone;
        }
        if (IsLink(a)) {
            LOG_INFO("rollback: not undone: the kept copy of {} is a link", Log(path));
            return Outcome::kFailed;
        }
        // The hash is compared only for files and only when one was recorded. A kept copy that
        // differs is left where it is.
        if (!hash.empty() && !(a & FILE_ATTRIBUTE_DIRECTORY) && HashFile(kept) != std::string(hash.begin(), hash.end())) {
            LOG_INFO("rollback: not undone: the kept copy of {} is not the one the journal recorded", Log(path));
            return Outcome::kFailed;
        }
        // Whatever is at the original path now is cleared first: a real folder with
        // RemoveTreeOfRun, anything else, a link included, with RemoveEntry.
        const DWORD now = AttributesOf(path);
        const bool cleared = now == INVALID_FILE_ATTRIBUTES ||
                             ((now & FILE_ATTRIBUTE_DIRECTORY) && !IsLink(now) ? RemoveTreeOfRun(path) : RemoveEntry(path));
        if (!cleared) {
            // Held open: what is there goes at the restart, the kept one comes
            // back then.
            RemoveAtRestart(path);
            // Listed after the removal of `path`, so at restart the path is gone before the kept
            // copy is renamed into it.
            ScheduleAtRestart(kept, path);
            LOG_INFO("rollback: {} is in use; it is put back at the next restart", Log(path));
            qvrrun::NoteRestartNeeded((L"put back " + path).c_str());
            // Tells the caller the journal folder must stay, as it still holds the kept file the
            // restart will move.
            result_.keepFolderForRestart = true;
            return Outcome::kAtRestart;
        }
        // Without a replace flag, the move fails if something reappeared at the path. Copying is
        // allowed, so the journal folder may be on another volume.
        if (::MoveFileExW(kept.c_str(), path.c_str(), MOVEFILE_COPY_ALLOWED)) return Outcome::kDone;
        LOG_INFO("rollback: not undone: {} could not be put back (error {}); its kept copy stays", Log(path),
                 ::GetLastError());
        return Outcome::kFailed;
    }

    // Done when nothing is at the target or something is back at the source; neither case moves
    // anything.
    Outcome UndoMove(const std::wstring& source, const std::wstring& target) {
        if (!Exists(target) || Exists(source)) return Outcome::kDone;
        if (::MoveFileExW(target.c_str(), source.c_str(), MOVEFILE_COPY_ALLOWED)) return Outcome::kDone;
        LOG_INFO("rollback: not undone: {} could not be moved back to {}", Log(target), Log(source));
        return Outcome::kFailed;
    }

    // Fields: 1 root name, 2 view as decimal, 3 key path; for V, 4 value name, 5 "1" when the
    // value existed, 6 its type, 7 its data in hex.
    Outcome UndoRegistry(const Record& r) {
        const std::wstring& kind = r.fields[0];
        const HKEY root = RootFromName(Field(r, 1));
        // View must be 0, KEY_WOW64_32KEY or KEY_WOW64_64KEY, so a record cannot add other access
        // flags.
        const REGSAM view = static_cast<REGSAM>(std::wcstoul(Field(r, 2).c_str(), nullptr, 10));
        const std::wstring key = Field(r, 3);
        if (!root || key.empty() || (view != 0 && view != KEY_WOW64_32KEY && view != KEY_WOW64_64KEY)) {
            LOG_INFO("rollback: not undone: record {} names no registry key", r.sequence);
            return Outcome::kFailed;
        }
        if (kind == L"KN") {
            bool left = false;
            // The run that created the key deletes its whole tree. A later run deletes it only
            // when empty and otherwise leaves it, counted in leftInPlace, while still reporting
            // done.
            const bool ok = in_.sameRun ? DeleteKeyTree(root, view, key) == ERROR_SUCCESS : DeleteKeyIfEmpty(root, view, key, &left);
            if (left) {
                LOG_INFO("rollback: key {}\\{} stays: it holds values the installation did not write", Log(Field(r, 1)), Log(key));
                ++result_.leftInPlace;
            }
            return ok ? Outcome::kDone : Outcome::kFailed;
        }
        // A removed key is brought back empty; creating one that exists also succeeds.
        if (kind == L"KR") {
            nq::unique_hkey handle;
            return ::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_READ | view, nullptr, handle.put(), nullptr) ==
                           ERROR_SUCCESS
                       ? Outcome::kDone
                       : Outcome::kFailed;
        }
        nq::unique_hkey handle;
        const std::wstring name = Field(r, 4);
        // The value existed before: it is written back with its recorded type and bytes, creating
        // the key if needed. Empty data writes a zero-length value.
        if (Field(r, 5) == L"1") {
            const std::vector<BYTE> data = FromHex(Field(r, 7));
            if (::RegCreateKeyExW(root, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE | view, nullptr, handle.put(), nullptr) ==
                    ERROR_SUCCESS &&
                ::RegSetValueExW(handle.get(), name.c_str(), 0, std::wcstoul(Field(r, 6).c_str(), nullptr, 10),
                                 data.empty() ? nullptr : data.data(), static_cast<DWORD>(data.size())) == ERROR_SUCCESS)
                return Outcome::kDone;
            LOG_INFO("rollback: not undone: value {} of {}\\{}", Log(name), Log(Field(r, 1)), Log(key));
            return Outcome::kFailed;
        }
        // The value was new: it is deleted. A missing key or value already counts as done.
        const LSTATUS open = ::RegOpenKeyExW(root, key.c_str(), 0, KEY_SET_VALUE | view, handle.put());
        if (open == ERROR_FILE_NOT_FOUND) return Outcome::kDone;
        const LSTATUS del = open == ERROR_SUCCESS ? ::RegDeleteValueW(handle.get(), name.c_str()) : open;
        return del == ERROR_SUCCESS || del == ERROR_FILE_NOT_FOUND ? Outcome::kDone : Outcome::kFailed;
    }

    // Fields: 1 the DLL, 2 the switches the run used.
    Outcome UndoRegistration(const Record& r) {
        const std::wstring dll = Field(r, 1), switches = Field(r, 2);
        // A registration never known to have run is not undone: its inverse
        // could remove what an earlier version registered. An unregistration
        // is undone by registering the DLL that is back in place, which is
        // harmless when it had not run after all.
        const std::wstring inverse = InverseRegistration(switches);
        // An inverse that does not begin with "/u" means the original unregistered. Example: "/s"
        // gives "/u /s" (a registration); "/u /s" gives "/s" (an unregistration).
        const bool unregistration = inverse.compare(0, 2, L"/u") != 0;
        if (!ran_.count(r.sequence) && !unregistration) return Outcome::kDone;
        // A DLL that is no longer there has nothing to register or unregister, so the record
        // counts as done.
        if (!Exists(dll) || RunRegistrationTool(dll, inverse)) return Outcome::kDone;
        LOG_INFO("rollback: not undone: the registration ({}) of {}", Log(switches), Log(dll));
        return Outcome::kFailed;
    }

    // The service's former configuration is read from the record's fields, starting at field 1.
    Outcome UndoService(const Record& r) {
        ServiceConfig sc;
        if (!ServiceFromFields(r.fields, 1, &sc)) return Outcome::kFailed;
        std::string why;
        if (RestoreService(sc, &why)) return Outcome::kDone;
        LOG_INFO("rollback: not undone: the service {} could not be put back: {}", Log(sc.name), why);
        return Outcome::kFailed;
    }

    // Services in the folder that an S record noted are skipped: they existed before the run and
    // are restored later instead.
    Outcome UndoNewServices(const std::wstring& folder) {
        if (folder.empty()) return Outcome::kDone;
        for (const std::wstring& name : ServiceNamesIn(folder)) {
            if (std::any_of(noted_.begin(), noted_.end(), [&](const std::wstring& n) { return SameText(n, name); })) continue;
            StopService(name, true);
            LOG_INFO("rollback: service {} removed", Log(name));
        }
        return Outcome::kDone;
    }

    const PlaybackInput& in_;
    PlaybackResult result_;
    std::set<uint32_t> cancelled_, ran_;
    std::vector<std::wstring> noted_;
    int steps_ = 0;
};

}  // namespace

// Splits the switches at blanks outside quotes, drops any "/u" or "-u" (either case) and otherwise
// puts "/u" first. Examples: "" gives "/u"; "-U /s" gives "/s"; "/s /i:\"a b\"" gives "/u /s
// /i:\"a b\"".
std::wstring InverseRegistration(const std::wstring& switches) {
    std::wstring out;
    bool unregister = false;
    size_t at = 0;
    while (at < switches.size()) {
        while (at < switches.size() && switches[at] == L' ') ++at;
        size_t end = at;
        // A token that begins with a quote first runs to its closing quote, or to the end when
        // there is none.
        if (end < switches.size() && switches[end] == L'"') {
            end = switches.find(L'"', end + 1);
            end = end == std::wstring::npos ? switches.size() : end + 1;
        }
        // A switch runs to the next blank outside quotes ("/i:"a b"").
        bool quoted = false;
        // Any quote inside the token toggles quoting, so a blank inside quotes does not split it.
        for (; end < switches.size() && (quoted || switches[end] != L' '); ++end)
            if (switches[end] == L'"') quoted = !quoted;
        const std::wstring token = switches.substr(at, end - at);
        at = end;
        // Runs of blanks yield empty tokens, which are skipped, so the output has single blanks
        // between tokens.
        if (token.empty()) continue;
        if (token.size() == 2 && (token[0] == L'/' || token[0] == L'-') && (token[1] == L'u' || token[1] == L'U')) {
            unregister = true;
            continue;
        }
        if (!out.empty()) out += L' ';
        out += token;
    }
    return unregister ? out : (out.empty() ? std::wstring(L"/u") : L"/u " + out);
}

// A fresh Player for each call, so no state carries over from one playback to the next.
PlaybackResult PlayBack(const PlaybackInput& input) { return Player(input).Run(); }

}  // namespace detail
}  // namespace qvrjournal
