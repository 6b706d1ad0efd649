// Folders decoded as a stream (see qvr7z_folder.h).
#include "archive/qvr7z_folder.h"

#include <Bra.h>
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

UInt64 Lzma2Dictionary(Byte prop) {
    return prop == 40 ? 0xFFFFFFFFu : (UInt64(2) | (prop & 1)) << (prop / 2 + 11);
}
}  // namespace

FolderStream::FolderStream() {
    LzmaDec_CONSTRUCT(&lzma_);
    Lzma2Dec_CONSTRUCT(&lzma2_);
}

FolderStream::~FolderStream() {
    LzmaDec_FreeProbs(&lzma_, &alloc_);
    Lzma2Dec_FreeProbs(&lzma2_, &alloc_);
    HeapFreeFn(nullptr, dic_);
}

bool FolderStream::Describe(const CSzArEx& db, UInt32 folder, Chain* chain) {
    CSzFolder f;
    CSzData sd;
    sd.Data = db.db.CodersData + db.db.FoCodersOffsets[folder];
    sd.Size = db.db.FoCodersOffsets[folder + 1] - db.db.FoCodersOffsets[folder];
    if (SzGetNextFolderItem(&f, &sd) != SZ_OK) return false;
    if (f.NumPackStreams != 1 || f.PackStreams[0] != 0) return false;
    const CSzCoderInfo& c = f.Coders[0];
    if (c.NumStreams != 1) return false;
    const Byte* props = db.db.CodersData + db.db.FoCodersOffsets[folder] + c.PropsOffset;
    *chain = Chain{Coder::kCopy, 0, Filter::kNone, nullptr, 0, 0};
    switch (c.MethodID) {
        case kMethodCopy:
            if (c.PropsSize != 0) return false;
            break;
        case kMethodLzma2:
            if (c.PropsSize != 1 || props[0] > 40) return false;
            chain->coder = Coder::kLzma2;
            chain->dictionary = Lzma2Dictionary(props[0]);
            break;
        case kMethodLzma:
            if (c.PropsSize != 5) return false;
            chain->coder = Coder::kLzma;
            chain->dictionary =
                props[1] | (UInt32(props[2]) << 8) | (UInt32(props[3]) << 16) | (UInt32(props[4]) << 24);
            break;
        default:
            return false;
    }
    if (f.NumCoders == 1) return f.NumBonds == 0;
    // A second coder filters the first one's output.
    const CSzCoderInfo& filter = f.Coders[1];
    if (f.NumCoders != 2 || filter.NumStreams != 1 || f.NumBonds != 1 || f.Bonds[0].InIndex != 1 ||
        f.Bonds[0].OutIndex != 0)
        return false;
    const Byte* fprops = db.db.CodersData + db.db.FoCodersOffsets[folder] + filter.PropsOffset;
    switch (filter.MethodID) {
        case kMethodX86:
            chain->filter = Filter::kX86;
            return filter.PropsSize == 0;
        case kMethodDelta:
            chain->filter = Filter::kDelta;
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

bool FolderStream::Handles(const CSzArEx& db, UInt32 folder, UInt64* memory) {
    Chain chain;
    if (!Describe(db, folder, &chain)) return false;
    *memory = std::min(chain.dictionary, SzAr_GetFolderUnpackSize(&db.db, folder)) + sizeof(FolderStream);
    return true;
}

SRes FolderStream::Open(const CSzArEx& db, UInt32 folder, ILookInStreamPtr in) {
    if (!Describe(db, folder, &chain_)) return SZ_ERROR_UNSUPPORTED;
    in_ = in;
    // The main coder's properties, for the decoder's probabilities.
    CSzFolder f;
    CSzData sd;
    sd.Data = db.db.CodersData + db.db.FoCodersOffsets[folder];
    sd.Size = db.db.FoCodersOffsets[folder + 1] - db.db.FoCodersOffsets[folder];
    if (SzGetNextFolderItem(&f, &sd) != SZ_OK) return SZ_ERROR_UNSUPPORTED;
    const CSzCoderInfo* coder = &f.Coders[0];
    const Byte* props = db.db.CodersData + db.db.FoCodersOffsets[folder] + coder->PropsOffset;
    outLeft_ = SzAr_GetFolderUnpackSize(&db.db, folder);
    const UInt32 pack = db.db.FoStartPackStreamIndex[folder];
    inLeft_ = db.db.PackPositions[pack + 1] - db.db.PackPositions[pack];
    if (chain_.coder == Coder::kLzma2) RINOK(Lzma2Dec_AllocateProbs(&lzma2_, props[0], &alloc_));
    if (chain_.coder == Coder::kLzma) RINOK(LzmaDec_AllocateProbs(&lzma_, props, coder->PropsSize, &alloc_));
    if (chain_.coder != Coder::kCopy) {
        // Matches never reach before the folder's first byte.
        const UInt64 wanted = std::min(chain_.dictionary, outLeft_);
        const size_t dicSize = static_cast<size_t>(std::max<UInt64>(1, wanted));
        if (dicSize != wanted && outLeft_ != 0) return SZ_ERROR_MEM;
        dic_ = static_cast<Byte*>(HeapAllocFn(nullptr, dicSize));
        if (!dic_) return SZ_ERROR_MEM;
        if (chain_.coder == Coder::kLzma2) {
            lzma2_.decoder.dic = dic_;
            lzma2_.decoder.dicBufSize = dicSize;
            Lzma2Dec_Init(&lzma2_);
        } else {
            lzma_.dic = dic_;
            lzma_.dicBufSize = dicSize;
            LzmaDec_Init(&lzma_);
        }
    }
    x86State_ = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
    Delta_Init(deltaState_);
    // The writer checks every entry that has a checksum as it takes its
    // bytes; the folder's own checksum (a folder of one file has both)
    // would only go over the same bytes again.
    hasCrc_ = SzBitWithVals_Check(&db.db.FolderCRCs, folder) && !EveryEntryHasCrc(db, folder);
    if (hasCrc_) expectedCrc_ = db.db.FolderCRCs.Vals[folder];
    return LookInStream_SeekTo(in_, db.dataPos + db.db.PackPositions[pack]);
}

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
            break;
    }
    chain_.pc += static_cast<UInt32>(n);
    return n;
}

SRes FolderStream::Read(Byte* out, size_t size, size_t* got) {
    *got = 0;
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
            error_ = Decode(out + *got, size - *got, &n);
            *got += n;
            if (error_ != SZ_OK) return error_;
            if (n == 0) break;
            continue;
        }
        // The filter converts whole instructions only: the last few bytes
        // of a piece wait for the next one.
        if (filterEnd_) break;
        std::memmove(filterBuf_, filterBuf_ + filterDone_, filterFill_ - filterDone_);
        filterFill_ -= filterDone_;
        filterDone_ = 0;
        size_t n = 0;
        error_ = Decode(filterBuf_ + filterFill_, sizeof(filterBuf_) - filterFill_, &n);
        filterFill_ += n;
        size_t converted = 0;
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

SRes FolderStream::Decode(Byte* out, size_t size, size_t* got) {
    *got = 0;
    while (*got < size && outLeft_ > 0) {
        const void* inBuf = nullptr;
        size_t look = static_cast<size_t>(std::min<UInt64>(inLeft_, 1 << 18));
        RINOK(ILookInStream_Look(in_, &inBuf, &look));
        SizeT inProcessed = look;
        SizeT outProcessed = static_cast<SizeT>(std::min<UInt64>(size - *got, outLeft_));
        const bool last = outProcessed == outLeft_;
        ELzmaStatus status = LZMA_STATUS_NOT_SPECIFIED;
        const ELzmaFinishMode mode = last ? LZMA_FINISH_END : LZMA_FINISH_ANY;
        SRes res = SZ_OK;
        if (chain_.coder == Coder::kCopy) {
            outProcessed = std::min<SizeT>(outProcessed, inProcessed);
            inProcessed = outProcessed;
            std::memcpy(out + *got, inBuf, outProcessed);
        } else if (chain_.coder == Coder::kLzma2) {
            res = Lzma2Dec_DecodeToBuf(&lzma2_, out + *got, &outProcessed, static_cast<const Byte*>(inBuf),
                                       &inProcessed, mode, &status);
        } else {
            res = LzmaDec_DecodeToBuf(&lzma_, out + *got, &outProcessed, static_cast<const Byte*>(inBuf),
                                      &inProcessed, mode, &status);
        }
        inLeft_ -= inProcessed;
        outLeft_ -= outProcessed;
        if (hasCrc_) crc_ = CrcUpdate(crc_, out + *got, outProcessed);
        *got += outProcessed;
        if (res != SZ_OK) return res;
        if (hasCrc_ && outLeft_ == 0 && (crc_ ^ 0xFFFFFFFFu) != expectedCrc_) return SZ_ERROR_CRC;
        RINOK(ILookInStream_Skip(in_, inProcessed));
        if (status == LZMA_STATUS_FINISHED_WITH_MARK && outLeft_ != 0) return SZ_ERROR_DATA;
        if (inProcessed == 0 && outProcessed == 0) return look == 0 ? SZ_ERROR_INPUT_EOF : SZ_ERROR_DATA;
    }
    return SZ_OK;
}

}  // namespace qvr7z
