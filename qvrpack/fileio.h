// File access for the packager: whole-file reads, folder listings in a fixed
// order, and the output file that only appears once it is complete.
//
// The packager is built for Windows and, from the same sources, for Linux.
// Text is std::wstring in UTF-16 on both: on Linux every wchar_t holds one
// UTF-16 code unit (a character beyond the BMP takes two), so names sort, and
// land in the archive and the resources, exactly as the Windows build writes
// them. Linux paths are UTF-8; they are converted where a file is opened.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <string>
#include <vector>

#ifndef _WIN32
// The Windows file attributes a payload entry records (as Wine reports them
// for the same files).
#define FILE_ATTRIBUTE_READONLY 0x00000001
#define FILE_ATTRIBUTE_HIDDEN 0x00000002
#define FILE_ATTRIBUTE_SYSTEM 0x00000004
#define FILE_ATTRIBUTE_DIRECTORY 0x00000010
#define FILE_ATTRIBUTE_ARCHIVE 0x00000020
#endif

namespace qvrpack {

using Bytes = std::vector<uint8_t>;

// The folder separator of the system the packager runs on.
#ifdef _WIN32
constexpr wchar_t kSeparator = L'\\';
#else
constexpr wchar_t kSeparator = L'/';
#endif

// UTF-8 <-> UTF-16 (see above); invalid UTF-8 becomes U+FFFD.
std::wstring Utf8ToWide(const std::string& s);
std::string WideToUtf8(const std::wstring& s);

// The folder part of a path (without the last separator) and its last part.
std::wstring ParentFolder(const std::wstring& path);
std::wstring LastPart(const std::wstring& path);
// An environment variable, or nothing when it is not set.
bool GetEnv(const char* name, std::wstring& value);
// The folder of the running packager.
std::wstring ProgramFolder();
// Replaces `to` with `from` (a rename); false when it fails.
bool ReplaceWith(const std::wstring& from, const std::wstring& to);
void RemoveFile(const std::wstring& path);

// Reads a whole file; throws PackError(kExitInput) naming `what` on failure.
Bytes ReadWholeFile(const std::wstring& path, const char* what);
bool IsDirectory(const std::wstring& path);
// The file's size in bytes; `fallback` when it cannot be read.
uint64_t FileSize(const std::wstring& path, uint64_t fallback);
bool PathExists(const std::wstring& path);
std::wstring FullPath(const std::wstring& path);
// Same file on disk (volume and file index), also through other names.
bool SameFile(const std::wstring& a, const std::wstring& b);

struct FolderEntry {
    std::wstring relative;  // with '/' between the parts
    std::wstring full;
    bool directory = false;
    uint64_t size = 0;
    uint64_t lastWrite = 0;  // FILETIME
    uint32_t attributes = 0;
};
// Every file and folder below `root`, parents before children, names compared
// ordinally part by part (the same order on every machine).
std::vector<FolderEntry> ListFolder(const std::wstring& root);

// The installer being written: a temporary file beside the target that becomes
// the target only in Commit(); destroyed without Commit(), it is deleted.
class PendingFile {
public:
    explicit PendingFile(const std::wstring& target);
    ~PendingFile();
    PendingFile(const PendingFile&) = delete;
    PendingFile& operator=(const PendingFile&) = delete;

    const std::wstring& path() const { return temp_; }
    void Write(const Bytes& data);
    void Commit();

private:
    std::wstring target_;
    std::wstring temp_;
    bool committed_ = false;
};

}  // namespace qvrpack
