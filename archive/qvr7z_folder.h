// One solid block (folder) decoded as a stream, piece by piece: the coder
// chains 7-Zip and qvrpack write for everything but BCJ2. The main coder
// (LZMA, LZMA2 or Copy) alone or feeding one filter: the branch converters
// (x86, ARM, ARM Thumb, ARM64, RISC-V, PowerPC, SPARC, IA-64) or Delta.
// Memory is the dictionary (no larger than the folder), a 128 KiB filter
// window and what the caller reads into.
#pragma once

#include <7z.h>
#include <Bra.h>
#include <Lzma2Dec.h>
#include <LzmaDec.h>

#include "archive/qvr7z_state.h"

namespace qvr7z {

class FolderStream {
public:
    FolderStream();
    ~FolderStream();
    FolderStream(const FolderStream&) = delete;
    FolderStream& operator=(const FolderStream&) = delete;

    // The folder's coder chain is one this class decodes; `memory` is then
    // what decoding it takes besides the pieces read.
    static bool Handles(const CSzArEx& db, UInt32 folder, UInt64* memory);

    // Starts decoding `folder`, reading its packed stream from `in`.
    SRes Open(const CSzArEx& db, UInt32 folder, ILookInStreamPtr in);

    // Up to `size` next bytes of the folder into `out` (fewer only at its end
    // or before an error). When decoding fails, the bytes decoded before the
    // fault still come out, whatever the sizes asked for; the code comes
    // with the read that reaches the fault, and with every read after it.
    SRes Read(Byte* out, size_t size, size_t* got);

private:
    enum class Coder { kCopy, kLzma, kLzma2 };
    enum class Filter { kNone, kX86, kBranch, kDelta };
    struct Chain {
        Coder coder;
        UInt64 dictionary;  // 0 for Copy
        Filter filter;
        z7_Func_BranchConv branch;  // kBranch: the decoder
        UInt32 pc;                  // kBranch: the first byte's address
        unsigned delta;             // kDelta: the distance
    };
    // The folder's chain, or false when it is not one of those above.
    static bool Describe(const CSzArEx& db, UInt32 folder, Chain* chain);
    static bool EveryEntryHasCrc(const CSzArEx& db, UInt32 folder);
    // Up to `size` next bytes out of the main coder; 0 at the folder's end.
    SRes Decode(Byte* out, size_t size, size_t* got);
    // Converts the start of `data`; the bytes converted (the rest waits for
    // more, as the filter needs whole instructions).
    size_t Convert(Byte* data, size_t size);

    ISzAlloc alloc_ = {&HeapAllocFn, &HeapFreeFn};
    Chain chain_ = {};
    CLzmaDec lzma_;
    CLzma2Dec lzma2_;
    Byte* dic_ = nullptr;
    ILookInStreamPtr in_ = nullptr;
    UInt64 inLeft_ = 0;
    UInt64 outLeft_ = 0;
    SRes error_ = SZ_OK;  // the fault decoding stopped at
    bool hasCrc_ = false;
    UInt32 expectedCrc_ = 0;
    UInt32 crc_ = 0xFFFFFFFFu;
    UInt32 x86State_ = 0;
    Byte deltaState_[256] = {};
    bool filterEnd_ = false;
    alignas(16) Byte filterBuf_[1 << 16];
    size_t filterFill_ = 0, filterDone_ = 0;
    Byte hold_[1 << 16];
    size_t held_ = 0, heldAt_ = 0;
};

}  // namespace qvr7z
