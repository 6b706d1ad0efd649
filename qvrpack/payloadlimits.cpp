/*
 * Checks a 7z archive held in memory against what the installer's reader can extract, and prices
 * each solid block by the memory the installer holds while decoding it. CheckArchive opens the
 * bytes through OpenArchive, whose MemStream feeds the 7-Zip reader. It then re-reads each block's
 * coder table to reject unreadable methods and oversized blocks, records one BlockCost per block
 * from CostOf, and finally rejects entry names that escape the install folder or run too long.
 * CostlierBlock and DescribeCost work only on the returned summary, comparing each cost with
 * OwnBlockMemory for a given dictionary.
 */
#include "payloadlimits.h"

#include <7z.h>
#include <7zAlloc.h>
#include <7zCrc.h>

#include <algorithm>
#include <cstring>

#include "packerror.h"

namespace qvrpack {

namespace {

// Returns null for every method the installer decodes; otherwise it returns the phrase
// CheckArchive puts after the archive's name. Ids in neither list get the generic phrase.
const char* MethodProblem(UInt32 id) {
    switch (id) {
        case 0x00:        // Copy
        case 0x21:        // LZMA2
        case 0x030101:    // LZMA
        case 0x03:        // Delta
        case 0x03030103:  // x86 BCJ
        case 0x0303011B:  // BCJ2
        case 0x03030205:  // PowerPC
        case 0x03030401:  // IA-64
        case 0x03030501:  // ARM
        case 0x03030701:  // ARM Thumb
        case 0x03030805:  // SPARC
        case 0x0A:        // ARM64
        case 0x0B:        // RISC-V
            return nullptr;
        case 0x06F10701: return "is encrypted";
        case 0x030401: return "uses PPMd";
        case 0x040108: return "uses Deflate";
        case 0x040202: return "uses BZip2";
        default: return "uses a method the installer does not decode";
    }
}

// Used only to build BlockCost::chain. CheckArchive has already thrown for unreadable ids before
// CostOf runs, so "?" should not reach a summary.
const char* MethodName(UInt32 id) {
    switch (id) {
        case 0x00: return "Copy";
        case 0x21: return "LZMA2";
        case 0x030101: return "LZMA";
        case 0x03: return "Delta";
        case 0x03030103: return "BCJ";
        case 0x0303011B: return "BCJ2";
        case 0x03030205: return "PPC";
        case 0x03030401: return "IA64";
        case 0x03030501: return "ARM";
        case 0x03030701: return "ARMT";
        case 0x03030805: return "SPARC";
        case 0x0A: return "ARM64";
        case 0x0B: return "RISCV";
        default: return "?";
    }
}

// These are the single filters a streamed block may end in. BCJ2 has four inputs and is judged by
// IsBcj2Layout instead.
bool IsBranchOrDelta(UInt32 id) {
    switch (id) {
        case 0x03: case 0x03030103: case 0x03030205: case 0x03030401: case 0x03030501:
        case 0x03030701: case 0x03030805: case 0x0A: case 0x0B:
            return true;
        default:
            return false;
    }
}

// The LZMA or LZMA2 dictionary of a coder (0: neither).
uint64_t DictionaryOf(const CSzCoderInfo& coder, const Byte* coders) {
    const Byte* props = coders + coder.PropsOffset;
    // LZMA2's one property byte p gives 2 or 3 shifted by p/2 + 11: p = 18 gives 2 << 20 = 2 MiB,
    // and p = 19 gives 3 << 20 = 3 MiB. The value 40 means the largest dictionary, and bytes above
    // it are not read as one.
    if (coder.MethodID == 0x21 && coder.PropsSize == 1 && props[0] <= 40)
        return props[0] == 40 ? 0xFFFFFFFFu : (uint64_t(2) | (props[0] & 1)) << (props[0] / 2 + 11);
    // LZMA's five property bytes hold the literal and position settings in byte 0 and the
    // dictionary size, little-endian, in bytes 1 to 4.
    if (coder.MethodID == 0x030101 && coder.PropsSize == 5)
        return props[1] | (uint32_t(props[2]) << 8) | (uint32_t(props[3]) << 16) | (uint32_t(props[4]) << 24);
    return 0;
}

// The layout 7-Zip writes BCJ2 blocks in (kBcj2PackedInputs).
bool IsBcj2Layout(const CSzFolder& folder) {
    if (folder.NumCoders != 4 || folder.NumPackStreams != 4 || folder.NumBonds != 3) return false;
    const CSzCoderInfo& bcj2 = folder.Coders[3];
    if (bcj2.MethodID != 0x0303011B || bcj2.NumStreams != 4) return false;
    for (UInt32 k = 0; k < 4; k++)
        if (folder.PackStreams[k] != kBcj2PackedInputs[k]) return false;
    // Each feeding coder k must send its single output into BCJ2 input 5 - k and be Copy, LZMA2 or
    // LZMA.
    for (UInt32 k = 0; k < 3; k++) {
        const UInt32 id = static_cast<UInt32>(folder.Coders[k].MethodID);
        if (folder.Bonds[k].InIndex != 5 - k || folder.Bonds[k].OutIndex != k || folder.Coders[k].NumStreams != 1 ||
            (id != 0x00 && id != 0x21 && id != 0x030101))
            return false;
    }
    return true;
}

// The block's chain, its dictionary and whether the installer decodes it as
// a stream (the main coder with one pack stream, alone or feeding one filter,
// or BCJ2 fed by three coders).
BlockCost CostOf(const CSzArEx& db, UInt32 f, const CSzFolder& folder) {
    BlockCost cost;
    cost.block = f;
    cost.unpacked = SzAr_GetFolderUnpackSize(&db.db, f);
    const Byte* coders = db.db.CodersData + db.db.FoCodersOffsets[f];
    // Every coder's dictionary is seen and the largest is kept. Because each name is put in front,
    // coders A, B, C, D in table order read as the chain "D+C+B+A".
    for (UInt32 c = 0; c < folder.NumCoders; c++) {
        const CSzCoderInfo& coder = folder.Coders[c];
        const uint64_t dictionary = DictionaryOf(coder, coders);
        if (dictionary > cost.dictionary) cost.dictionary = dictionary;
        // Listed as 7-Zip lists them: the last coder (the one the files come out of) first.
        cost.chain = MethodName(static_cast<UInt32>(coder.MethodID)) + (c ? "+" + cost.chain : std::string());
    }
    const CSzCoderInfo& main = folder.Coders[0];
    const UInt32 mainId = static_cast<UInt32>(main.MethodID);
    bool streamed = folder.NumPackStreams == 1 && folder.PackStreams[0] == 0 && main.NumStreams == 1 &&
                    (mainId == 0x00 || mainId == 0x21 || mainId == 0x030101);
    // With two coders, coder 0's output must be bonded into coder 1's only input, and coder 1 must
    // be a branch or Delta filter. Three or more coders, BCJ2 included, fail here; only
    // IsBcj2Layout can turn such a block back into a streamed one.
    if (streamed && folder.NumCoders == 2) {
        const CSzCoderInfo& filter = folder.Coders[1];
        streamed = filter.NumStreams == 1 && folder.NumBonds == 1 && folder.Bonds[0].InIndex == 1 &&
                   folder.Bonds[0].OutIndex == 0 && IsBranchOrDelta(static_cast<UInt32>(filter.MethodID));
    } else if (folder.NumCoders != 1) {
        streamed = false;
    }
    cost.whole = !streamed;
    // A dictionary never fills past its block: a 2 MiB block with a 6 MiB LZMA2 dictionary costs 2
    // MiB, and a streamed Copy block, with dictionary 0, costs 0.
    cost.memory = cost.whole ? cost.unpacked : std::min(cost.dictionary, cost.unpacked);
    if (cost.whole && IsBcj2Layout(folder)) {
        // BCJ2 as 7-Zip writes it: coders 0, 1 and 2 decode its main, call and
        // jump streams, each holding its own dictionary (no more than what it
        // gives); the range coder's stream is read as it is.
        cost.whole = false;
        cost.memory = 0;
        // Each coder's own unpack size caps its dictionary. Coders giving 40 MiB, 300 KiB and 200
        // KiB with dictionaries of 32 MiB, 1 MiB and 1 MiB count 32 MiB + 300 KiB + 200 KiB.
        const UInt64* sizes = db.db.CoderUnpackSizes + db.db.FoToCoderUnpackSizes[f];
        for (UInt32 c = 0; c < 3; c++) cost.memory += std::min(DictionaryOf(folder.Coders[c], coders), sizes[c]);
    }
    return cost;
}

std::string Mib(uint64_t bytes) {
    // From 1 MiB up this rounds to the nearest MiB, so 1.5 MiB prints "2 MiB". Below that it
    // rounds up to whole KiB, so 1000 bytes prints "1 KiB" and 0 prints "0 KiB".
    if (bytes >= (1u << 20)) return std::to_string((bytes + (1u << 19)) >> 20) + " MiB";
    return std::to_string((bytes + 1023) >> 10) + " KiB";
}

bool NameLeavesFolder(const std::wstring& name) {
    // An empty name, a leading slash of either kind, or any colon (a drive or a stream name)
    // counts as leaving the folder before components are looked at.
    if (name.empty() || name[0] == L'/' || name[0] == L'\\' || name.find(L':') != std::wstring::npos) return true;
    size_t start = 0;
    // The <= lets a name ending in a separator yield one last, empty component. Only a component
    // that is exactly ".." is refused, so "a/../b" fails and "a..b" passes.
    while (start <= name.size()) {
        size_t end = name.find_first_of(L"/\\", start);
        if (end == std::wstring::npos) end = name.size();
        if (name.compare(start, end - start, L"..") == 0) return true;
        start = end + 1;
    }
    return false;
}

}  // namespace

ArchiveSummary CheckArchive(const Bytes& archive, const std::string& what) {
    if (archive.size() > kMaxArchiveBytes)
        throw PackError(kExitPayload, what + " is " + std::to_string(archive.size() >> 20) +
                                          " MiB; the installer carries at most " + std::to_string(kMaxArchiveBytes >> 20) +
                                          " MiB of payload");
    OpenArchive opened(archive, what);
    const CSzArEx& db = opened.db();
    ArchiveSummary summary;
    summary.entries = db.NumFiles;
    summary.blocks = db.db.NumFolders;
    for (UInt32 f = 0; f < db.db.NumFolders; f++) {
        // The coder table of a block, as the reader sees it.
        CSzFolder folder;
        CSzData sd;
        sd.Data = db.db.CodersData + db.db.FoCodersOffsets[f];
        // FoCodersOffsets has one more entry than there are blocks, so this difference is block
        // f's coder-table length.
        sd.Size = db.db.FoCodersOffsets[f + 1] - db.db.FoCodersOffsets[f];
        if (SzGetNextFolderItem(&folder, &sd) != SZ_OK)
            throw PackError(kExitPayload, what + " has a block the installer cannot read");
        for (UInt32 c = 0; c < folder.NumCoders; c++)
            if (const char* problem = MethodProblem(static_cast<UInt32>(folder.Coders[c].MethodID)))
                throw PackError(kExitPayload, what + " " + problem + " (the installer reads Copy, LZMA and LZMA2 with the x86, BCJ2, ARM, ARM64, ARM Thumb, RISC-V, PowerPC, SPARC, IA-64 and Delta filters)");
        const UInt64 unpacked = SzAr_GetFolderUnpackSize(&db.db, f);
        if (unpacked > summary.largestBlock) summary.largestBlock = unpacked;
        if (unpacked > kMaxBlockUnpacked)
            throw PackError(kExitPayload, what + " has a solid block of " + std::to_string(unpacked >> 20) +
                                              " MiB; the installer decodes blocks of at most " +
                                              std::to_string(kMaxBlockUnpacked >> 20) + " MiB");
        summary.costs.push_back(CostOf(db, f, folder));
    }
    // Names are checked only after every block has passed, so a method or size problem is always
    // reported before a name problem.
    for (UInt32 i = 0; i < db.NumFiles; i++) {
        const std::wstring w = opened.Name(i);
        if (NameLeavesFolder(w))
            throw PackError(kExitPayload, what + " holds the entry \"" + WideToUtf8(w) +
                                              "\", which would land outside the install folder");
        if (w.size() > kMaxEntryName)
            throw PackError(kExitPayload, what + " holds the entry " + WideToUtf8(w) + ", longer than " +
                                              std::to_string(kMaxEntryName) + " characters");
    }
    return summary;
}

const BlockCost* CostlierBlock(const ArchiveSummary& summary, uint64_t dictionaryBytes) {
    const BlockCost* worst = nullptr;
    for (const BlockCost& c : summary.costs)
        if ((c.whole || c.memory > OwnBlockMemory(dictionaryBytes)) && (!worst || c.memory > worst->memory))
            worst = &c;
    return worst;
}

std::string DescribeCost(const BlockCost& cost, uint64_t dictionaryBytes) {
    std::string text = "block " + std::to_string(cost.block) + " (" + cost.chain;
    if (cost.dictionary) text += ", " + Mib(cost.dictionary) + " dictionary";
    text += ", " + Mib(cost.unpacked) + " unpacked) ";
    text += cost.whole ? "is decoded whole: " : "is decoded as a stream: ";
    return text + Mib(cost.memory) + " while the installer decodes it, against at most " +
           Mib(OwnBlockMemory(dictionaryBytes)) + " for the packer's own blocks";
}

SRes OpenArchive::MemStream::Read(ISeekInStreamPtr pp, void* buf, size_t* size) {
    // The cast holds because vt is MemStream's first member, so the reader's interface pointer is
    // the struct's own address.
    auto* p = reinterpret_cast<MemStream*>(const_cast<ISeekInStream*>(pp));
    // Seek may leave the position past the end; a read there returns zero bytes with SZ_OK instead
    // of failing.
    const size_t left = p->pos < p->data->size() ? p->data->size() - p->pos : 0;
    const size_t n = *size < left ? *size : left;
    if (n) std::memcpy(buf, p->data->data() + p->pos, n);
    p->pos += n;
    *size = n;
    return SZ_OK;
}

SRes OpenArchive::MemStream::Seek(ISeekInStreamPtr pp, Int64* pos, ESzSeek origin) {
    auto* p = reinterpret_cast<MemStream*>(const_cast<ISeekInStream*>(pp));
    Int64 base = origin == SZ_SEEK_SET ? 0 : origin == SZ_SEEK_CUR ? static_cast<Int64>(p->pos)
                                                                   : static_cast<Int64>(p->data->size());
    const Int64 target = base + *pos;
    if (target < 0) return SZ_ERROR_PARAM;
    p->pos = static_cast<size_t>(target);
    *pos = target;
    return SZ_OK;
}

OpenArchive::OpenArchive(const Bytes& archive, const std::string& what)
    : mem_{{&MemStream::Read, &MemStream::Seek}, &archive, 0} {
    // The CRC table must exist before SzArEx_Open, which checks the archive's checksums.
    CrcGenerateTable();
    LookToRead2_CreateVTable(&look_, False);
    // The look-ahead buffer and mem_ live inside the object and look_ points at both, so an
    // OpenArchive cannot be copied or moved.
    look_.buf = buffer_;
    look_.bufSize = sizeof buffer_;
    look_.realStream = &mem_.vt;
    LookToRead2_INIT(&look_);
    SzArEx_Init(&db_);
    const SRes res = SzArEx_Open(&db_, &look_.vt, &alloc_, &alloc_);
    if (res != SZ_OK) {
        // The destructor does not run when a constructor throws, so what the reader allocated is
        // released here.
        SzArEx_Free(&db_, &alloc_);
        throw PackError(kExitPayload, what + " is not a 7z archive the installer can read (reader error " +
                                          std::to_string(res) + ")");
    }
}

OpenArchive::~OpenArchive() { SzArEx_Free(&db_, &alloc_); }

std::wstring OpenArchive::Name(uint32_t file) const {
    // The returned length counts a terminating zero, which is dropped; a length of 0 gives an
    // empty name.
    const size_t len = SzArEx_GetFileNameUtf16(&db_, file, nullptr);
    std::vector<UInt16> name(len + 1);
    SzArEx_GetFileNameUtf16(&db_, file, name.data());
    return std::wstring(name.begin(), name.begin() + (len ? len - 1 : 0));
}

}  // namespace qvrpack
