// The payload reader's input streams (a memory block, a range of a file) and
// the check of stored entry names.
#include <algorithm>
#include <cstring>

#include "archive/qvr7z.h"

// ---------------------------------------------------------------------------
// CMemInStream

namespace {

SRes MemInStream_Read(ISeekInStreamPtr pp, void* buf, size_t* size) {
    CMemInStream* p = reinterpret_cast<CMemInStream*>(const_cast<ISeekInStream*>(pp));
    size_t n = 0;
    if (p->position < p->size) {
        n = p->size - p->position;
        if (*size < n) n = *size;
        if (n != 0) std::memcpy(buf, p->data + p->position, n);
        if (p->firstTwoExchanged && p->size >= 2) {
            // Bytes 0 and 1 are read from each other's place.
            Byte* out = static_cast<Byte*>(buf);
            for (uint32_t k = 0; k < 2; ++k)
                if (k >= p->position && k < p->position + n) out[k - p->position] = p->data[1 - k];
        }
        p->position += static_cast<uint32_t>(n);
    }
    *size = n;
    return SZ_OK;
}

SRes MemInStream_Seek(ISeekInStreamPtr pp, Int64* pos, ESzSeek origin) {
    CMemInStream* p = reinterpret_cast<CMemInStream*>(const_cast<ISeekInStream*>(pp));
    int64_t target = 0;
    switch (origin) {
        case SZ_SEEK_SET:
            target = static_cast<uint32_t>(*pos);
            break;
        case SZ_SEEK_CUR:
            target = static_cast<int64_t>(p->position) + *pos;
            break;
        case SZ_SEEK_END:
            target = static_cast<int64_t>(p->size) + *pos;
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    // A position before the block or beyond what 32 bits hold is refused
    // like a bad origin; a position past the end is fine (reads give 0 bytes).
    if (target < 0 || target > 0xFFFFFFFFll) return ERROR_INVALID_PARAMETER;
    p->position = static_cast<uint32_t>(target);
    *pos = p->position;
    return SZ_OK;
}

}  // namespace

CMemInStream::CMemInStream(const void* block, uint32_t blockSize, bool exchanged)
    : data(static_cast<const Byte*>(block)), size(blockSize), position(0), firstTwoExchanged(exchanged) {
    vt.Read = &MemInStream_Read;
    vt.Seek = &MemInStream_Seek;
}

static_assert(offsetof(CMemInStream, vt) == 0, "the interface must come first");

// ---------------------------------------------------------------------------
// CFileRangeInStream

namespace {

SRes FileRangeInStream_Read(ISeekInStreamPtr pp, void* buf, size_t* size) {
    CFileRangeInStream* p = reinterpret_cast<CFileRangeInStream*>(const_cast<ISeekInStream*>(pp));
    const size_t wanted = *size;
    *size = 0;
    if (p->position >= p->size || wanted == 0) return SZ_OK;
    const uint64_t left = p->size - p->position;
    // One ReadFile at most 1 MiB: the reader asks for what its buffer holds.
    DWORD n = static_cast<DWORD>(std::min<uint64_t>({wanted, left, 1u << 20}));
    // The file pointer is placed first and the read made without an
    // OVERLAPPED: a read that names its offset is also posted as a completion
    // packet, which under Wine is a round trip to the server per read (half
    // the time of extracting stored data). Placing the pointer every time
    // keeps views that share the handle apart.
    LARGE_INTEGER filePos;
    filePos.QuadPart = static_cast<LONGLONG>(p->offset + p->position);
    if (!::SetFilePointerEx(p->file, filePos, nullptr, FILE_BEGIN)) return SZ_ERROR_READ;
    DWORD got = 0;
    if (!::ReadFile(p->file, buf, n, &got, nullptr)) {
        const DWORD error = ::GetLastError();
        if (error != ERROR_HANDLE_EOF) return SZ_ERROR_READ;
        got = 0;
    }
    if (p->replaceFirstTwo) {
        Byte* out = static_cast<Byte*>(buf);
        for (uint64_t k = 0; k < 2; ++k)
            if (k >= p->position && k < p->position + got) out[k - p->position] = p->firstTwo[k];
    }
    p->position += got;
    *size = got;
    return SZ_OK;
}

SRes FileRangeInStream_Seek(ISeekInStreamPtr pp, Int64* pos, ESzSeek origin) {
    CFileRangeInStream* p = reinterpret_cast<CFileRangeInStream*>(const_cast<ISeekInStream*>(pp));
    int64_t base = 0;
    switch (origin) {
        case SZ_SEEK_SET:
            break;
        case SZ_SEEK_CUR:
            base = static_cast<int64_t>(p->position);
            break;
        case SZ_SEEK_END:
            base = static_cast<int64_t>(p->size);
            break;
        default:
            return ERROR_INVALID_PARAMETER;
    }
    const int64_t target = base + *pos;
    if (target < 0) return ERROR_INVALID_PARAMETER;
    p->position = static_cast<uint64_t>(target);
    *pos = target;
    return SZ_OK;
}

}  // namespace

CFileRangeInStream::CFileRangeInStream(HANDLE handle, uint64_t start, uint64_t length, const Byte* head)
    : file(handle), offset(start), size(length), position(0), replaceFirstTwo(head != nullptr), firstTwo{0, 0} {
    vt.Read = &FileRangeInStream_Read;
    vt.Seek = &FileRangeInStream_Seek;
    if (head) {
        firstTwo[0] = head[0];
        firstTwo[1] = head[1];
    }
}

static_assert(offsetof(CFileRangeInStream, vt) == 0, "the interface must come first");

// ---------------------------------------------------------------------------
// Entry names

namespace {
bool IsSeparator(wchar_t c) { return c == L'/' || c == L'\\'; }

// A component made only of dots and spaces with two dots or more: Windows
// trims trailing dots and spaces, so "..", ".. " and "..." all name the parent
// or nothing.
bool IsParentLike(const wchar_t* s, size_t n) {
    size_t dots = 0;
    for (size_t i = 0; i < n; ++i) {
        if (s[i] == L'.') ++dots;
        else if (s[i] != L' ') return false;
    }
    return dots >= 2;
}

wchar_t Upper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

// A component that names a DOS device in every folder ("NUL", "con.txt",
// "COM1 .log"): writing it would go to the device, not to a file.
bool IsDeviceName(const wchar_t* s, size_t n) {
    size_t base = 0;
    while (base < n && s[base] != L'.') ++base;
    while (base > 0 && s[base - 1] == L' ') --base;
    auto is = [&](const wchar_t* dev) {
        size_t i = 0;
        for (; dev[i]; ++i)
            if (i >= base || Upper(s[i]) != dev[i]) return false;
        return i == base;
    };
    if (is(L"CON") || is(L"PRN") || is(L"AUX") || is(L"NUL") || is(L"CONIN$") || is(L"CONOUT$")) return true;
    if (base == 4) {
        const wchar_t a = Upper(s[0]), b = Upper(s[1]), c = Upper(s[2]), d = s[3];
        if (((a == L'C' && b == L'O' && c == L'M') || (a == L'L' && b == L'P' && c == L'T')) && d >= L'0' && d <= L'9')
            return true;
    }
    return false;
}
}  // namespace

bool Is7zEntryNameSafe(const wchar_t* name, size_t length) {
    if (length == 0) return true;
    if (IsSeparator(name[0])) return false;  // rooted: "/x", "\\server\share"
    size_t start = 0;
    for (size_t i = 0; i <= length; ++i) {
        if (i < length && name[i] == L':') return false;  // "C:x", "C:\x", "file:stream"
        if (i == length || IsSeparator(name[i])) {
            if (IsParentLike(name + start, i - start) || IsDeviceName(name + start, i - start)) return false;
            start = i + 1;
        }
    }
    return true;
}

