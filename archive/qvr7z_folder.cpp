// Folders decoded as a stream (see qvr7z_folder.h).
#include "archive/qvr7z_folder.h"

#include <Bra.h>
#include <7zCrc.h>
#include <Delta.h>

#include <algorithm>
#include <cstring>

namespace qvr7z {

namespace {
// Method ids of the coders and filters in a folder's coder table.
constexpr UInt32 kMethodCopy = 0x00;
constexpr UInt32 kMethodLzma2 = 0x21;
constexpr UInt32 kMethodLzma = 0x30101;
constexpr UInt32 kMethodDelta = 0x03;
constexpr UInt32 kMethodX86 = 0x3030103;
constexpr UInt32 kMethodPpc = 0x3030205;
constexpr UInt32 kMethodIa64 = 0x3030401;
constexpr UInt32 kMethodArm = 0x3030501;
constexpr UInt32 kMethodArmt = 0x3030701;
constexpr UInt32 kMethodSparc = 0x3030805;
constexpr UInt32 kMethodArm64 = 0x0A;
constexpr UInt32 kMethodRiscv = 0x0B;
constexpr UInt32 kMethodBcj2 = 0x303011B;

// Turns the one LZMA2 property byte into a dictionary size: the low bit picks 2 or 3 and the rest
// picks the shift, so 0 gives 2 << 11 = 4096, 1 gives 3 << 11 = 6144 and 18 gives 2 << 20. Only 40
// is special, and DescribeCoder rejects anything above it.
UInt64 Lzma2Dictionary(Byte prop) {
    return prop == 40 ? 0xFFFFFFFFu : (UInt64(2) | (prop & 1)) << (prop / 2 + 11);
}
}  // namespace

FolderStream::FolderStream() = default;

// Releases each unpacker's probability tables and dictionary, for both decoder kinds, whichever
// one the unpacker used.
FolderStream::~FolderStream() {
    for (Unpacker& u : u_) {
        LzmaDec_FreeProbs(&u.lzma, &alloc_);
        Lzma2Dec_FreeProbs(&u.lzma2, &alloc_);
        HeapFreeFn(nullptr, u.dic);
    }
}

// Fills in the coder kind, properties and dictionary size of one unpacker. It returns false for
// any coder with other than one stream, an unknown method, or properties of the wrong size.
bool FolderStream::DescribeCoder(const CSzCoderInfo& c, const Byte* props, Unpacker* u) {
    if (c.NumStreams != 1) return false;
    u->props = props;
    u->propsSize = c.PropsSize;
    switch (c.MethodID) {
        case kMethodCopy:
            u->coder = Coder::kCopy;
            return c.PropsSize == 0;
        case kMethodLzma2:
            u->coder = Coder::kLzma2;
            if (c.PropsSize != 1 || props[0] > 40) return false;
            u->dictionary = Lzma2Dictionary(props[0]);
            return true;
        case kMethodLzma:
            u->coder = Coder::kLzma;
            if (c.PropsSize != 5) return false;
            // Bytes 1 to 4 of the LZMA properties hold the dictionary size, little-endian. The
            // whole five bytes go to LzmaDec_AllocateProbs later in Start.
            u->dictionary = props[1] | (UInt32(props[2]) << 8) | (UInt32(props[3]) << 16) | (UInt32(props[4]) << 24);
            return true;
        default:
            return false;
    }
}

// Reads the folder's coder table and checks that it has one of the shapes this stream can decode:
// one coder, one coder plus one filter, or the fixed four-coder BCJ2 layout. It fills chain and
// u[0..3]; any other shape returns false.
bool FolderStream::Describe(const CSzArEx& db, UInt32 folder, Chain* chain, Unpacker* u) {
    CSzFolder f;
    CSzData sd;
    const Byte* data = db.db.CodersData + db.db.FoCodersOffsets[folder];
    sd.Data = data;
    sd.Size = db.db.FoCodersOffsets[folder + 1] - db.db.FoCodersOffsets[folder];
    if (SzGetNextFolderItem(&f, &sd) != SZ_OK) return false;
    *chain = Chain{Filter::kNone, nullptr, 0, 0};
    if (f.NumCoders == 4) {
        // BCJ2 (coder 3): coders 0, 1 and 2 give its jump, call and main
        // streams from packed streams 3, 2 and 0; packed stream 1 is its
        // range-coder stream, read as it is.
        const CSzCoderInfo& c = f.Coders[3];
        // Index k is packed stream k; the value is the coder input it feeds. Coders 0 to 2 take
        // inputs 0 to 2, and BCJ2 takes inputs 3 to 6.
        static const Byte kPackIn[4] = {2, 6, 1, 0};
        if (c.MethodID != kMethodBcj2 || c.NumStreams != 4 || f.NumPackStreams != 4 || f.NumBonds != 3) return false;
        for (unsigned k = 0; k < 4; ++k)
            if (f.PackStreams[k] != kPackIn[k]) return false;
        for (unsigned k = 0; k < 3; ++k) {
            if (f.Bonds[k].InIndex != 5 - k || f.Bonds[k].OutIndex != k) return false;
            // Coder k feeds BCJ2 input 5 - k, so its unpacker sits at index 2 - k. This keeps u in
            // the BCJ2 decoder's own stream order, and its packed stream follows kPackIn.
            Unpacker& s = u[2 - k];
            if (!DescribeCoder(f.Coders[k], data + f.Coders[k].PropsOffset, &s)) return false;
            s.pack = k == 2 ? 0 : 3 - k;
            s.unpackSize = db.db.CoderUnpackSizes[db.db.FoToCoderUnpackSizes[folder] + k];
        }
        // Absolute index of packed stream 1. The range-coder stream is copied unchanged, so its
        // output size is its packed size.
        const UInt32 pack = db.db.FoStartPackStreamIndex[folder] + 1;
        u[BCJ2_STREAM_RC].coder = Coder::kCopy;
        u[BCJ2_STREAM_RC].pack = 1;
        u[BCJ2_STREAM_RC].unpackSize = db.db.PackPositions[pack + 1] - db.db.PackPositions[pack];
        chain->filter = Filter::kBcj2;
        return true;
    }
    if (f.NumPackStreams != 1 || f.PackStreams[0] != 0) return false;
    if (!DescribeCoder(f.Coders[0], data + f.Coders[0].PropsOffset, u)) return false;
    u->pack = 0;
    // The filters accepted below keep the length, so the first coder's output size is the folder's
    // size.
    u->unpackSize = SzAr_GetFolderUnpackSize(&db.db, folder);
    if (f.NumCoders == 1) return f.NumBonds == 0;
    // A second coder filters the first one's output.
    const CSzCoderInfo& filter = f.Coders[1];
    if (f.NumCoders != 2 || filter.NumStreams != 1 || f.NumBonds != 1 || f.Bonds[0].InIndex != 1 ||
        f.Bonds[0].OutIndex != 0)
        return false;
    const Byte* fprops = data + filter.PropsOffset;
    switch (filter.MethodID) {
        case kMethodX86:
            chain->filter = Filter::kX86;
            return filter.PropsSize == 0;
        case kMethodDelta:
            chain->filter = Filter::kDelta;
            // The delta distance is the property byte plus one, so 1 to 256.
            chain->delta = filter.PropsSize == 1 ? fprops[0] + 1u : 0;
            return filter.PropsSize == 1;
        case kMethodArm64:
        case kMethodRiscv: {
            // An optional start address, aligned to the instructions.
            chain->filter = Filter::kBranch;
            chain->branch = filter.MethodID == kMethodArm64 ? &z7_BranchConv_ARM64_Dec : &z7_BranchConv_RISCV_Dec;
            if (filter.PropsSize == 0) return true;
            if (filter.PropsSize != 4) return false;
            chain->pc = fprops[0] | (UInt32(fprops[1]) << 8) | (UInt32(fprops[2]) << 16) | (UInt32(fprops[3]) << 24);
            // The start address must be aligned: a multiple of 4 for ARM64 and of 2 for RISC-V.
            // For example, 0x1002 is rejected for ARM64 but accepted for RISC-V.
            return (chain->pc & (filter.MethodID == kMethodArm64 ? 3u : 1u)) == 0;
        }
        case kMethodPpc:
        case kMethodIa64:
        case kMethodArm:
        case kMethodArmt:
        case kMethodSparc:
            chain->filter = Filter::kBranch;
            chain->branch = filter.MethodID == kMethodPpc    ? &z7_BranchConv_PPC_Dec
                            : filter.MethodID == kMethodIa64 ? &z7_BranchConv_IA64_Dec
                            : filter.MethodID == kMethodArm  ? &z7_BranchConv_ARM_Dec
                            : filter.MethodID == kMethodArmt ? &z7_BranchConv_ARMT_Dec
                                                             : &z7_BranchConv_SPARC_Dec;
            return filter.PropsSize == 0;
        default:
            return false;
    }
}

// Estimates the memory needed to decode the folder. Each unpacker adds the dictionary that Start
// will allocate, which is never more than its output. For example, an 8 MiB LZMA2 dictionary for
// 100 KB of output counts as 100 KB. Copy unpackers add nothing, because their dictionary stays
// zero.
bool FolderStream::Handles(const CSzArEx& db, UInt32 folder, UInt64* memory) {
    Chain chain;
    Unpacker u[kBcj2Inputs] = {};
    if (!Describe(db, folder, &chain, u)) return false;
    *memory = sizeof(FolderStream) + (chain.filter == Filter::kBcj2 ? kBcj2PackBufs : 0);
    for (const Unpacker& s : u) *memory += std::min(s.dictionary, s.unpackSize);
    return true;
}

// Points the unpacker at its packed stream and sets how much it must read and produce. For LZMA
// and LZMA2 it also allocates the probability tables and a dictionary buffer, then initialises the
// decoder on that buffer.
SRes FolderStream::Start(const CSzArEx& db, Unpacker& u, UInt32 pack) {
    u.outLeft = u.unpackSize;
    u.inLeft = db.db.PackPositions[pack + 1] - db.db.PackPositions[pack];
    u.position = db.dataPos + db.db.PackPositions[pack];
    if (u.coder == Coder::kCopy) return SZ_OK;
    if (u.coder == Coder::kLzma2) RINOK(Lzma2Dec_AllocateProbs(&u.lzma2, u.props[0], &alloc_));
    if (u.coder == Coder::kLzma) RINOK(LzmaDec_AllocateProbs(&u.lzma, u.props, u.propsSize, &alloc_));
    // Matches never reach before the coder's first byte.
    const UInt64 wanted = std::min(u.dictionary, u.outLeft);
    // The buffer is at least one byte, so an empty output still gets one. If the size does not fit
    // in size_t, the check below fails with SZ_ERROR_MEM.
    const size_t dicSize = static_cast<size_t>(std::max<UInt64>(1, wanted));
    if (dicSize != wanted && u.outLeft != 0) return SZ_ERROR_MEM;
    u.dic = static_cast<Byte*>(HeapAllocFn(nullptr, dicSize));
    if (!u.dic) return SZ_ERROR_MEM;
    if (u.coder == Coder::kLzma2) {
        u.lzma2.decoder.dic = u.dic;
        u.lzma2.decoder.dicBufSize = dicSize;
        Lzma2Dec_Init(&u.lzma2);
    } else {
        u.lzma.dic = u.dic;
        u.lzma.dicBufSize = dicSize;
        LzmaDec_Init(&u.lzma);
    }
    return SZ_OK;
}

SRes FolderStream::Open(const CSzArEx& db, UInt32 folder, ILookInStreamPtr in) {
    // Must be called once before Read. It sets up the filter state, the checksum and every
    // unpacker this folder needs.
    if (!Describe(db, folder, &chain_, u_)) return SZ_ERROR_UNSUPPORTED;
    in_ = in;
    left_ = SzAr_GetFolderUnpackSize(&db.db, folder);
    const UInt32 pack = db.db.FoStartPackStreamIndex[folder];
    x86State_ = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
    Delta_Init(deltaState_);
    // The writer checks every entry that has a checksum as it takes its
    // bytes; the folder's own checksum (a folder of one file has both)
    // would only go over the same bytes again.
    hasCrc_ = SzBitWithVals_Check(&db.db.FolderCRCs, folder) && !EveryEntryHasCrc(db, folder);
    if (hasCrc_) expectedCrc_ = db.db.FolderCRCs.Vals[folder];
    if (chain_.filter != Filter::kBcj2) {
        RINOK(Start(db, u_[0], pack));
        return LookInStream_SeekTo(in_, u_[0].position);
    }
    // BCJ2 converts each call and jump address of 4 bytes; its output is
    // its inputs but the range coder's.
    const UInt64 main = u_[BCJ2_STREAM_MAIN].unpackSize, call = u_[BCJ2_STREAM_CALL].unpackSize,
                 jump = u_[BCJ2_STREAM_JUMP].unpackSize;
    // Call and jump streams hold whole 4-byte addresses, and the three decoded streams together
    // must make up exactly the folder's output.
    if (((call | jump) & 3) != 0 || main > left_ || call > left_ || jump > left_ || main + call + jump != left_)
        return SZ_ERROR_DATA;
    // A single block holds the packed-input buffers of all four BCJ2 inputs, split in order by
    // kBcj2PackBuf.
    bcj2Bufs_.p = HeapAllocFn(nullptr, kBcj2PackBufs);
    if (!bcj2Bufs_.p) return SZ_ERROR_MEM;
    Byte* buf = static_cast<Byte*>(bcj2Bufs_.p);
    Bcj2Dec_Init(&bcj2_);
    for (unsigned k = 0; k < kBcj2Inputs; ++k) {
        Unpacker& u = u_[k];
        RINOK(Start(db, u, pack + u.pack));
        // A copied input produces its packed bytes unchanged, so both counts must agree.
        if (u.coder == Coder::kCopy && u.inLeft != u.outLeft) return SZ_ERROR_DATA;
        u.buf = buf;
        u.bufSize = kBcj2PackBuf[k];
        buf += u.bufSize;
        // An empty range makes the decoder ask for each input the first time it needs it; ReadBcj2
        // then fills that input.
        bcj2_.bufs[k] = bcj2_.lims[k] = filterBuf_;  // nothing yet
    }
    return SZ_OK;
}

// Runs the filter in place over size bytes and returns how many were converted. The branch
// converters stop before an instruction that may continue past the end. Delta and no filter always
// take all size bytes. chain_.pc advances by that count, so the next piece carries on from the
// same address.
size_t FolderStream::Convert(Byte* data, size_t size) {
    size_t n = size;
    switch (chain_.filter) {
        case Filter::kX86:
            n = static_cast<size_t>(z7_BranchConvSt_X86_Dec(data, size, chain_.pc, &x86State_) - data);
            break;
        case Filter::kBranch:
            n = static_cast<size_t>(chain_.branch(data, size, chain_.pc) - data);
            break;
        case Filter::kDelta:
            Delta_Decode(deltaState_, chain_.delta, data, size);
            break;
        case Filter::kNone:
        case Filter::kBcj2:
            break;
    }
    chain_.pc += static_cast<UInt32>(n);
    return n;
}

// Clamps the request to what is left of the folder. The checksum is updated over every byte handed
// out, and it is compared only when the last byte has been read with no error. A mismatch is
// stored in error_ and returned again on every later call.
SRes FolderStream::Read(Byte* out, size_t size, size_t* got) {
    *got = 0;
    size = static_cast<size_t>(std::min<UInt64>(size, left_));
    SRes res = chain_.filter == Filter::kBcj2 ? ReadBcj2(out, size, got) : ReadChain(out, size, got);
    left_ -= *got;
    if (hasCrc_) {
        crc_ = CrcUpdate(crc_, out, *got);
        if (res == SZ_OK && left_ == 0 && CRC_GET_DIGEST(crc_) != expectedCrc_) res = error_ = SZ_ERROR_CRC;
    }
    return res;
}

// Without a filter, it decodes straight into out. With a filter, it decodes into filterBuf_,
// converts there and copies the converted part to hold_, from which later calls are served first.
// An error is returned only once the held bytes are drained.
SRes FolderStream::ReadChain(Byte* out, size_t size, size_t* got) {
    while (*got < size) {
        if (held_ > 0) {
            // Bytes already through the filter, or its last few at the end.
            const size_t n = std::min(held_, size - *got);
            std::memcpy(out + *got, hold_ + heldAt_, n);
            heldAt_ += n;
            held_ -= n;
            *got += n;
            continue;
        }
        if (error_ != SZ_OK) return error_;
        if (chain_.filter == Filter::kNone) {
            size_t n = 0;
            error_ = Decode(u_[0], out + *got, size - *got, &n);
            *got += n;
            if (error_ != SZ_OK) return error_;
            if (n == 0) break;
            continue;
        }
        // The filter converts whole instructions only: the last few bytes
        // of a piece wait for the next one.
        if (filterEnd_) break;
        // Moves the bytes the filter could not yet convert to the front. For example, if 100 bytes
        // were decoded and 96 converted, the 4 left over start the next piece.
        std::memmove(filterBuf_, filterBuf_ + filterDone_, filterFill_ - filterDone_);
        filterFill_ -= filterDone_;
        filterDone_ = 0;
        size_t n = 0;
        error_ = Decode(u_[0], filterBuf_ + filterFill_, sizeof(filterBuf_) - filterFill_, &n);
        filterFill_ += n;
        size_t converted = 0;
        // Decode gave nothing and no error: the coder's output is done, so the unconverted tail
        // goes out as it is and no more decoding follows.
        if (n == 0 && error_ == SZ_OK) {
            converted = filterFill_;  // the end: what is left stays as it is
            filterEnd_ = true;
        } else {
            converted = Convert(filterBuf_, filterFill_);
        }
        std::memcpy(hold_, filterBuf_, converted);
        heldAt_ = 0;
        held_ = converted;
        filterDone_ = converted;
    }
    return SZ_OK;
}

// Lets the BCJ2 decoder write straight into out. Each time it stops on an empty input, that input
// gets its next bytes and the decoder resumes, until out is full or an error occurs.
SRes FolderStream::ReadBcj2(Byte* out, size_t size, size_t* got) {
    if (error_ != SZ_OK) return error_;
    bcj2_.dest = out;
    bcj2_.destLim = out + size;
    // At the folder's end the decoder goes on until it waits for the main
    // stream: its range coder is then through.
    const bool last = size == left_;
    for (;;) {
        if (Bcj2Dec_Decode(&bcj2_) != SZ_OK) {
            error_ = SZ_ERROR_DATA;
            break;
        }
        const unsigned s = bcj2_.state;
        // Stops once out is full. On the folder's last read it keeps going until the decoder asks
        // for main input again.
        if (bcj2_.dest == bcj2_.destLim && (!last || s == BCJ2_STREAM_MAIN)) break;
        if (s >= kBcj2Inputs) {
            error_ = SZ_ERROR_DATA;
            break;
        }
        // Input s is used up: its next bytes, whole addresses for call and jump.
        Unpacker& u = u_[s];
        // Main input reads into filterBuf_; each other input gets its own quarter of hold_, chosen
        // by s - 1.
        Byte* buf = s == BCJ2_STREAM_MAIN ? filterBuf_ : hold_ + (s - 1) * (sizeof(hold_) / 4);
        const size_t room = s == BCJ2_STREAM_MAIN ? sizeof(filterBuf_) : sizeof(hold_) / 4;
        size_t n = 0;
        if (u.error == SZ_OK) u.error = Decode(u, buf, room, &n);
        // Only whole 4-byte addresses are handed to the decoder.
        if (s == BCJ2_STREAM_CALL || s == BCJ2_STREAM_JUMP) n &= ~size_t(3);
        bcj2_.bufs[s] = buf;
        bcj2_.lims[s] = buf + n;
        // The decoder needs more of an input that has none: the unpacker's own error if it has
        // one, else a data error.
        if (n == 0) {
            error_ = u.error != SZ_OK ? u.error : SZ_ERROR_DATA;
            break;
        }
    }
    *got = static_cast<size_t>(bcj2_.dest - out);
    // After the last byte, every unpacker must have produced all its output and the decoder must
    // have taken all of it.
    if (error_ == SZ_OK && last) {
        // Every input used up to its end.
        for (unsigned k = 0; k < kBcj2Inputs; ++k)
            if (u_[k].outLeft != 0 || bcj2_.bufs[k] != bcj2_.lims[k]) error_ = SZ_ERROR_DATA;
        if (!Bcj2Dec_IsMaybeFinished(&bcj2_)) error_ = SZ_ERROR_DATA;
    }
    return error_;
}

// Walks the files from the folder's first one. Files with no folder (0xFFFFFFFF) are stepped over,
// and the walk stops at the first file of another folder. It returns false as soon as one of the
// folder's files has no checksum.
bool FolderStream::EveryEntryHasCrc(const CSzArEx& db, UInt32 folder) {
    for (UInt32 i = db.FolderToFile[folder]; i < db.NumFiles; ++i) {
        if (db.FileToFolder[i] == folder) {
            if (!SzBitWithVals_Check(&db.CRCs, i)) return false;
        } else if (db.FileToFolder[i] != 0xFFFFFFFF) {
            break;
        }
    }
    return true;
}

// Decodes up to size bytes of this unpacker's output. An unpacker with its own buffer (the BCJ2
// inputs) seeks to its own position each time it refills, since the four inputs take turns on one
// stream. Otherwise it reads the look-ahead at the current position and skips what was used.
SRes FolderStream::Decode(Unpacker& u, Byte* out, size_t size, size_t* got) {
    *got = 0;
    while (*got < size && u.outLeft > 0) {
        const void* inBuf = nullptr;
        size_t look = 0;
        if (u.buf) {
            // Its own packed bytes, read from where it left off.
            if (u.bufAt == u.bufFill && u.inLeft > 0) {
                size_t n = static_cast<size_t>(std::min<UInt64>(u.inLeft, u.bufSize));
                RINOK(LookInStream_SeekTo(in_, u.position));
                RINOK(ILookInStream_Read(in_, u.buf, &n));
                u.position += n;
                u.bufAt = 0;
                u.bufFill = n;
            }
            inBuf = u.buf + u.bufAt;
            look = u.bufFill - u.bufAt;
        } else {
            // The look-ahead request is capped at 256 KiB and at the packed bytes left.
            look = static_cast<size_t>(std::min<UInt64>(u.inLeft, 1 << 18));
            RINOK(ILookInStream_Look(in_, &inBuf, &look));
        }
        SizeT inProcessed = look;
        SizeT outProcessed = static_cast<SizeT>(std::min<UInt64>(size - *got, u.outLeft));
        const bool last = outProcessed == u.outLeft;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        // LZMA_FINISH_END is asked for only when this call may reach the end of the unpacker's
        // output, so the decoder checks that the stream ends there.
        const ELzmaFinishMode mode = last ? LZMA_FINISH_END : LZMA_FINISH_ANY;
        SRes res = SZ_OK;
        if (u.coder == Coder::kCopy) {
            // A copy moves as many bytes as both the room and the look-ahead allow.
            outProcessed = std::min<SizeT>(outProcessed, inProcessed);
            inProcessed = outProcessed;
            std::memcpy(out + *got, inBuf, outProcessed);
        } else if (u.coder == Coder::kLzma2) {
            res = Lzma2Dec_DecodeToBuf(&u.lzma2, out + *got, &outProcessed, static_cast<const Byte*>(inBuf),
                                       &inProcessed, mode, &status);
        } else {
            res = LzmaDec_DecodeToBuf(&u.lzma, out + *got, &outProcessed, static_cast<const Byte*>(inBuf),
                                      &inProcessed, mode, &status);
        }
        u.inLeft -= inProcessed;
        u.outLeft -= outProcessed;
        *got += outProcessed;
        if (res != SZ_OK) return res;
        if (u.buf)
            u.bufAt += inProcessed;
        else
            RINOK(ILookInStream_Skip(in_, inProcessed));
        // An end marker that comes before the expected output size is a data error.
        if (status == LZMA_STATUS_FINISHED_WITH_MARK && u.outLeft != 0) return SZ_ERROR_DATA;
        // No progress: with no input left the stream ended early; with input left the data is bad.
        if (inProcessed == 0 && outProcessed == 0) return look == 0 ? SZ_ERROR_INPUT_EOF : SZ_ERROR_DATA;
    }
    return SZ_OK;
}

}  // namespace qvr7z
