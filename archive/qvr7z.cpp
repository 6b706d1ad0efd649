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

// Writes one file entry at `path`, whole or not at all: creates the file
// (asking `onCreateFileFailed` when it cannot), writes its bytes, sets its
// last-write time, closes it and applies its attribute word. A file that
// cannot be written whole (a full disk, a failing device) is removed again: no
// truncated file is left under its real name. Works on its own arguments only,
// so entries may be written from any thread.
WriteOutcome WriteExtractedFile(const wchar_t* path, const EntryFile& entry,
                                const OnCreateFileFailed& onCreateFileFailed);

WriteOutcome WriteExtractedFile(const wchar_t* path, const EntryFile& entry,
                                const OnCreateFileFailed& onCreateFileFailed) {
    const DWORD existing = ::GetFileAttributesW(path);
    if (existing != INVALID_FILE_ATTRIBUTES && (existing & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path, existing & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));

    // A file that is not there yet is created as new rather than overwritten:
    // overwriting truncates, and a file system that guards a file rewritten
    // after a truncation (ext4 under Wine, for one) pushes it all to the disk
    // when it is closed, holding the writer up for the time the disk takes.
    // A file that turns up in between is overwritten as before.
    auto create = [&](DWORD attributes) {
        HANDLE h = INVALID_HANDLE_VALUE;
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            h = ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
            if (h != INVALID_HANDLE_VALUE || ::GetLastError() != ERROR_FILE_EXISTS) return nq::unique_hfile(h);
        }
        return nq::unique_hfile(
            ::CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    };
    nq::unique_hfile file = create(existing);
    if (!file) {
        const int error = static_cast<int>(::GetLastError());
        const int answer = onCreateFileFailed ? onCreateFileFailed(path, static_cast<DWORD>(error)) : 2;
        if (answer == 1) return {WriteOutcome::kSkipped, error};  // the result stays the error code
        if (answer != 0) return {WriteOutcome::kStop, kExtractFileError};
        file = create(::GetFileAttributesW(path));
        if (!file) return {WriteOutcome::kStop, kExtractFileError};
    }

    // From here on the file exists under its name: any failure removes it.
    auto removeAndStop = [&](int code) {
        const DWORD error = ::GetLastError();
        file.reset();
        ::DeleteFileW(path);
        ::SetLastError(error);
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

    // Data the system held back may fail to reach the disk only now.
    if (!::CloseHandle(file.release()) && ::GetLastError() != 0) {
        ::DeleteFileW(path);
        return {WriteOutcome::kStop, kExtractFileError};
    }

    if (entry.hasAttributes) ::SetFileAttributesW(path, WindowsAttributes(entry.attributes));
    return {WriteOutcome::kWritten, SZ_OK};
}



// Folders below the output directory that the writer made or found to be
// plain folders: a junction or symbolic link found on the way (made by
// someone else; the writer makes none) would carry the writes out of the
// output directory, so it ends the extraction instead.
class FolderGuard {
public:
    // Makes the folder when it is missing. False when the path is a link.
    bool Ensure(const wchar_t* folder) {
        // Entries come folder by folder: the folders of the last entry cover
        // most of the next one's.
        for (const std::wstring& known : known_)
            if (known == folder) return true;
        DWORD attributes = ::GetFileAttributesW(folder);
        if (attributes == INVALID_FILE_ATTRIBUTES) {
            // Errors are left to the file's own creation, which reports them.
            ::CreateDirectoryW(folder, nullptr);
            attributes = ::GetFileAttributesW(folder);
        }
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            ::OutputDebugStringW(L"vq extraction refuses to write through a link\r\n");
            return false;
        }
        if (attributes != INVALID_FILE_ATTRIBUTES) {
            if (known_.size() >= kRemembered) known_.erase(known_.begin());
            known_.emplace_back(folder);
        }
        return true;
    }

private:
    static constexpr size_t kRemembered = 16;
    std::vector<std::wstring> known_;
};

// True when `path` exists as a link (a file symbolic link, a junction).
bool IsLink(const wchar_t* path) {
    const DWORD attributes = ::GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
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

    int result = SZ_OK;
    FolderGuard folders;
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

        // Parent directories from the entry's own path ('/' separates; the
        // path ends up with backslashes throughout), each made or found to be
        // a plain folder.
        bool linked = false;
        for (wchar_t* c = entry; *c && !linked; ++c) {
            if (*c == L'/' || *c == L'\\') {
                *c = L'\0';
                linked = !folders.Ensure(path);
                *c = L'\\';
            }
        }
        if (!linked && isDir) linked = !folders.Ensure(path);
        if (!linked && !isDir) linked = IsLink(path);
        if (linked) {
            result = kExtractLinkRefused;
            break;
        }
        if (isDir) continue;

        const UInt32* crc = !checked && SzBitWithVals_Check(&db.CRCs, i) ? &db.CRCs.Vals[i] : nullptr;
        const EntryFile entryFile{source, crc, SzBitWithVals_Check(&db.MTime, i) ? &db.MTime.Vals[i] : nullptr,
                                  SzBitWithVals_Check(&db.Attribs, i), db.Attribs.Vals ? db.Attribs.Vals[i] : 0};
        const WriteOutcome outcome = WriteExtractedFile(path, entryFile, onCreateFileFailed);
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
