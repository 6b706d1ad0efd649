// Extraction of the 7z payload: the writer. Every entry of the opened archive
// is written in archive order under the output directory (folders made or
// found to be plain folders, files whole or not at all, with their times and
// attributes); the bytes come from a block source (qvr7z_blocks.cpp).
#include "archive/qvr7z.h"

#include <7zFile.h>

#include <algorithm>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "archive/qvr7z_state.h"
#include "nqpublic/nqbase/nqhandle.h"
#include "nqpublic/nqbase/nqnofollow.h"

using namespace qvr7z;

namespace {

bool AllEntryNamesSafe(const CSzArEx& db) {
    // The name property is optional in the format; without it there is no
    // name table at all and nothing to write the entries under.
    if (db.NumFiles != 0 && !db.FileNameOffsets) return false;
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        size_t units = 0;
        const UInt16* name = EntryName(db, i, units);
        const size_t length = units ? units - 1 : 0;
        if (!Is7zEntryNameSafe(reinterpret_cast<const wchar_t*>(name), length)) return false;
    }
    return true;
}

// The stored attribute word as Windows accepts it. Archives made on Unix-like
// systems carry the POSIX mode in the high 16 bits (flag 0x8000); Windows
// refuses such a word, so only the Windows part is applied then.
DWORD WindowsAttributes(UInt32 stored) {
    if ((stored & 0xF0000000u) != 0) return stored & 0x3FFFu;
    return stored;
}

// The bytes and stored properties of one file entry.
struct EntryFile {
    BlockSource* source;  // the entry's bytes, null for an empty file
    const UInt32* crc;          // the checksum to check as the bytes pass, or null
    const CNtfsFileTime* mtime;  // null when the archive stores none
    bool hasAttributes;
    UInt32 attributes;
};

struct WriteOutcome {
    enum Step { kWritten, kSkipped, kStop } step;
    int result;  // the call's result as stored after this entry
};

// Writes one file entry named `name` in the folder `folder` (a handle of
// the no-follow layer; `path` is its full path for the callbacks), whole or
// not at all: creates the file relative to the folder (asking
// `onCreateFileFailed` when it cannot), writes its bytes, sets its
// last-write time and attribute word, and closes it. A file that cannot be
// written whole (a full disk, a failing device) is removed again through its
// own handle: no truncated file is left under its real name. A link where
// the file should be is never written through (kExtractLinkRefused). Works on
// its own arguments only, so entries may be written from any thread.
WriteOutcome WriteExtractedFile(HANDLE folder, const std::wstring& name, const wchar_t* path, const EntryFile& entry,
                                const OnCreateFileFailed& onCreateFileFailed) {
    namespace nf = nq::nofollow;
    constexpr ACCESS_MASK kAccess = GENERIC_WRITE | DELETE | FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES;
    // A file that is not there yet is created as new rather than overwritten:
    // overwriting truncates, and a file system that guards a file rewritten
    // after a truncation (ext4 under Wine, for one) pushes it all to the disk
    // when it is closed, holding the writer up for the time the disk takes.
    // An existing file loses its read-only attribute first, then is emptied
    // once it is known to be no link.
    auto create = [&](DWORD* error) {
        nq::unique_handle h =
            nf::OpenAt(folder, name, kAccess, FILE_SHARE_READ, nf::kCreate, nf::kNonDirectoryFile, error);
        if (h || (*error != ERROR_FILE_EXISTS && *error != ERROR_ALREADY_EXISTS)) return h;
        if (nq::unique_handle old = nf::OpenAt(folder, name, FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nf::kOpen,
                                               nf::kNonDirectoryFile, error)) {
            FILE_BASIC_INFO basic = {};
            if (::GetFileInformationByHandleEx(old.get(), FileBasicInfo, &basic, sizeof basic) &&
                (basic.FileAttributes & FILE_ATTRIBUTE_READONLY)) {
                FILE_BASIC_INFO change = {};  // zero times: unchanged
                change.FileAttributes = basic.FileAttributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
                if (!change.FileAttributes) change.FileAttributes = FILE_ATTRIBUTE_NORMAL;
                ::SetFileInformationByHandle(old.get(), FileBasicInfo, &change, sizeof change);
            }
        } else if (*error == ERROR_CANT_ACCESS_FILE) {
            return nq::unique_handle();
        }
        return nf::OpenAt(folder, name, kAccess, FILE_SHARE_READ, nf::kOverwriteIf, nf::kNonDirectoryFile, error);
    };
    DWORD error = ERROR_SUCCESS;
    nq::unique_handle file = create(&error);
    if (!file && error == ERROR_CANT_ACCESS_FILE) {
        ::OutputDebugStringW(L"vq extraction refuses to write through a link\r\n");
        return {WriteOutcome::kStop, kExtractLinkRefused};
    }
    if (!file) {
        const int answer = onCreateFileFailed ? onCreateFileFailed(path, error) : 2;
        if (answer == 1) return {WriteOutcome::kSkipped, static_cast<int>(error)};  // the result stays the error code
        if (answer != 0) return {WriteOutcome::kStop, kExtractFileError};
        file = create(&error);
        if (!file && error == ERROR_CANT_ACCESS_FILE) return {WriteOutcome::kStop, kExtractLinkRefused};
        if (!file) return {WriteOutcome::kStop, kExtractFileError};
    }

    // From here on the file exists under its name: any failure removes it.
    auto removeAndStop = [&](int code) {
        const DWORD failure = ::GetLastError();
        nf::DeleteAt(file.get());
        file.reset();
        ::SetLastError(failure);
        return WriteOutcome{WriteOutcome::kStop, code};
    };
    CSzFile out;
    out.handle = file.get();
    UInt32 crc = 0xFFFFFFFFu;
    while (entry.source) {
        const Byte* data = nullptr;
        size_t length = 0;
        const SRes res = entry.source->Piece(&data, &length);
        if (res != SZ_OK) return removeAndStop(res);
        if (length == 0) break;
        if (entry.crc) crc = CrcUpdate(crc, data, length);
        size_t written = length;
        const WRes wres = File_Write(&out, data, &written);
        if (wres != 0 || written != length) return removeAndStop(kExtractFileError);
    }
    // A file whose bytes do not match their checksum is not left behind.
    if (entry.crc && (crc ^ 0xFFFFFFFFu) != *entry.crc) return removeAndStop(SZ_ERROR_CRC);

    if (entry.mtime) {
        FILETIME mtime;
        mtime.dwLowDateTime = entry.mtime->Low;
        mtime.dwHighDateTime = entry.mtime->High;
        ::SetFileTime(file.get(), nullptr, nullptr, &mtime);
    }
    if (entry.hasAttributes) {
        FILE_BASIC_INFO basic = {};  // zero times: unchanged
        basic.FileAttributes = WindowsAttributes(entry.attributes) & ~static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY);
        if (!basic.FileAttributes) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
        ::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic);
    }
    // Data the system held back may fail to reach the disk only now.
    if (!::CloseHandle(file.release()) && ::GetLastError() != 0) {
        if (nq::unique_handle again = nf::OpenAt(folder, name, DELETE | FILE_WRITE_ATTRIBUTES | FILE_READ_ATTRIBUTES,
                                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nf::kOpen,
                                                 nf::kNonDirectoryFile, &error))
            nf::DeleteAt(again.get());
        return {WriteOutcome::kStop, kExtractFileError};
    }
    return {WriteOutcome::kWritten, SZ_OK};
}

// The folders of the current entry below the output directory, each held
// open by handle from the output directory down (made when missing; a link
// or a file on the way refused). Files are created relative to the last
// handle: a folder replaced by a link after it was opened is never written
// through, whenever that happens.
class FolderCursor {
public:
    explicit FolderCursor(const wchar_t* outDir) {
        DWORD error = ERROR_SUCCESS;
        root_ = nq::nofollow::OpenFolder(outDir, 0, &error);
        rootError_ = error;
    }
    // The handle of the folder `parts[0..count)` below the output directory;
    // null with `error` set (ERROR_CANT_ACCESS_FILE for a link).
    HANDLE Enter(const std::vector<std::wstring>& parts, size_t count, DWORD* error) {
        if (!root_) {
            *error = rootError_;
            return nullptr;
        }
        // Entries come folder by folder: the handles of the last entry's
        // folders cover most of the next one's.
        size_t same = 0;
        while (same < count && same < names_.size() &&
               ::CompareStringOrdinal(names_[same].c_str(), -1, parts[same].c_str(), -1, TRUE) == CSTR_EQUAL)
            ++same;
        names_.resize(same);
        handles_.resize(same);
        for (size_t i = same; i < count; ++i) {
            HANDLE parent = i == 0 ? root_.get() : handles_[i - 1].get();
            nq::unique_handle next = nq::nofollow::OpenOrCreateFolderAt(parent, parts[i], nullptr, error);
            if (!next) return nullptr;
            names_.push_back(parts[i]);
            handles_.push_back(std::move(next));
        }
        *error = ERROR_SUCCESS;
        return count == 0 ? root_.get() : handles_[count - 1].get();
    }

private:
    nq::unique_handle root_;
    DWORD rootError_ = ERROR_SUCCESS;
    std::vector<std::wstring> names_;
    std::vector<nq::unique_handle> handles_;
};

// The components of an entry's name ('/' or '\' separates; ".", empty
// components and trailing dots and spaces as the system's path functions
// read them).
std::vector<std::wstring> SplitEntry(const wchar_t* entry) {
    std::vector<std::wstring> parts;
    std::wstring part;
    for (const wchar_t* c = entry;; ++c) {
        if (*c == L'/' || *c == L'\\' || *c == L'\0') {
            // As the system's path functions read names: trailing dots and
            // spaces dropped ("a." is "a", "a/./b" is "a/b").
            while (!part.empty() && (part.back() == L'.' || part.back() == L' ')) part.pop_back();
            if (!part.empty()) parts.push_back(part);
            part.clear();
            if (!*c) break;
        } else {
            part += *c;
        }
    }
    return parts;
}

// Writes every entry of the opened archive under `outDir`, in archive order,
// taking the bytes of file entries from `blocks`.
int WriteEntries(const CSzArEx& db, BlockSource& blocks, const wchar_t* outDir,
                 const OnFileExtracted& onFileExtracted, const OnCreateFileFailed& onCreateFileFailed,
                 const ExtractOptions& options) {
    // Output directory + '\' + entry name; grown only for a longer name.
    const size_t dirLen = std::wcslen(outDir);
    HeapBlock pathBlock;
    wchar_t* path = nullptr;
    size_t longestName = 0;

    if (options.beforeCreateAll) {
        std::vector<std::pair<std::wstring, bool>> entries(db.NumFiles);
        for (UInt32 i = 0; i < db.NumFiles; ++i) {
            size_t units = 0;
            const UInt16* name = EntryName(db, i, units);
            std::wstring& full = entries[i].first;
            full.reserve(dirLen + units + 1);
            full.assign(outDir, dirLen) += L'\\';
            for (size_t k = 0; k < units && name[k]; ++k) full += name[k] == L'/' ? L'\\' : static_cast<wchar_t>(name[k]);
            entries[i].second = SzArEx_IsDir(&db, i) != 0;
        }
        if (!options.beforeCreateAll(entries)) return kExtractFileError;
    }

    int result = SZ_OK;
    FolderCursor folders(outDir);
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        size_t units = 0;
        const UInt16* name = EntryName(db, i, units);
        if (units > longestName) {
            HeapFreeFn(nullptr, pathBlock.p);
            pathBlock.p = HeapAllocFn(nullptr, (dirLen + units + 1) * sizeof(wchar_t));
            path = static_cast<wchar_t*>(pathBlock.p);
            if (!path) {
                result = SZ_ERROR_MEM;
                break;
            }
            longestName = units;
        }
        std::memcpy(path, outDir, dirLen * sizeof(wchar_t));
        path[dirLen] = L'\\';
        wchar_t* entry = path + dirLen + 1;
        for (size_t k = 0; k < units; ++k) entry[k] = static_cast<wchar_t>(name[k]);
        if (units == 0) entry[0] = L'\0';

        const bool isDir = SzArEx_IsDir(&db, i);
        BlockSource* source = nullptr;
        bool checked = true;
        // Entries without data (directories, empty files) have no folder and
        // are not passed to the decoder, which would drop its cached folder.
        if (!isDir && db.FileToFolder[i] != 0xFFFFFFFF) {
            const SRes res = blocks.Begin(i, &checked);
            if (res != SZ_OK) {
                result = res;
                break;
            }
            source = &blocks;
        }

        if (options.beforeCreate) {
            std::wstring full(path);
            std::replace(full.begin() + static_cast<std::ptrdiff_t>(dirLen), full.end(), L'/', L'\\');
            if (!options.beforeCreate(full.c_str(), isDir)) {
                result = kExtractFileError;
                break;
            }
        }

        // The entry's folders from its own path ('/' separates; the path ends
        // up with backslashes throughout), each made or found to be a plain
        // folder and held by handle; the file is made relative to the last.
        for (wchar_t* c = entry; *c; ++c)
            if (*c == L'/') *c = L'\\';
        const std::vector<std::wstring> parts = SplitEntry(entry);
        DWORD error = ERROR_SUCCESS;
        const size_t folderCount = isDir ? parts.size() : (parts.empty() ? 0 : parts.size() - 1);
        HANDLE folder = folders.Enter(parts, folderCount, &error);
        if (!folder && error == ERROR_CANT_ACCESS_FILE) {
            ::OutputDebugStringW(L"vq extraction refuses to write through a link\r\n");
            result = kExtractLinkRefused;
            break;
        }
        if (isDir) continue;  // a folder that could not be made: its files report the failure
        if (!folder && !parts.empty()) {
            // The folder could not be made: asked as for the file itself.
            const int answer = onCreateFileFailed ? onCreateFileFailed(path, error) : 2;
            if (answer == 1) {
                result = static_cast<int>(error);
                continue;
            }
            if (answer == 0) folder = folders.Enter(parts, folderCount, &error);
            if (!folder) {
                result = error == ERROR_CANT_ACCESS_FILE ? kExtractLinkRefused : kExtractFileError;
                break;
            }
        }
        if (parts.empty()) {
            // A file without a name of its own: it cannot be created.
            const int answer = onCreateFileFailed ? onCreateFileFailed(path, ERROR_INVALID_NAME) : 2;
            if (answer == 1) {
                result = ERROR_INVALID_NAME;
                continue;
            }
            result = kExtractFileError;
            break;
        }

        const UInt32* crc = !checked && SzBitWithVals_Check(&db.CRCs, i) ? &db.CRCs.Vals[i] : nullptr;
        const EntryFile entryFile{source, crc, SzBitWithVals_Check(&db.MTime, i) ? &db.MTime.Vals[i] : nullptr,
                                  SzBitWithVals_Check(&db.Attribs, i), db.Attribs.Vals ? db.Attribs.Vals[i] : 0};
        const WriteOutcome outcome = WriteExtractedFile(folder, parts.back(), path, entryFile, onCreateFileFailed);
        result = outcome.result;
        if (outcome.step == WriteOutcome::kSkipped) continue;
        if (outcome.step == WriteOutcome::kStop) break;

        if (onFileExtracted) onFileExtracted(path);
    }
    return result;
}

}  // namespace

unsigned ExtractionProcessorCount() {
    DWORD count = 0;
    using ActiveProcessorCount = DWORD(WINAPI*)(WORD);
    if (auto fn = reinterpret_cast<ActiveProcessorCount>(reinterpret_cast<void (*)()>(
            ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "GetActiveProcessorCount"))))
        count = fn(0xFFFF);  // ALL_PROCESSOR_GROUPS
    if (count == 0) {
        SYSTEM_INFO info;
        ::GetSystemInfo(&info);
        count = info.dwNumberOfProcessors;
    }
    // A process held to fewer processors runs its threads on those only.
    DWORD_PTR processMask = 0, systemMask = 0;
    if (::GetProcessAffinityMask(::GetCurrentProcess(), &processMask, &systemMask) && processMask != 0) {
        DWORD allowed = 0;
        for (; processMask; processMask &= processMask - 1) ++allowed;
        count = std::min(count, allowed);
    }
    return count ? count : 1;
}

int Extract7zToDirectory(ISeekInStreamPtr stream, const wchar_t* outDir, const OnFileExtracted& onFileExtracted,
                         const OnCreateFileFailed& onCreateFileFailed) {
    return Extract7zToDirectory(stream, outDir, onFileExtracted, onCreateFileFailed, ExtractOptions{});
}

int Extract7zToDirectory(ISeekInStreamPtr stream, const wchar_t* outDir, const OnFileExtracted& onFileExtracted,
                         const OnCreateFileFailed& onCreateFileFailed, const ExtractOptions& options) {
    OpenedArchive archive;
    const SRes res = archive.Open(stream);
    if (res != SZ_OK) return res;
    const CSzArEx& db = archive.db;

    // Names that would leave the output directory refuse the whole archive
    // before anything is written.
    if (!AllEntryNamesSafe(db)) return SZ_ERROR_ARCHIVE;

    const std::unique_ptr<BlockSource> blocks = MakeBlockSource(archive, stream, options);
    if (!blocks) return SZ_ERROR_MEM;
    return WriteEntries(db, *blocks, outDir, onFileExtracted, onCreateFileFailed, options);
}

int List7zEntries(ISeekInStreamPtr stream, const OnArchiveEntry& onEntry) {
    OpenedArchive archive;
    const SRes res = archive.Open(stream);
    if (res != SZ_OK) return res;
    const CSzArEx& db = archive.db;
    if (db.NumFiles != 0 && !db.FileNameOffsets) return SZ_ERROR_ARCHIVE;
    for (UInt32 i = 0; onEntry && i < db.NumFiles; ++i) {
        size_t units = 0;
        const UInt16* name = EntryName(db, i, units);
        onEntry(reinterpret_cast<const wchar_t*>(name), units ? units - 1 : 0, SzArEx_IsDir(&db, i) != 0);
    }
    return SZ_OK;
}
