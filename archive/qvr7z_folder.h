// One solid block (folder) decoded as a stream, piece by piece: every coder
// chain the reader takes. The main coder (LZMA, LZMA2 or Copy) alone or
// feeding one filter: the branch converters (x86, ARM, ARM Thumb, ARM64,
// RISC-V, PowerPC, SPARC, IA-64) or Delta; or BCJ2, whose main, call and jump
// streams come from three such coders, each reading its own packed stream
// from its own position, and whose range-coder stream is a packed stream read
// as it is. Memory is the dictionaries (each no larger than its coder's
// output), a 128 KiB filter window, BCJ2's packed-input buffers and what the
// caller reads into.
#pragma once

#include <7z.h>
#include <Bcj2.h>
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

    // Starts decoding `folder`, reading its packed streams from `in`.
    SRes Open(const CSzArEx& db, UInt32 folder, ILookInStreamPtr in);

    // Up to `size` next bytes of the folder into `out` (fewer only at its end
    // or before an error). When decoding fails, the bytes decoded before the
    // fault still come out, whatever the sizes asked for; the code comes
    // with the read that reaches the fault, and with every read after it.
    SRes Read(Byte* out, size_t size, size_t* got);

private:
    enum class Coder { kCopy, kLzma, kLzma2 };
    enum class Filter { kNone, kX86, kBranch, kDelta, kBcj2 };
    struct Chain {
        Filter filter;
        z7_Func_BranchConv branch;  // kBranch: the decoder
        UInt32 pc;                  // kBranch: the first byte's address
        unsigned delta;             // kDelta: the distance
    };
    // One coder reading one packed stream of the folder.
    struct Unpacker {
        Coder coder;
        UInt64 dictionary;  // 0 for Copy
        const Byte* props;
        unsigned propsSize;
        UInt32 pack;         // the folder's packed stream it reads
        UInt64 unpackSize;   // what it gives
        CLzmaDec lzma;
        CLzma2Dec lzma2;
        Byte* dic;
        UInt64 inLeft, outLeft;
        // BCJ2: its packed bytes read ahead from its own place in the
        // archive (else read through the folder's input as they come).
        Byte* buf;
        size_t bufSize, bufAt, bufFill;
        UInt64 position;  // in the archive, of the next byte read into buf
        SRes error;       // the fault it stopped at
    };
    // BCJ2's inputs, in its stream order: main, call, jump, range coder.
    static constexpr unsigned kBcj2Inputs = BCJ2_NUM_STREAMS;
    // The packed bytes read ahead for each of them.
    static constexpr size_t kBcj2PackBuf[kBcj2Inputs] = {1 << 16, 1 << 14, 1 << 14, 1 << 14};
    static constexpr size_t kBcj2PackBufs = (1 << 16) + 3 * (1 << 14);

    // The folder's chain and coders (u[0], or u[0..3] for BCJ2), or false
    // when it is not one of those above.
    static bool Describe(const CSzArEx& db, UInt32 folder, Chain* chain, Unpacker* u);
    static bool DescribeCoder(const CSzCoderInfo& c, const Byte* props, Unpacker* u);
    static bool EveryEntryHasCrc(const CSzArEx& db, UInt32 folder);
    // Starts coder u reading packed stream `pack` (the archive's index).
    SRes Start(const CSzArEx& db, Unpacker& u, UInt32 pack);
    // Up to `size` next bytes out of coder u; 0 at its end.
    SRes Decode(Unpacker& u, Byte* out, size_t size, size_t* got);
    // Read through one filter or none, and through BCJ2.
    SRes ReadChain(Byte* out, size_t size, size_t* got);
    SRes ReadBcj2(Byte* out, size_t size, size_t* got);
    // Converts the start of `data`; the bytes converted (the rest waits for
    // more, as the filter needs whole instructions).
    size_t Convert(Byte* data, size_t size);

    ISzAlloc alloc_ = {&HeapAllocFn, &HeapFreeFn};
    Chain chain_ = {};
    Unpacker u_[kBcj2Inputs] = {};
    HeapBlock bcj2Bufs_;
    CBcj2Dec bcj2_;
    ILookInStreamPtr in_ = nullptr;
    UInt64 left_ = 0;  // of the folder's output
    SRes error_ = SZ_OK;  // the fault decoding stopped at
    bool hasCrc_ = false;
    UInt32 expectedCrc_ = 0;
    UInt32 crc_ = 0xFFFFFFFFu;
    UInt32 x86State_ = 0;
    Byte deltaState_[256] = {};
    bool filterEnd_ = false;
    // The filter's window; BCJ2's main input.
    alignas(16) Byte filterBuf_[1 << 16];
    size_t filterFill_ = 0, filterDone_ = 0;
    // Bytes through the filter; BCJ2's call, jump and range-coder inputs, a
    // quarter each.
    alignas(16) Byte hold_[1 << 16];
    size_t held_ = 0, heldAt_ = 0;
};

}  // namespace qvr7z
