// Playing back, at the start of an installer, the journal of an earlier run
// of the product that was killed or lost its power: only after the pointer,
// the folder, the journal file and every record have passed the checks of
// journal_trust.h and journal_log.h.
#include <windows.h>
#include <aclapi.h>

#include <set>
#include <string>
#include <vector>

#include "../../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../../nqpublic/nqbase/nqhandle.h"
#include "../qvrjournal.h"
#include "../qvrscriptargs.h"
#include "journal_fs.h"
#include "journal_log.h"
#include "journal_run.h"
#include "journal_trust.h"

namespace qvrjournal {
using namespace detail;

namespace {
// Turns wide text into the narrow form the log macros take; used only for the log lines below.
std::string Log(const std::wstring& text) { return WideToAnsi(text); }
}  // namespace

// Handles each pointer root on its own, and any failed check moves on to the next root. For a root
// it reads the product's pointer (an empty product is looked up as "default"), checks the folder,
// the journal file and its header, and then either discards a committed journal or plays back its
// records. It returns true when at least one journal was played back.
bool RecoverInterrupted(const std::wstring& product) {
    const std::wstring productName = product.empty() ? L"default" : product;
    const bool elevated = RunElevated();
    bool recovered = false;
    for (HKEY root : PointerRoots(elevated)) {
        const char* rootName = root == HKEY_LOCAL_MACHINE ? "HKLM" : "HKCU";
        std::wstring folder;
        {
            nq::unique_hkey key;
            if (::RegOpenKeyExW(root, kPointerKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) continue;
            DWORD type = 0, size = 0;
            if (::RegQueryValueExW(key.get(), productName.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
                continue;
            // The first query gives only the size in bytes. One extra wchar_t past it stays zero,
            // so data.data() is terminated even when the stored value lacks its terminator: 10
            // bytes give 6 wchar_t.
            std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
            // A value that is not REG_SZ, is over 64 KiB, or fails the second read is taken as
            // naming no folder, and its pointer is removed.
            if (type != REG_SZ || size > 65536 ||
                ::RegQueryValueExW(key.get(), productName.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()),
                                   &size) != ERROR_SUCCESS) {
                LOG_INFO("journal pointer of {} in {} ignored: not a folder's name", Log(productName), rootName);
                RemovePointer(root, productName);
                continue;
            }
            folder = data.data();
        }
        // An HKLM pointer is left in place, not removed, when this run is not elevated, so an
        // elevated start can still find it.
        if (root == HKEY_LOCAL_MACHINE && !elevated) {
            LOG_INFO("journal {} belongs to an elevated installation: left for an elevated start", Log(folder));
            continue;
        }
        // The pointer names a journal's own folder, or nothing is done.
        if (folder.empty() || FullPath(folder) != folder || !IsJournalFolderName(LeafOf(folder))) {
            LOG_INFO("journal pointer {} in {} ignored: it names no journal folder", Log(folder), rootName);
            RemovePointer(root, productName);
            continue;
        }
        // The folder is opened without following links and with full sharing; the handle is used
        // for its attributes and, later, its owner and list. Failing to open it is taken as there
        // being no such folder.
        const nq::unique_hfile dir = OpenNoFollow(folder, READ_CONTROL | FILE_LIST_DIRECTORY,
                                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
        BY_HANDLE_FILE_INFORMATION info = {};
        if (!dir) {
            LOG_INFO("journal pointer {} in {} ignored: there is no such folder", Log(folder), rootName);
            RemovePointer(root, productName);
            continue;
        }
        // Both the handle's attributes and the path's own attributes must show a directory that is
        // not a link.
        if (!::GetFileInformationByHandle(dir.get(), &info) || !(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
            IsLink(info.dwFileAttributes) || IsLink(AttributesOf(folder))) {
            LOG_INFO("journal pointer {} in {} ignored: it is a file or a link, not a journal folder", Log(folder), rootName);
            RemovePointer(root, productName);
            continue;
        }
        std::string bytes;
        // The file is opened read-write with only read sharing, so a sharing violation means
        // another process has it open for writing. In that case, as on any other open error, the
        // pointer is kept.
        nq::unique_hfile file = OpenNoFollow(folder + L"\\" + kJournalFile, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                                             OPEN_EXISTING);
        if (!file) {
            if (::GetLastError() == ERROR_SHARING_VIOLATION) {
                LOG_INFO("journal {} belongs to an installation still in progress", Log(folder));
            } else {
                LOG_INFO("journal {} ignored: it holds no journal (error {})", Log(folder), ::GetLastError());
            }
            continue;
        }
        BY_HANDLE_FILE_INFORMATION fileInfo = {};
        // A high size part, or a size over 256 MiB, is refused before reading, so the string built
        // below stays bounded.
        if (!::GetFileInformationByHandle(file.get(), &fileInfo) || IsLink(fileInfo.dwFileAttributes) ||
            IsLink(AttributesOf(folder + L"\\" + kJournalFile)) ||
            (fileInfo.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) || fileInfo.nFileSizeHigh != 0 ||
            fileInfo.nFileSizeLow > (256u << 20)) {
            LOG_INFO("journal {} ignored: its journal file is a link, a folder or too large", Log(folder));
            continue;
        }
        {
            // Reads in 64 KiB chunks until ReadFile fails or returns zero bytes; a failed read
            // leaves what was read so far for ReadLog to judge.
            std::vector<char> buffer(1 << 16);
            DWORD got = 0;
            while (::ReadFile(file.get(), buffer.data(), static_cast<DWORD>(buffer.size()), &got, nullptr) && got > 0)
                bytes.append(buffer.data(), got);
        }
        JournalKey key;
        std::string why;
        if (!LoadKey(elevated, false, &key, &why)) {
            LOG_INFO("journal {} ignored: {}", Log(folder), why);
            continue;
        }
        ReadResult log = ReadLog(bytes, key);
        if (!log.headerValid) {
            LOG_INFO("journal {} ignored: it was not written by an installation of this machine ({})", Log(folder), log.why);
            continue;
        }
        // The header must match the pointer itself: the same folder text, the same product, and
        // elevated exactly when the pointer was found in HKLM.
        if (!SameText(log.header.folder, folder) || log.header.product != productName ||
            log.header.elevated != (root == HKEY_LOCAL_MACHINE)) {
            LOG_INFO("journal {} ignored: it was written for another folder, product or account", Log(folder));
            continue;
        }
        // The folder's owner and list are checked only for journals that do not check their kept
        // files by hash.
        if (!log.header.hashKept) {
            PSECURITY_DESCRIPTOR sd = nullptr;
            if (::GetSecurityInfo(dir.get(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  nullptr, nullptr, nullptr, nullptr, &sd) != ERROR_SUCCESS) {
                LOG_INFO("journal {} ignored: its folder's owner cannot be read", Log(folder));
                continue;
            }
            // Frees the descriptor from GetSecurityInfo on every way out of this block.
            const nq::unique_hlocal hold(sd);
            if (!TrustedDescriptor(sd, log.header.elevated, UserSid(), &why)) {
                LOG_INFO("journal {} ignored: its folder cannot be trusted: {}", Log(folder), why);
                continue;
            }
        }
        std::set<uint32_t> done;
        bool committed = false;
        for (const Record& r : log.records) {
            // A D record names, by sequence number, a record an earlier playback already undid;
            // wcstoul yields 0 for a field that is not a number. A C record anywhere means the
            // installation finished.
            if (r.fields[0] == L"D" && r.fields.size() > 1) done.insert(static_cast<uint32_t>(std::wcstoul(r.fields[1].c_str(), nullptr, 10)));
            if (r.fields[0] == L"C") committed = true;
        }
        // A committed journal is not played back. Its file handle is closed first so the folder
        // can go, then the pointer and the folder are removed.
        if (committed) {
            LOG_INFO("journal {} of a completed installation discarded", Log(folder));
            file.reset();
            RemovePointer(root, productName);
            RemoveJournalFolder(folder, false);
            continue;
        }
        // Progress marks go after the last whole record; a line cut short by
        // the crash is dropped first. A damaged journal is never written to.
        LogWriter writer;
        LogWriter* marks = nullptr;
        // Cutting the file at validBytes drops a line left partial by the crash. If seeking or
        // truncating fails, marks stays null, and playback goes on without writing D records,
        // which markDone then reports as written.
        if (!log.damaged) {
            LARGE_INTEGER at;
            at.QuadPart = static_cast<LONGLONG>(log.validBytes);
            if (::SetFilePointerEx(file.get(), at, nullptr, FILE_BEGIN) && ::SetEndOfFile(file.get())) {
                // New D records continue after the kept ones, from the sequence and last record
                // read back.
                writer.Resume(file.get(), key, log.nextSequence, log.last);
                marks = &writer;
            }
        } else {
            LOG_INFO("journal {}: {}; the records before it are rolled back, the journal stays", Log(folder), log.why);
        }
        LOG_INFO("an earlier installation was interrupted: rolling back its journal {} ({} records, {} done before)",
                 Log(folder), log.records.size(), done.size());
        // keepAnyway is log.damaged, so a damaged journal stays even when everything was undone.
        // The release lambda closes the journal handle so PlayAndEnd can remove the folder
        // afterwards.
        const PlaybackResult p = PlayAndEnd(folder, log.header.installFolder, root, productName, log.records, done, false,
                                            log.header.hashKept, marks, log.damaged, [&file] { file.reset(); });
        LOG_INFO("rollback of the interrupted installation done: {} undone, {} at the next restart, {} not undone",
                 p.undone, p.atRestart, p.failed + p.notUndoable);
        // Set after any playback, whatever its outcome, so the return value says a journal was
        // played back, not that it was fully undone.
        recovered = true;
    }
    return recovered;
}

}  // namespace qvrjournal
