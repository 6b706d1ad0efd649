#include "journal_run.h"

#include <windows.h>
#include <sddl.h>

#include <atomic>

#include "../../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../../nqpublic/nqbase/nqhandle.h"
#include "../../../nqpublic/nqbase/nqsecurity.h"
#include "../qvrrunresult.h"
#include "../qvrscriptargs.h"
#include "journal_fs.h"

namespace qvrjournal {
namespace detail {

const wchar_t kPointerKey[] = L"Software\\QVR Installer\\Rollback";
const wchar_t kJournalFile[] = L"journal.txt";

namespace {
const wchar_t kPointerParent[] = L"Software\\QVR Installer";
std::atomic<bool> g_incomplete{false};
std::atomic<int> g_stopPlaybackAfter{-1};
std::string Log(const std::wstring& text) { return WideToAnsi(text); }
}  // namespace

bool Incomplete() { return g_incomplete; }
void SetStopPlaybackAfter(int steps) { g_stopPlaybackAfter = steps; }

bool SetPointer(HKEY root, const std::wstring& product, const std::wstring& folder) {
    nq::unique_hkey key;
    if (::RegCreateKeyExW(root, kPointerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr) != ERROR_SUCCESS)
        return false;
    const DWORD bytes = static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t));
    if (::RegSetValueExW(key.get(), product.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()), bytes) !=
        ERROR_SUCCESS)
        return false;
    return ::RegFlushKey(key.get()) == ERROR_SUCCESS;
}

bool RemovePointer(HKEY root, const std::wstring& product) {
    if (!root) return true;
    nq::unique_hkey key;
    const LSTATUS open = ::RegOpenKeyExW(root, kPointerKey, 0, KEY_READ | KEY_SET_VALUE, key.put());
    if (open == ERROR_FILE_NOT_FOUND) return true;
    if (open != ERROR_SUCCESS) return false;
    const LSTATUS del = ::RegDeleteValueW(key.get(), product.c_str());
    ::RegFlushKey(key.get());
    DWORD values = 0, subkeys = 0;
    ::RegQueryInfoKeyW(key.get(), nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr,
                       nullptr, nullptr);
    key.reset();
    if (values == 0 && subkeys == 0) {
        ::RegDeleteKeyW(root, kPointerKey);
        ::RegDeleteKeyW(root, kPointerParent);  // fails when something else is in it
    }
    return del == ERROR_SUCCESS || del == ERROR_FILE_NOT_FOUND;
}

// Removes the journal's folder: now, or (a restore waits for the restart and
// needs a kept file) at the restart, after the renames listed before it.
void RemoveJournalFolder(const std::wstring& folder, bool atRestart) {
    if (atRestart) {
        RemoveEntry(folder + L"\\" + kJournalFile);
        RemoveAtRestart(folder);
    } else if (!RemoveTreeOfRun(folder)) {
        // A kept program still running: it and the folder go at the restart.
        RemoveAtRestart(folder);
        qvrrun::NoteRestartNeeded((L"delete " + folder).c_str());
    }
}

std::wstring UserSid() { return nq::CurrentUserSid(); }

// Creates the journal's folder: new, never one that exists.
bool CreateJournalFolder(const std::wstring& path, const std::wstring& sddl) {
    // The list as given; then without the owner (a token that may not set
    // it); then, on a file system that keeps no lists and refuses one (some
    // refuse to store it), none: the folder's list is read back and such a
    // journal checks its kept files by their hash instead.
    std::vector<std::wstring> tries{sddl};
    if (sddl.compare(0, 4, L"O:BA") == 0) tries.push_back(sddl.substr(4));
    tries.push_back(std::wstring());
    for (const std::wstring& attempt : tries) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!attempt.empty() &&
            !::ConvertStringSecurityDescriptorToSecurityDescriptorW(attempt.c_str(), SDDL_REVISION_1, &sd, nullptr))
            return false;
        const nq::unique_hlocal hold(sd);
        SECURITY_ATTRIBUTES sa = {sizeof sa, sd, FALSE};
        if (::CreateDirectoryW(path.c_str(), sd ? &sa : nullptr)) return true;
        const DWORD error = ::GetLastError();
        if (error == ERROR_ALREADY_EXISTS || error == ERROR_PATH_NOT_FOUND || error == ERROR_DISK_FULL) return false;
        LOG_INFO("the journal's folder {} could not be made with the list {} (error {})", Log(path),
                 Log(attempt.empty() ? std::wstring(L"(none)") : attempt), error);
        ::SetLastError(error);
    }
    return false;
}

// Plays records back and ends the journal: removed when everything was put
// back; kept, with its pointer, when something was not.
PlaybackResult PlayAndEnd(const std::wstring& folder, const std::wstring& installFolder, HKEY pointerRoot,
                          const std::wstring& product, std::vector<Record> records, std::set<uint32_t> done,
                          bool sameRun, bool hashKept, LogWriter* writer, bool keepAnyway,
                          const std::function<void()>& release) {
    PlaybackInput in;
    in.records = std::move(records);
    in.done = std::move(done);
    in.folder = folder;
    in.installFolder = installFolder;
    in.sameRun = sameRun;
    in.hashKept = hashKept;
    in.stopAfter = g_stopPlaybackAfter;
    in.markDone = [writer](uint32_t sequence) {
        return !writer || writer->Append(Fields{L"D", std::to_wstring(sequence)});
    };
    const PlaybackResult p = PlayBack(in);
    if (p.stopped) return p;  // as if killed: everything stays
    // The journal file is let go before its folder can go.
    if (release) release();
    if (p.failed == 0 && !keepAnyway) {
        RemovePointer(pointerRoot, product);
        RemoveJournalFolder(folder, p.keepFolderForRestart);
    } else {
        g_incomplete = true;
        LOG_INFO("rollback incomplete: the journal {} and what it kept stay; the next start of the installer tries again",
                 Log(folder));
    }
    return p;
}

}  // namespace detail
}  // namespace qvrjournal
