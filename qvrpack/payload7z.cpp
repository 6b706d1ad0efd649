#include "payload7z.h"

#include <7zCrc.h>
#include <Alloc.h>
#include <Bcj2.h>
#include <Bra.h>
#include <Lzma2Enc.h>
#include <LzmaEnc.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include "packerror.h"
#include "payloadlimits.h"
#include "progress.h"

namespace qvrpack {

namespace {

// Property ids of the 7z header.
enum : uint8_t {
    kEnd = 0x00, kHeader = 0x01, kMainStreamsInfo = 0x04, kFilesInfo = 0x05, kPackInfo = 0x06,
    kUnpackInfo = 0x07, kSubStreamsInfo = 0x08, kSize = 0x09, kCRC = 0x0A, kFolder = 0x0B,
    kCodersUnpackSize = 0x0C, kNumUnpackStream = 0x0D, kEmptyStream = 0x0E, kEmptyFile = 0x0F,
    kName = 0x11, kMTime = 0x14, kAttributes = 0x15,
};

class HeaderWriter {
public:
    void Byte(uint8_t b) { out.push_back(b); }
    void Number(uint64_t value) {
        uint8_t first = 0, mask = 0x80;
        int i = 0;
        for (; i < 8; i++) {
            if (value < (uint64_t{1} << (7 * (i + 1)))) {
                first |= static_cast<uint8_t>(value >> (8 * i));
                break;
            }
            first |= mask;
            mask >>= 1;
        }
        Byte(first);
        for (; i > 0; i--) {
            Byte(static_cast<uint8_t>(value));
            value >>= 8;
        }
    }
    void U32(uint32_t v) {
        for (int i = 0; i < 4; i++) Byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void U64(uint64_t v) {
        for (int i = 0; i < 8; i++) Byte(static_cast<uint8_t>(v >> (8 * i)));
    }
    void Bits(const std::vector<bool>& bits) {
        uint8_t b = 0;
        for (size_t i = 0; i < bits.size(); i++) {
            if (bits[i]) b |= static_cast<uint8_t>(0x80 >> (i % 8));
            if (i % 8 == 7) {
                Byte(b);
                b = 0;
            }
        }
        if (bits.size() % 8) Byte(b);
    }
    Bytes out;
};

// One entry of the archive as it is listed: a file with data, an empty file
// or a folder, with its time and attribute word when it has them.
struct Item {
    std::wstring name;
    bool directory = false;
    bool hasData = false;
    uint64_t size = 0;
    bool hasTime = false;
    uint64_t time = 0;  // FILETIME
    bool hasAttributes = false;
    uint32_t attributes = 0;
    const FolderEntry* file = nullptr;  // where a folder's file is read from
    bool incompressible = false;        // came from an archive's block that was stored, not compressed
};

struct Stream {  // one file with data, in block order
    const Item* item;
    uint32_t crc = 0;
};

// BCJ2's call or jump stream: the absolute addresses it took out of the
// programs, packed with LZMA.
struct AddressStream {
    uint64_t size = 0;
    Bytes packed;
    uint8_t props[LZMA_PROPS_SIZE] = {};
};

struct Block {
    Block(bool programs, bool incompressible) : x86(programs), stored(incompressible) {}
    // Programs that compress go through BCJ2 (which the installer streams,
    // holding the three dictionaries of its coders); programs whose block is
    // stored go through the x86 converter, which costs nothing to decode.
    bool Bcj2() const { return x86 && !stored; }

    std::vector<Stream> streams;
    uint64_t size = 0;
    bool x86 = false;
    bool stored = false;  // LZMA2's uncompressed chunks: its files did not compress before
    Bytes input;  // the files' bytes when they come from an archive (else read from disk)
    Bytes packed;  // LZMA2: the block, or for BCJ2 its main stream
    uint8_t lzma2Prop = 0;
    // BCJ2 only: the size of the main stream, the range coder's stream as it
    // is, and the call and jump addresses.
    uint64_t mainSize = 0;
    Bytes rc;
    AddressStream call, jump;
};

// ASCII letters only: the C libraries of Windows and Linux fold other letters
// differently, and the order must be the same wherever the payload is packed.
std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s)
        if (c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c + 32);
    return s;
}

std::wstring Extension(const std::wstring& name) {
    const size_t slash = name.find_last_of(L'/');
    const size_t dot = name.find_last_of(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash)) return {};
    return Lower(name.substr(dot + 1));
}

struct SeqOut {
    ISeqOutStream vt;
    Bytes* out;
};

size_t SeqOutWrite(ISeqOutStreamPtr p, const void* buf, size_t size) {
    auto* self = reinterpret_cast<SeqOut*>(const_cast<ISeqOutStream*>(p));
    const auto* b = static_cast<const uint8_t*>(buf);
    self->out->insert(self->out->end(), b, b + size);
    return size;
}

// The compressor's progress of one block, added to the blocks done before.
struct BlockProgress {
    ICompressProgress vt;
    std::atomic<uint64_t>* inFlight;  // this block's bytes compressed so far
    const std::vector<std::atomic<uint64_t>>* all;  // of the blocks compressed together
    uint64_t before;                                // bytes of the blocks compressed earlier
    ProgressLine* line;
};

SRes OnBlockProgress(ICompressProgressPtr p, UInt64 inSize, UInt64) {
    auto* self = reinterpret_cast<BlockProgress*>(const_cast<ICompressProgress*>(p));
    if (inSize != static_cast<UInt64>(-1)) self->inFlight->store(inSize);
    uint64_t done = self->before;
    for (const std::atomic<uint64_t>& n : *self->all) done += n.load();
    self->line->Update(done);
    return SZ_OK;
}

// LZMA2's property byte for a 64 KiB dictionary ((2 | p % 2) << (p / 2 + 11)):
// as large as the largest chunk, so an uncompressed chunk passes the decoder
// in one step.
constexpr uint8_t kStoredBlockProp = 8;

// BCJ2 takes the 32-bit operand of every call and jump it converts out of the
// code and writes it as an absolute address into a stream of its own (calls
// and jumps apart), so the code left (the main stream) and the repeated
// targets each compress better than the code with relative operands; a
// range-coded stream says which branches were converted. Each file of the
// block (`files`: their sizes, in order) is split as a program of its own: a
// branch is converted only when its target lies inside the file, so bytes
// that only look like a call (in data, tables, resources) stay as they are.
// The four streams of `data` in BCJ2's order: main, call, jump, range coder.
void SplitBcj2(const Bytes& data, const std::vector<uint64_t>& files, Bytes (&streams)[BCJ2_NUM_STREAMS]) {
    CBcj2Enc enc;
    Bcj2Enc_Init(&enc);
    enc.src = enc.srcLim = data.data();
    // The main stream is never longer than the input; the others grow when
    // they fill. The address streams take 4 bytes at a time: their room stays
    // a multiple of 4.
    const size_t side = (data.size() / 16 + 64) & ~size_t(3);
    streams[BCJ2_STREAM_MAIN].resize(data.size() + 16);
    streams[BCJ2_STREAM_CALL].resize(side);
    streams[BCJ2_STREAM_JUMP].resize(side);
    streams[BCJ2_STREAM_RC].resize(side);
    size_t used[BCJ2_NUM_STREAMS] = {};
    uint64_t start = 0;
    for (size_t f = 0; f < files.size(); f++) {
        // Each file ends its own part of the input (no branch spans two files);
        // the last one ends the streams.
        enc.fileIp64 = start;
        Bcj2Enc_SET_FileSize(&enc, files[f]);
        start += files[f];
        enc.srcLim = data.data() + start;
        const bool last = f + 1 == files.size();
        enc.finishMode = last ? BCJ2_ENC_FINISH_MODE_END_STREAM : BCJ2_ENC_FINISH_MODE_END_BLOCK;
        for (;;) {
            for (unsigned k = 0; k < BCJ2_NUM_STREAMS; k++) {
                enc.bufs[k] = streams[k].data() + used[k];
                enc.lims[k] = streams[k].data() + streams[k].size();
            }
            Bcj2Enc_Encode(&enc);
            for (unsigned k = 0; k < BCJ2_NUM_STREAMS; k++)
                used[k] = static_cast<size_t>(enc.bufs[k] - streams[k].data());
            if (last ? enc.state == BCJ2_ENC_STATE_FINISHED
                     : enc.state == BCJ2_ENC_STATE_ORIG && enc.src == enc.srcLim && enc.tempPos == 0)
                break;
            if (enc.state >= BCJ2_NUM_STREAMS)  // the input ended before the streams did
                throw PackError(kExitPayload, "the payload's programs cannot be converted for BCJ2");
            Bytes& full = streams[enc.state];
            full.resize(full.size() * 2);
        }
    }
    for (unsigned k = 0; k < BCJ2_NUM_STREAMS; k++) streams[k].resize(used[k]);
}

// Addresses, 4 bytes each: LZMA without literal context, positions aligned to
// 4 bytes, as 7-Zip packs them, with a small dictionary (a 1 MiB one packed
// the benchmark payload and the sample product's programs no smaller).
void PackAddresses(AddressStream& out, const Bytes& data, int level) {
    out.size = data.size();
    CLzmaEncProps props;
    LzmaEncProps_Init(&props);
    props.level = level;
    props.dictSize = kBcj2AddressDictionaryBytes;
    props.reduceSize = data.size();
    props.lc = 0;
    props.lp = 2;
    props.pb = 2;
    props.numThreads = 1;
    SRes res = SZ_ERROR_OUTPUT_EOF;
    for (size_t room = data.size() + data.size() / 8 + 256; res == SZ_ERROR_OUTPUT_EOF; room *= 2) {
        out.packed.resize(room);
        SizeT packedSize = room, propsSize = LZMA_PROPS_SIZE;
        res = LzmaEncode(out.packed.data(), &packedSize, data.data(), data.size(), &props, out.props, &propsSize, 0,
                         nullptr, &g_Alloc, &g_BigAlloc);
        out.packed.resize(packedSize);
    }
    if (res != SZ_OK)
        throw PackError(kExitPayload, "the payload cannot be compressed (LZMA error " + std::to_string(res) + ")");
}

// Reads the block's files (checked against the listing) unless it holds
// them already, converts and compresses.
void EncodeBlock(Block& block, const PayloadOptions& options, BlockProgress* progress) {
    Bytes data;
    if (block.input.empty()) {
        data.reserve(static_cast<size_t>(block.size));
        for (Stream& s : block.streams) {
            const FolderEntry* entry = s.item->file;
            Bytes file = ReadWholeFile(entry->full, "payload file");
            if (file.size() != entry->size)
                throw PackError(kExitInput, "payload file " + WideToUtf8(entry->full) + " changed while it was packed");
            s.crc = CrcCalc(file.data(), file.size());
            data.insert(data.end(), file.begin(), file.end());
        }
    } else {
        data.swap(block.input);
    }
    if (block.Bcj2()) {
        Bytes streams[BCJ2_NUM_STREAMS];
        std::vector<uint64_t> files;
        for (const Stream& st : block.streams) files.push_back(st.item->size);
        SplitBcj2(data, files, streams);
        Bytes().swap(data);
        PackAddresses(block.call, streams[BCJ2_STREAM_CALL], options.level);
        PackAddresses(block.jump, streams[BCJ2_STREAM_JUMP], options.level);
        block.rc.swap(streams[BCJ2_STREAM_RC]);
        block.mainSize = streams[BCJ2_STREAM_MAIN].size();
        data.swap(streams[BCJ2_STREAM_MAIN]);
    } else if (block.x86) {
        UInt32 state = Z7_BRANCH_CONV_ST_X86_STATE_INIT_VAL;
        z7_BranchConvSt_X86_Enc(data.data(), data.size(), 0, &state);
    }
    CLzma2EncHandle enc = Lzma2Enc_Create(&g_Alloc, &g_BigAlloc);
    if (!enc) throw PackError(kExitPayload, "out of memory while compressing the payload");
    CLzma2EncProps props;
    Lzma2EncProps_Init(&props);
    props.lzmaProps.level = options.level;
    props.lzmaProps.dictSize = options.dictionaryBytes;  // reduceSize brings it down to the block
    props.lzmaProps.reduceSize = data.size();
    props.lzmaProps.numThreads = 1;
    props.blockSize = LZMA2_ENC_PROPS_BLOCK_SIZE_SOLID;
    props.numBlockThreads_Max = 1;
    props.numTotalThreads = 1;
    SRes res = Lzma2Enc_SetProps(enc, &props);
    if (res == SZ_OK) {
        block.lzma2Prop = Lzma2Enc_WriteProperties(enc);
        if (block.stored) {
            // What the encoder would find, without its search: chunks of at
            // most 64 KiB as they are, the first one resetting the dictionary.
            // Nothing refers back to them, so the block declares a dictionary
            // of one chunk: the installer holds that while it copies the
            // block, not the packer's whole dictionary.
            block.lzma2Prop = std::min<uint8_t>(block.lzma2Prop, kStoredBlockProp);
            block.packed.reserve(data.size() + data.size() / 65536 * 3 + 4);
            for (size_t at = 0; at < data.size(); at += 65536) {
                const size_t n = std::min<size_t>(65536, data.size() - at);
                block.packed.push_back(at == 0 ? 1 : 2);
                block.packed.push_back(static_cast<uint8_t>((n - 1) >> 8));
                block.packed.push_back(static_cast<uint8_t>(n - 1));
                block.packed.insert(block.packed.end(), data.begin() + at, data.begin() + at + n);
            }
            block.packed.push_back(0);
        } else {
            SeqOut out{{&SeqOutWrite}, &block.packed};
            res = Lzma2Enc_Encode2(enc, &out.vt, nullptr, nullptr, nullptr, data.data(), data.size(),
                                   progress ? &progress->vt : nullptr);
        }
    }
    Lzma2Enc_Destroy(enc);
    if (res != SZ_OK)
        throw PackError(kExitPayload, "the payload cannot be compressed (LZMA2 error " + std::to_string(res) + ")");
}

// Compresses `blocks` two at a time (they are independent); `before` bytes
// of the payload were compressed earlier.
void EncodeBlocks(const std::vector<Block*>& blocks, const PayloadOptions& options, ProgressLine* line,
                  uint64_t before) {
    std::vector<std::atomic<uint64_t>> inFlight(blocks.size());
    std::atomic<size_t> next{0};
    std::mutex failMutex;
    std::exception_ptr failure;
    auto worker = [&] {
        for (size_t i = next++; i < blocks.size(); i = next++) {
            try {
                BlockProgress progress{{&OnBlockProgress}, &inFlight[i], &inFlight, before, line};
                EncodeBlock(*blocks[i], options, line ? &progress : nullptr);
                inFlight[i] = blocks[i]->size;
                if (line) OnBlockProgress(&progress.vt, blocks[i]->size, 0);
            } catch (...) {
                std::lock_guard<std::mutex> lock(failMutex);
                if (!failure) failure = std::current_exception();
                next = blocks.size();
            }
        }
    };
    std::thread second(worker);
    worker();
    second.join();
    if (failure) std::rethrow_exception(failure);
}

// Files with data go into blocks in this order: a new block when the branch
// converter starts or stops helping, when files that did not compress before
// start or end, or when the block would grow past the solid block size.
void AddToBlocks(std::vector<Block>& blocks, const Item* item, const PayloadOptions& options) {
    const bool x86 = IsX86Executable(item->name);
    if (blocks.empty() || blocks.back().x86 != x86 || blocks.back().stored != item->incompressible ||
        (blocks.back().size + item->size > options.solidBlockBytes && !blocks.back().streams.empty()))
        blocks.emplace_back(x86, item->incompressible);
    blocks.back().streams.push_back(Stream{item, 0});
    blocks.back().size += item->size;
}

void DefinedBits(HeaderWriter& h, uint8_t property, const std::vector<bool>& defined, size_t valueBytes) {
    const bool all = std::find(defined.begin(), defined.end(), false) == defined.end();
    size_t count = 0;
    for (bool d : defined) count += d;
    h.Byte(property);
    h.Number((all ? 1 : 1 + (defined.size() + 7) / 8) + 1 + valueBytes * count);
    h.Byte(all ? 1 : 0);
    if (!all) h.Bits(defined);
    h.Byte(0);  // not external
}

// A BCJ2 block's coders in the layout the installer streams
// (kBcj2PackedInputs): LZMA for the jump and call addresses, LZMA2 for the
// code, then BCJ2.
void WriteBcj2Folder(HeaderWriter& h, const Block& b) {
    h.Number(4);
    for (const AddressStream* s : {&b.jump, &b.call}) {
        h.Byte(0x20 | 3);  // three-byte id, with properties
        for (uint8_t c : {0x03, 0x01, 0x01}) h.Byte(c);  // LZMA
        h.Number(LZMA_PROPS_SIZE);
        for (uint8_t p : s->props) h.Byte(p);
    }
    h.Byte(0x20 | 1);
    h.Byte(0x21);  // LZMA2
    h.Number(1);
    h.Byte(b.lzma2Prop);
    h.Byte(0x10 | 4);  // four-byte id, more than one input, no properties
    for (uint8_t c : {0x03, 0x03, 0x01, 0x1B}) h.Byte(c);  // BCJ2
    h.Number(4);  // inputs
    h.Number(1);  // output
    for (unsigned k = 0; k < 3; k++) {  // bonds: BCJ2's input 5 - k is coder k's output
        h.Number(5 - k);
        h.Number(k);
    }
    for (uint8_t in : kBcj2PackedInputs) h.Number(in);  // the inputs the packed streams go to
}

// The archive: packed streams after the start header, then the header that
// lists `items` (those with data in the blocks' order).
Bytes WriteArchive(const std::vector<Block>& blocks, const std::vector<const Item*>& items) {
    Bytes archive(32, 0);
    // A BCJ2 block's packed streams in the order its folder lists them.
    for (const Block& b : blocks) {
        archive.insert(archive.end(), b.packed.begin(), b.packed.end());
        if (!b.Bcj2()) continue;
        archive.insert(archive.end(), b.rc.begin(), b.rc.end());
        archive.insert(archive.end(), b.call.packed.begin(), b.call.packed.end());
        archive.insert(archive.end(), b.jump.packed.begin(), b.jump.packed.end());
    }
    const uint64_t packedEnd = archive.size() - 32;

    HeaderWriter h;
    if (!items.empty()) {
        h.Byte(kHeader);
        if (!blocks.empty()) {
            h.Byte(kMainStreamsInfo);
            h.Byte(kPackInfo);
            h.Number(0);
            size_t packStreams = 0;
            for (const Block& b : blocks) packStreams += b.Bcj2() ? 4 : 1;
            h.Number(packStreams);
            h.Byte(kSize);
            for (const Block& b : blocks) {
                h.Number(b.packed.size());
                if (!b.Bcj2()) continue;
                h.Number(b.rc.size());
                h.Number(b.call.packed.size());
                h.Number(b.jump.packed.size());
            }
            h.Byte(kEnd);

            h.Byte(kUnpackInfo);
            h.Byte(kFolder);
            h.Number(blocks.size());
            h.Byte(0);  // not external
            for (const Block& b : blocks) {
                if (b.Bcj2()) {
                    WriteBcj2Folder(h, b);
                    continue;
                }
                // Coder 0 decodes the packed stream; coder 1 (the converter) takes its output.
                h.Number(b.x86 ? 2 : 1);
                h.Byte(0x20 | 1);  // one-byte id, with properties
                h.Byte(0x21);      // LZMA2
                h.Number(1);
                h.Byte(b.lzma2Prop);
                if (b.x86) {
                    h.Byte(4);  // four-byte id, no properties
                    for (uint8_t c : {0x03, 0x03, 0x01, 0x03}) h.Byte(c);  // x86 BCJ
                    h.Number(1);  // bond: the converter's input stream ...
                    h.Number(0);  // ... is coder 0's output
                }
            }
            h.Byte(kCodersUnpackSize);
            for (const Block& b : blocks) {
                if (b.Bcj2()) {  // each coder's output, in coder order
                    h.Number(b.jump.size);
                    h.Number(b.call.size);
                    h.Number(b.mainSize);
                    h.Number(b.size);
                    continue;
                }
                h.Number(b.size);
                if (b.x86) h.Number(b.size);
            }
            h.Byte(kEnd);

            h.Byte(kSubStreamsInfo);
            h.Byte(kNumUnpackStream);
            for (const Block& b : blocks) h.Number(b.streams.size());
            h.Byte(kSize);
            for (const Block& b : blocks)
                for (size_t i = 0; i + 1 < b.streams.size(); i++) h.Number(b.streams[i].item->size);
            h.Byte(kCRC);
            h.Byte(1);  // all defined
            for (const Block& b : blocks)
                for (const Stream& s : b.streams) h.U32(s.crc);
            h.Byte(kEnd);
            h.Byte(kEnd);
        }

        h.Byte(kFilesInfo);
        h.Number(items.size());
        std::vector<bool> emptyStream, emptyFile;
        for (const Item* item : items) {
            emptyStream.push_back(!item->hasData);
            if (!item->hasData) emptyFile.push_back(!item->directory);
        }
        if (!emptyFile.empty()) {
            h.Byte(kEmptyStream);
            h.Number((emptyStream.size() + 7) / 8);
            h.Bits(emptyStream);
            if (std::find(emptyFile.begin(), emptyFile.end(), true) != emptyFile.end()) {
                h.Byte(kEmptyFile);
                h.Number((emptyFile.size() + 7) / 8);
                h.Bits(emptyFile);
            }
        }
        uint64_t nameBytes = 1;
        for (const Item* item : items) nameBytes += (item->name.size() + 1) * 2;
        h.Byte(kName);
        h.Number(nameBytes);
        h.Byte(0);
        for (const Item* item : items) {
            for (wchar_t c : item->name) {
                h.Byte(static_cast<uint8_t>(c));
                h.Byte(static_cast<uint8_t>(c >> 8));
            }
            h.Byte(0);
            h.Byte(0);
        }
        std::vector<bool> defined;
        for (const Item* item : items) defined.push_back(item->hasTime);
        if (std::find(defined.begin(), defined.end(), true) != defined.end()) {
            DefinedBits(h, kMTime, defined, 8);
            for (const Item* item : items)
                if (item->hasTime) h.U64(item->time);
        }
        defined.clear();
        for (const Item* item : items) defined.push_back(item->hasAttributes);
        if (std::find(defined.begin(), defined.end(), true) != defined.end()) {
            DefinedBits(h, kAttributes, defined, 4);
            for (const Item* item : items)
                if (item->hasAttributes) h.U32(item->attributes);
        }
        h.Byte(kEnd);
        h.Byte(kEnd);
    }

    archive.insert(archive.end(), h.out.begin(), h.out.end());
    static const uint8_t kSignature[6] = {'7', 'z', 0xBC, 0xAF, 0x27, 0x1C};
    std::copy(std::begin(kSignature), std::end(kSignature), archive.begin());
    archive[6] = 0;
    archive[7] = 4;
    HeaderWriter start;
    start.U64(packedEnd);
    start.U64(h.out.size());
    start.U32(h.out.empty() ? 0 : CrcCalc(h.out.data(), h.out.size()));
    const uint32_t startCrc = CrcCalc(start.out.data(), start.out.size());
    for (int i = 0; i < 4; i++) archive[8 + i] = static_cast<uint8_t>(startCrc >> (8 * i));
    std::copy(start.out.begin(), start.out.end(), archive.begin() + 12);
    return archive;
}

}  // namespace

bool IsX86Executable(const std::wstring& name) {
    static const wchar_t* const kExts[] = {L"exe", L"dll", L"sys", L"ocx", L"cpl", L"scr", L"drv", L"efi", L"ax"};
    const std::wstring ext = Extension(name);
    return std::any_of(std::begin(kExts), std::end(kExts), [&](const wchar_t* e) { return ext == e; });
}

Bytes PackFolder(const std::wstring& root, const PayloadOptions& options, PayloadStats* stats) {
    CrcGenerateTable();
    const std::vector<FolderEntry> entries = ListFolder(root);

    // Entries the archive lists: files with data first (in block order), then
    // empty files and folders. Time and attributes go with every entry.
    std::vector<Item> items;
    items.reserve(entries.size());
    for (const FolderEntry& e : entries) {
        if (!e.directory && e.size > kMaxBlockUnpacked)
            throw PackError(kExitPayload, "payload file " + WideToUtf8(e.relative) + " holds " +
                                              std::to_string(e.size >> 20) + " MiB; the installer extracts files of at most " +
                                              std::to_string(kMaxBlockUnpacked >> 20) + " MiB");
        if (e.relative.size() > kMaxEntryName)
            throw PackError(kExitPayload, "payload name " + WideToUtf8(e.relative) + " is longer than " +
                                              std::to_string(kMaxEntryName) + " characters");
        const uint32_t keep = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                              FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_DIRECTORY;
        Item item;
        item.name = e.relative;
        item.directory = e.directory;
        item.hasData = !e.directory && e.size != 0;
        item.size = e.directory ? 0 : e.size;
        item.hasTime = true;
        item.time = options.latestTime && e.lastWrite > options.latestTime ? options.latestTime : e.lastWrite;
        item.hasAttributes = true;
        item.attributes = e.attributes & keep;
        item.file = &e;
        items.push_back(std::move(item));
    }
    std::vector<const Item*> withData, withoutData;
    for (const Item& item : items) (item.hasData ? withData : withoutData).push_back(&item);
    // Executables together (they share the branch converter), then by extension:
    // like files next to each other compress better.
    std::stable_sort(withData.begin(), withData.end(), [](const Item* a, const Item* b) {
        const bool xa = IsX86Executable(a->name), xb = IsX86Executable(b->name);
        if (xa != xb) return xa;
        const std::wstring ea = Extension(a->name), eb = Extension(b->name);
        if (ea != eb) return ea < eb;
        return a->name < b->name;
    });

    std::vector<Block> blocks;
    for (const Item* item : withData) AddToBlocks(blocks, item, options);
    uint64_t total = 0;
    for (const Block& b : blocks) total += b.size;
    ProgressLine* line = options.makeProgress ? options.makeProgress(total, withData.size(), options.progressContext)
                                              : nullptr;
    std::vector<Block*> all;
    for (Block& b : blocks) all.push_back(&b);
    EncodeBlocks(all, options, line, 0);
    if (line) line->Finish();

    std::vector<const Item*> listed = withData;
    listed.insert(listed.end(), withoutData.begin(), withoutData.end());
    Bytes archive = WriteArchive(blocks, listed);

    if (stats) {
        stats->files = withData.size();
        for (const Item* item : withoutData) (item->directory ? stats->folders : stats->files)++;
        stats->blocks = blocks.size();
        stats->unpacked = total;
    }
    return archive;
}

Bytes RepackArchive(const Bytes& ready, const std::string& what, const PayloadOptions& options, PayloadStats* stats) {
    OpenArchive opened(ready, what);
    const CSzArEx& db = opened.db();
    auto damaged = [&](const std::string& detail) {
        return PackError(kExitPayload, what + " is damaged: " + detail);
    };

    // Every entry as it is listed, in its order.
    std::vector<Item> items(db.NumFiles);
    for (UInt32 i = 0; i < db.NumFiles; i++) {
        Item& item = items[i];
        item.name = opened.Name(i);
        item.directory = SzArEx_IsDir(&db, i);
        item.size = item.directory ? 0 : SzArEx_GetFileSize(&db, i);
        item.hasData = item.size != 0 && db.FileToFolder[i] != static_cast<UInt32>(-1);
        item.hasTime = SzBitWithVals_Check(&db.MTime, i);
        if (item.hasTime) item.time = db.MTime.Vals[i].Low | (static_cast<uint64_t>(db.MTime.Vals[i].High) << 32);
        item.hasAttributes = SzBitWithVals_Check(&db.Attribs, i);
        if (item.hasAttributes) item.attributes = db.Attribs.Vals[i];
        if (item.hasData) {
            // A block packed to almost its own size holds what does not
            // compress (media): searching it again for matches would only
            // cost packing time.
            const UInt32 f = db.FileToFolder[i];
            const UInt32* pack = db.db.FoStartPackStreamIndex + f;
            const UInt64 packed = db.db.PackPositions[pack[1]] - db.db.PackPositions[pack[0]];
            const UInt64 unpacked = SzAr_GetFolderUnpackSize(&db.db, f);
            item.incompressible = packed >= unpacked - unpacked / 16;
        }
    }
    // The files with data keep their order (the order of the archive's blocks),
    // so the listing stays as it was.
    std::vector<Block> blocks;
    std::vector<const Item*> listed;
    uint64_t total = 0;
    size_t files = 0;
    for (const Item& item : items) {
        listed.push_back(&item);
        if (item.hasData) {
            AddToBlocks(blocks, &item, options);
            total += item.size;
        }
        if (!item.directory) files++;
    }
    ProgressLine* line = options.makeProgress ? options.makeProgress(total, files, options.progressContext) : nullptr;

    // Each block of the archive is decoded whole, once; its files go into the
    // new blocks, which are compressed two at a time once they are full. So
    // at most one old block and a few new ones are held at once.
    size_t nextBlock = 0, nextStream = 0, encoded = 0;
    uint64_t done = 0;
    auto encodeFull = [&](size_t upTo) {  // the blocks before `upTo`
        std::vector<Block*> batch;
        for (size_t b = encoded; b < upTo; b++) batch.push_back(&blocks[b]);
        if (batch.empty()) return;
        EncodeBlocks(batch, options, line, done);
        for (Block* b : batch) done += b->size;
        encoded = upTo;
    };
    for (UInt32 f = 0; f < db.db.NumFolders; f++) {
        const UInt32 first = db.FolderToFile[f], last = db.FolderToFile[f + 1];
        bool used = false;
        for (UInt32 i = first; i < last && !used; i++) used = items[i].hasData;
        if (!used) continue;
        const UInt64 unpacked = SzAr_GetFolderUnpackSize(&db.db, f);
        std::unique_ptr<Byte[]> data(new Byte[static_cast<size_t>(unpacked ? unpacked : 1)]);
        const SRes res = SzAr_DecodeFolder(&db.db, f, opened.stream(), db.dataPos, data.get(),
                                           static_cast<size_t>(unpacked), opened.alloc());
        if (res != SZ_OK)
            throw damaged("block " + std::to_string(f) + " cannot be decoded (reader error " + std::to_string(res) + ")");
        if (SzBitWithVals_Check(&db.db.FolderCRCs, f) &&
            CrcCalc(data.get(), static_cast<size_t>(unpacked)) != db.db.FolderCRCs.Vals[f])
            throw damaged("block " + std::to_string(f) + " does not match its checksum");
        const UInt64 base = db.UnpackPositions[first];
        for (UInt32 i = first; i < last; i++) {
            if (!items[i].hasData) continue;
            const UInt64 at = db.UnpackPositions[i] - base;
            if (at > unpacked || items[i].size > unpacked - at)
                throw damaged("the file " + WideToUtf8(items[i].name) + " lies outside its block");
            const Byte* bytes = data.get() + at;
            const uint32_t crc = CrcCalc(bytes, static_cast<size_t>(items[i].size));
            if (SzBitWithVals_Check(&db.CRCs, i) && crc != db.CRCs.Vals[i])
                throw damaged("the file " + WideToUtf8(items[i].name) + " does not match its checksum");
            while (blocks[nextBlock].streams.size() == nextStream) {
                nextBlock++;
                nextStream = 0;
            }
            Block& block = blocks[nextBlock];
            if (block.input.empty()) block.input.reserve(static_cast<size_t>(block.size));
            block.streams[nextStream++].crc = crc;
            block.input.insert(block.input.end(), bytes, bytes + items[i].size);
            if (nextStream == block.streams.size() && nextBlock + 1 - encoded >= 2) encodeFull(nextBlock + 1);
        }
    }
    encodeFull(blocks.size());
    if (line) line->Finish();
    Bytes archive = WriteArchive(blocks, listed);

    if (stats) {
        for (const Item& item : items) (item.directory ? stats->folders : stats->files)++;
        stats->blocks = blocks.size();
        stats->unpacked = total;
    }
    return archive;
}

}  // namespace qvrpack
