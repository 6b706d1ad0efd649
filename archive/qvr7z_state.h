// What the parts of the 7z payload reader share: heap helpers, the opened
// archive database, and the source the writer takes each entry's bytes from
// (qvr7z_blocks.cpp), with the decoded-piece size. Not for use outside
// archive/.
#pragma once

#include <windows.h>

#include <7z.h>
#include <7zCrc.h>

#include <memory>

#include "archive/qvr7z.h"

namespace qvr7z {

constexpr size_t kLookAheadSize = 1 << 14;  // 16 KiB between the stream and the reader

inline void* HeapAllocFn(ISzAllocPtr, size_t size) { return size == 0 ? nullptr : ::HeapAlloc(::GetProcessHeap(), 0, size); }
inline void HeapFreeFn(ISzAllocPtr, void* address) {
    if (address) ::HeapFree(::GetProcessHeap(), 0, address);
}

// A heap block released at the end of the scope.
struct HeapBlock {
    void* p = nullptr;
    ~HeapBlock() { HeapFreeFn(nullptr, p); }
};

// The reader's database opened over a stream through a look-ahead buffer,
// with the allocators it was opened with; all of it is released with the
// object. It stays where it was made (the reader keeps pointers into it).
struct OpenedArchive {
    ISzAlloc allocMain = {&HeapAllocFn, &HeapFreeFn};
    ISzAlloc allocTemp = {&HeapAllocFn, &HeapFreeFn};
    HeapBlock lookBuf;
    CLookToRead2 look;
    CSzArEx db;

    OpenedArchive() { SzArEx_Init(&db); }
    ~OpenedArchive() { SzArEx_Free(&db, &allocMain); }
    OpenedArchive(const OpenedArchive&) = delete;
    OpenedArchive& operator=(const OpenedArchive&) = delete;

    SRes Open(ISeekInStreamPtr stream) {
        CrcGenerateTable();
        lookBuf.p = HeapAllocFn(nullptr, kLookAheadSize);
        if (!lookBuf.p) return SZ_ERROR_MEM;
        LookToRead2_CreateVTable(&look, True);  // look-ahead variant: fills the whole buffer
        look.realStream = stream;
        look.buf = static_cast<Byte*>(lookBuf.p);
        look.bufSize = kLookAheadSize;
        LookToRead2_INIT(&look);
        return SzArEx_Open(&db, &look.vt, &allocMain, &allocTemp);
    }
};

// Entry name i of the database: pointer into the name buffer and its length
// in UTF-16 units including the terminating zero.
inline const UInt16* EntryName(const CSzArEx& db, UInt32 i, size_t& units) {
    units = db.FileNameOffsets[i + 1] - db.FileNameOffsets[i];
    return reinterpret_cast<const UInt16*>(db.FileNames) + db.FileNameOffsets[i];
}

// Decoded bytes handed on at a time: small enough that the pieces a block
// holds besides its dictionary stay small, large enough that the turns
// between the decoding and the writing thread (each a wait under Wine) and
// the writes stay few.
constexpr size_t kChunkSize = 1 << 18;


// The bytes of the file entries with data, asked for in archive order by the
// thread that writes them.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    // Makes entry i the one Piece reads, or gives the reader's code when its
    // block cannot be decoded or (`checked`) its checksum does not match.
    // `checked` tells whether its checksum is known to match already.
    virtual SRes Begin(UInt32 i, bool* checked) = 0;
    // The next bytes of the entry begun, valid until the next call;
    // `*length` 0 at its end.
    virtual SRes Piece(const Byte** data, size_t* length) = 0;
};
// The source of the entries' bytes for an opened archive, read from `stream`:
// blocks decoded on worker threads ahead of the writer when the options and
// the archive make that worth it, else on the calling thread.
std::unique_ptr<BlockSource> MakeBlockSource(OpenedArchive& archive, ISeekInStreamPtr stream,
                                             const ExtractOptions& options);

}  // namespace qvr7z
