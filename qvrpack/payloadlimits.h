// What the installer can extract: the reader's methods, the largest solid
// block and archive it takes, and names that stay inside the install folder;
// and what each block of an archive costs the installer while it decodes it.
#pragma once

#include "fileio.h"  // first: the Windows attribute names the 7-Zip headers define too

#include <7z.h>
#include <7zAlloc.h>

#include <cstdint>
#include <string>
#include <vector>

namespace qvrpack {

constexpr uint64_t kMaxBlockUnpacked = 256ull << 20;
constexpr uint64_t kMaxArchiveBytes = 512ull << 20;
constexpr size_t kMaxEntryName = 200;  // UTF-16 units; the install folder comes in front

// The packer's own BCJ2 blocks pack the call and the jump addresses each with
// this LZMA dictionary, besides the block's LZMA2 dictionary for the code.
constexpr uint32_t kBcj2AddressDictionaryBytes = 64u << 10;

// BCJ2 blocks in the layout 7-Zip writes, the one the installer streams:
// coders 0, 1 and 2 (LZMA or LZMA2) give the jump, call and main inputs (5, 4
// and 3) of BCJ2, coder 3, whose range-coder input is 6; packed stream k goes
// to input kBcj2PackedInputs[k].
constexpr uint8_t kBcj2PackedInputs[4] = {2, 6, 1, 0};

// What one of the packer's own blocks holds at most while the installer
// decodes it: the dictionary, and a BCJ2 block's two address dictionaries.
constexpr uint64_t OwnBlockMemory(uint64_t dictionaryBytes) {
    return dictionaryBytes + 2 * uint64_t{kBcj2AddressDictionaryBytes};
}

// What one solid block costs the installer while it decodes it. Blocks of
// LZMA, LZMA2 or Copy, alone or feeding one branch or Delta filter, are
// decoded as a stream: they hold their dictionary (no more than the block).
// So are BCJ2 blocks as 7-Zip writes them: they hold the dictionaries of the
// three coders that feed BCJ2, each no more than what it gives. Any other
// chain would be decoded whole.
struct BlockCost {
    uint32_t block = 0;
    std::string chain;        // the coders, as "BCJ2+LZMA2+LZMA+LZMA"
    uint64_t dictionary = 0;  // the largest LZMA or LZMA2 dictionary in it (0: none)
    uint64_t unpacked = 0;
    bool whole = false;       // decoded whole rather than as a stream
    uint64_t memory = 0;      // the block's size when whole, else its dictionaries (each at most what it gives)
};

struct ArchiveSummary {
    uint32_t entries = 0;
    uint32_t blocks = 0;
    uint64_t largestBlock = 0;
    std::vector<BlockCost> costs;  // per block
};

// Checks a 7z archive (a ready one, or one the packager made) against what the
// installer can extract. Throws PackError(kExitPayload) with the reason.
ArchiveSummary CheckArchive(const Bytes& archive, const std::string& what);

// The block that costs the installer more than the packer's own blocks do
// (decoded whole, or holding more than OwnBlockMemory(dictionaryBytes)), the
// costliest of them; null when every block is within that.
const BlockCost* CostlierBlock(const ArchiveSummary& summary, uint64_t dictionaryBytes);

// "block 1 (BCJ2+LZMA2+LZMA+LZMA, 32 MiB dictionary, 61 MiB unpacked) is decoded
// as a stream: 34 MiB while the installer decodes it, against at most 6 MiB for
// the packer's own blocks"
std::string DescribeCost(const BlockCost& cost, uint64_t dictionaryBytes);

// An archive in memory, opened with the 7-Zip reader. Throws
// PackError(kExitPayload) naming `what` when it cannot be read.
class OpenArchive {
public:
    OpenArchive(const Bytes& archive, const std::string& what);
    ~OpenArchive();
    OpenArchive(const OpenArchive&) = delete;
    OpenArchive& operator=(const OpenArchive&) = delete;

    const CSzArEx& db() const { return db_; }
    ILookInStreamPtr stream() { return &look_.vt; }
    ISzAllocPtr alloc() { return &alloc_; }
    std::wstring Name(uint32_t file) const;

private:
    // The archive's bytes as the reader's seekable input.
    struct MemStream {
        ISeekInStream vt;
        const Bytes* data;
        size_t pos;
        static SRes Read(ISeekInStreamPtr pp, void* buf, size_t* size);
        static SRes Seek(ISeekInStreamPtr pp, Int64* pos, ESzSeek origin);
    } mem_;
    CLookToRead2 look_;
    Byte buffer_[1 << 14];
    ISzAlloc alloc_{SzAlloc, SzFree};
    CSzArEx db_;
};

}  // namespace qvrpack
