// Where the writer gets the bytes of each file entry: blocks decoded on the
// calling thread (SequentialBlocks) or on worker threads ahead of it
// (ParallelBlocks). Blocks of the chains FolderStream decodes (every chain
// the reader takes, BCJ2 included) are streamed in pieces; any other is
// handed whole to the 7-Zip reader, which does not decode it either and
// gives its code.
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "archive/qvr7z_folder.h"
#include "archive/qvr7z_state.h"

namespace qvr7z {
namespace {

constexpr size_t kStreamLookAheadSize = 1 << 16;  // 64 KiB of packed bytes read at a time

// Decodes on the calling thread: a folder of a chain FolderStream takes as a
// stream, piece by piece, any other whole when its first entry is asked for.
class SequentialBlocks final : public BlockSource {
public:
    explicit SequentialBlocks(OpenedArchive& archive) : archive_(archive), db_(archive.db) {}
    ~SequentialBlocks() override {
        HeapFreeFn(nullptr, outBuffer_);
        HeapFreeFn(nullptr, chunk_);
    }
    SequentialBlocks(const SequentialBlocks&) = delete;
    SequentialBlocks& operator=(const SequentialBlocks&) = delete;

    SRes Begin(UInt32 i, bool* checked) override {
        const UInt32 folder = db_.FileToFolder[i];
        const UInt64 start = db_.UnpackPositions[i] - db_.UnpackPositions[db_.FolderToFile[folder]];
        left_ = db_.UnpackPositions[i + 1] - db_.UnpackPositions[i];
        UInt64 memory = 0;
        streamed_ = FolderStream::Handles(db_, folder, &memory);
        *checked = !streamed_;
        if (!streamed_) {
            size_t offset = 0, length = 0;
            const SRes res = SzArEx_Extract(&db_, &archive_.look.vt, i, &blockIndex_, &outBuffer_, &outBufferSize_,
                                            &offset, &length, &archive_.allocMain, &archive_.allocTemp);
            whole_ = outBuffer_ ? outBuffer_ + offset : nullptr;
            left_ = res == SZ_OK ? length : 0;
            return res;
        }
        if (!chunk_) chunk_ = static_cast<Byte*>(HeapAllocFn(nullptr, kChunkSize));
        if (!streamLookBuf_.p) {
            // Its own look-ahead, larger than the headers' one: fewer reads.
            streamLookBuf_.p = HeapAllocFn(nullptr, kStreamLookAheadSize);
            LookToRead2_CreateVTable(&streamLook_, True);
            streamLook_.realStream = archive_.look.realStream;
            streamLook_.buf = static_cast<Byte*>(streamLookBuf_.p);
            streamLook_.bufSize = kStreamLookAheadSize;
        }
        if (!chunk_ || !streamLookBuf_.p) return SZ_ERROR_MEM;
        if (!stream_ || streamFolder_ != folder || streamPosition_ > start) {
            streamFolder_ = 0xFFFFFFFF;
            stream_.reset(new (std::nothrow) FolderStream);
            if (!stream_) return SZ_ERROR_MEM;
            LookToRead2_INIT(&streamLook_);
            RINOK(stream_->Open(db_, folder, &streamLook_.vt));
            streamFolder_ = folder;
            streamPosition_ = 0;
        }
        // Entries not written (skipped ones) are read past.
        while (streamPosition_ < start) {
            const size_t n = static_cast<size_t>(std::min<UInt64>(kChunkSize, start - streamPosition_));
            RINOK(ReadStream(n));
        }
        return SZ_OK;
    }

    SRes Piece(const Byte** data, size_t* length) override {
        *data = nullptr;
        *length = 0;
        if (left_ == 0) return SZ_OK;
        if (!streamed_) {
            *data = whole_;
            *length = static_cast<size_t>(left_);
            left_ = 0;
            return SZ_OK;
        }
        const size_t n = static_cast<size_t>(std::min<UInt64>(kChunkSize, left_));
        RINOK(ReadStream(n));
        left_ -= n;
        *data = chunk_;
        *length = n;
        return SZ_OK;
    }

private:
    SRes ReadStream(size_t n) {
        size_t got = 0;
        const SRes res = stream_->Read(chunk_, n, &got);
        // A fault found with the read that gives the block's last bytes (its
        // checksum, or streams that do not end together) fails them too.
        if (got != n || res != SZ_OK) {
            streamFolder_ = 0xFFFFFFFF;
            return res != SZ_OK ? res : SZ_ERROR_DATA;
        }
        streamPosition_ += n;
        return SZ_OK;
    }

    OpenedArchive& archive_;
    const CSzArEx& db_;
    // Folder cache of SzArEx_Extract: the last decoded folder (solid block)
    // stays in outBuffer_ while consecutive entries come from it, so a solid
    // archive is decoded once. Released with the object.
    UInt32 blockIndex_ = 0xFFFFFFFF;
    Byte* outBuffer_ = nullptr;
    size_t outBufferSize_ = 0;
    // The folder being decoded as a stream, and how far.
    std::unique_ptr<FolderStream> stream_;
    UInt32 streamFolder_ = 0xFFFFFFFF;
    UInt64 streamPosition_ = 0;
    Byte* chunk_ = nullptr;
    HeapBlock streamLookBuf_;
    CLookToRead2 streamLook_;
    // The entry begun.
    bool streamed_ = false;
    const Byte* whole_ = nullptr;
    UInt64 left_ = 0;
};

constexpr size_t kPiecesAhead = 2;  // decoded pieces a streamed block may hold ahead of the writer
// The pieces of a streamed block: those ahead of the writer (the first one
// being written) and the one being decoded. They are slots of a ring that
// the worker keeps with the block's decoder (StreamSpace), taken in turn.
constexpr size_t kRingSlots = kPiecesAhead + 1;

// One solid block (folder) that has file entries, in archive order.
struct Block {
    UInt32 folder;
    UInt32 firstFile;  // first and last entry whose bytes lie in the folder
    UInt32 lastFile;
    uint64_t unpackSize;
    uint64_t packSize = 0;
    bool streamed = false;  // decoded as a stream and handed on in pieces
    uint64_t cost = 0;      // the memory it holds while in flight: its unpacked
                            // size, or (streamed) its dictionary and pieces
    // Filled by the worker that decoded the block, read by the writer once
    // `ready` is set (both under the pipeline's lock).
    bool taken = false;
    bool ready = false;
    SRes res = SZ_OK;
    UInt32 failedFile = 0;  // with res != SZ_OK: the entry that fails
    Byte* buffer = nullptr;
    size_t bufferSize = 0;
    // A streamed block's decoded pieces not yet written, in order (slots of
    // its worker's ring); the writer's place in the first and in the block.
    std::deque<std::pair<Byte*, size_t>> pieces;
    size_t pieceAt = 0;
    uint64_t consumed = 0;
};

// The blocks with file entries, in the order the writer needs them.
std::vector<Block> BlocksOf(const CSzArEx& db) {
    std::vector<Block> blocks;
    for (UInt32 i = 0; i < db.NumFiles; ++i) {
        const UInt32 folder = db.FileToFolder[i];
        if (folder == 0xFFFFFFFF) continue;
        if (blocks.empty() || blocks.back().folder != folder)
            blocks.push_back(Block{folder, i, i, SzAr_GetFolderUnpackSize(&db.db, folder)});
        blocks.back().lastFile = i;
    }
    for (Block& b : blocks) {
        const UInt32* pack = db.db.FoStartPackStreamIndex + b.folder;
        b.packSize = db.db.PackPositions[pack[1]] - db.db.PackPositions[pack[0]];
        UInt64 memory = 0;
        b.streamed = FolderStream::Handles(db, b.folder, &memory);
        b.cost = b.streamed ? memory + kRingSlots * kChunkSize : b.unpackSize;
    }
    return blocks;
}

constexpr size_t kWorkerLookAheadSize = kStreamLookAheadSize;  // also fewer turns at the shared stream
constexpr uint64_t kDefaultMemoryBudget = 192ull << 20;
constexpr unsigned kMaxWorkers = 16;

// Decodes blocks on worker threads ahead of the writer. A worker takes the
// next block while fewer than (workers + 1) blocks are decoded, waiting or
// being written and their costs fit the budget (one block always fits),
// decodes it whole and checks every entry's checksum, then hands it to the
// writer, which frees it when it moves on to the next block. A streamed block
// is decoded piece by piece, never more than kPiecesAhead pieces ahead of the
// writer, so a second one in flight would only hold its dictionary and a few
// pieces waiting: one streamed block is in flight at a time, and its worker
// decodes while the writer writes. Workers read
// the archive through views of the one stream, each with its own position,
// taking turns under a lock. A block that fails ends the decoding of every
// later block; the destructor ends all of it and waits for the workers.
class ParallelBlocks final : public BlockSource {
public:
    ParallelBlocks(const CSzArEx& db, ISeekInStreamPtr stream, std::vector<Block> blocks, unsigned workers,
                   uint64_t budget)
        : db_(db), stream_(stream), blocks_(std::move(blocks)), limit_(workers + 1), budget_(budget),
          end_(blocks_.size()) {}

    ~ParallelBlocks() override {
        {
            std::lock_guard<std::mutex> guard(lock_);
            end_ = 0;  // nothing more is taken; decodes under way end at their next read
        }
        workReady_.notify_all();
        for (std::thread& t : threads_) t.join();
        for (Block& b : blocks_) HeapFreeFn(nullptr, b.buffer);  // pieces went with their workers' rings
    }
    ParallelBlocks(const ParallelBlocks&) = delete;
    ParallelBlocks& operator=(const ParallelBlocks&) = delete;

    // Starts up to `workers` threads; false when not one could be started.
    bool Start(unsigned workers) {
        for (unsigned k = 0; k < workers; ++k) {
            try {
                threads_.emplace_back([this] { Work(); });
            } catch (...) {
                break;  // no more threads: go on with those there are
            }
        }
        return !threads_.empty();
    }

    SRes Begin(UInt32 i, bool* checked) override {
        *checked = true;
        whole_ = nullptr;
        left_ = 0;
        const UInt32 folder = db_.FileToFolder[i];
        std::unique_lock<std::mutex> guard(lock_);
        // The writer has moved on: the blocks before this entry's are done with.
        while (current_ < blocks_.size() && blocks_[current_].folder != folder) Release(guard, current_++);
        if (current_ == blocks_.size()) return SZ_ERROR_FAIL;
        Block& b = blocks_[current_];
        const UInt64 blockStart = db_.UnpackPositions[db_.FolderToFile[folder]];
        const UInt64 start = db_.UnpackPositions[i] - blockStart;
        const UInt64 length = db_.UnpackPositions[i + 1] - db_.UnpackPositions[i];
        if (b.streamed) {
            *checked = false;
            // Entries not written (skipped ones) are read past.
            while (b.consumed < start) {
                const Byte* data = nullptr;
                size_t n = 0;
                RINOK(NextPiece(guard, b, start - b.consumed, &data, &n));
            }
            left_ = length;
            return SZ_OK;
        }
        blockReady_.wait(guard, [&] { return b.ready; });
        if (b.res != SZ_OK && i >= b.failedFile) return b.res;
        // Checked by the worker through SzArEx_Extract: the entry lies inside the buffer.
        whole_ = b.buffer ? b.buffer + static_cast<size_t>(start) : nullptr;
        left_ = length;
        return SZ_OK;
    }

    SRes Piece(const Byte** data, size_t* length) override {
        *data = nullptr;
        *length = 0;
        std::unique_lock<std::mutex> guard(lock_);
        Block& b = blocks_[current_];
        if (!b.streamed) {
            *data = whole_;
            *length = static_cast<size_t>(left_);
            left_ = 0;
            return SZ_OK;
        }
        if (left_ == 0) {
            DropUsedPiece(b);
            // The block's last bytes count once the worker has checked all of it.
            if (b.consumed == b.unpackSize) {
                blockReady_.wait(guard, [&] { return b.ready; });
                return b.res;
            }
            return SZ_OK;
        }
        RINOK(NextPiece(guard, b, left_, data, length));
        left_ -= *length;
        return SZ_OK;
    }

private:
    // A worker's view of the shared stream, laid out as an ISeekInStream.
    struct View {
        ISeekInStream vt;
        ParallelBlocks* owner;
        size_t block;   // the block being decoded: reads fail once it is no longer wanted
        uint64_t position;
    };

    static SRes ViewRead(ISeekInStreamPtr pp, void* buf, size_t* size) {
        View* v = reinterpret_cast<View*>(const_cast<ISeekInStream*>(pp));
        ParallelBlocks& o = *v->owner;
        if (v->block >= o.end_.load()) {
            *size = 0;
            return SZ_ERROR_READ;  // given up: the result is thrown away
        }
        std::lock_guard<std::mutex> guard(o.streamLock_);
        if (o.streamPosition_ != v->position) {
            Int64 pos = static_cast<Int64>(v->position);
            const SRes res = ISeekInStream_Seek(o.stream_, &pos, SZ_SEEK_SET);
            if (res != SZ_OK) {
                o.streamPosition_ = kUnknownPosition;
                *size = 0;
                return res;
            }
            o.streamPosition_ = v->position;
        }
        const SRes res = ISeekInStream_Read(o.stream_, buf, size);
        if (res != SZ_OK) {
            o.streamPosition_ = kUnknownPosition;
            return res;
        }
        v->position += *size;
        o.streamPosition_ = v->position;
        return SZ_OK;
    }

    static SRes ViewSeek(ISeekInStreamPtr pp, Int64* pos, ESzSeek origin) {
        View* v = reinterpret_cast<View*>(const_cast<ISeekInStream*>(pp));
        ParallelBlocks& o = *v->owner;
        int64_t base = 0;
        switch (origin) {
            case SZ_SEEK_SET:
                break;
            case SZ_SEEK_CUR:
                base = static_cast<int64_t>(v->position);
                break;
            case SZ_SEEK_END: {
                std::lock_guard<std::mutex> guard(o.streamLock_);
                Int64 end = 0;
                const SRes res = ISeekInStream_Seek(o.stream_, &end, SZ_SEEK_END);
                o.streamPosition_ = res == SZ_OK ? static_cast<uint64_t>(end) : kUnknownPosition;
                if (res != SZ_OK) return res;
                base = end;
                break;
            }
            default:
                return ERROR_INVALID_PARAMETER;
        }
        const int64_t target = base + *pos;
        if (target < 0) return ERROR_INVALID_PARAMETER;
        v->position = static_cast<uint64_t>(target);
        *pos = target;
        return SZ_OK;
    }

    // Under lock_: the next block may be handed out.
    bool CanTake() const {
        if (next_ >= end_.load() || inFlight_ >= limit_) return false;
        if (blocks_[next_].streamed && streamedInFlight_ > 0) return false;
        return inFlight_ == 0 || bytesInFlight_ + blocks_[next_].cost <= budget_;
    }

    // Under lock_: the writer is done with the first piece of streamed block `b`
    // if it has used all of it.
    void DropUsedPiece(Block& b) {
        if (b.pieces.empty() || b.pieceAt < b.pieces.front().second) return;
        b.pieces.pop_front();
        b.pieceAt = 0;
        workReady_.notify_all();
    }

    // Under lock_: up to `most` next bytes of streamed block `b`, waiting for
    // the worker; its code when it fails before them.
    SRes NextPiece(std::unique_lock<std::mutex>& guard, Block& b, UInt64 most, const Byte** data, size_t* n) {
        DropUsedPiece(b);
        blockReady_.wait(guard, [&] { return !b.pieces.empty() || b.ready; });
        if (b.pieces.empty()) return b.res != SZ_OK ? b.res : SZ_ERROR_DATA;
        const auto& piece = b.pieces.front();
        *n = static_cast<size_t>(std::min<UInt64>(most, piece.second - b.pieceAt));
        *data = piece.first + b.pieceAt;
        b.pieceAt += *n;
        b.consumed += *n;
        return SZ_OK;
    }

    // Under lock_: the writer is done with block `index`. A streamed block
    // the writer left before its end is decoded to its end and dropped.
    void Release(std::unique_lock<std::mutex>& guard, size_t index) {
        Block& b = blocks_[index];
        if (!b.taken) return;  // not reached: the writer waits for each block in turn
        for (;;) {
            b.pieces.clear();
            b.pieceAt = 0;
            if (b.ready) break;
            workReady_.notify_all();
            blockReady_.wait(guard);
        }
        HeapFreeFn(nullptr, b.buffer);
        b.buffer = nullptr;
        b.taken = false;
        --inFlight_;
        if (b.streamed) --streamedInFlight_;
        bytesInFlight_ -= b.cost;
        workReady_.notify_all();
    }

    void Work() {
        ISzAlloc alloc = {&HeapAllocFn, &HeapFreeFn};
        alignas(16) Byte lookBuf[kWorkerLookAheadSize];  // on the stack: see StreamSpace
        View view = {{&ViewRead, &ViewSeek}, this, 0, 0};
        CLookToRead2 look;
        LookToRead2_CreateVTable(&look, True);
        look.realStream = &view.vt;
        look.buf = lookBuf;
        look.bufSize = kWorkerLookAheadSize;

        for (;;) {
            size_t index = 0;
            {
                std::unique_lock<std::mutex> guard(lock_);
                workReady_.wait(guard, [&] { return next_ >= end_.load() || CanTake(); });
                if (next_ >= end_.load()) return;
                index = next_++;
                blocks_[index].taken = true;
                ++inFlight_;
                if (blocks_[index].streamed) ++streamedInFlight_;
                bytesInFlight_ += blocks_[index].cost;
            }
            const Block& b = blocks_[index];  // folder and entries do not change
            UInt32 cached = 0xFFFFFFFF;
            Byte* buffer = nullptr;
            size_t bufferSize = 0;
            SRes res = SZ_OK;
            UInt32 failed = b.firstFile;
            view.block = index;
            LookToRead2_INIT(&look);
            if (b.streamed) res = Stream(index, look.vt);
            // The first entry decodes the folder; every entry's checksum is checked.
            for (UInt32 i = b.firstFile; !b.streamed && res == SZ_OK && i <= b.lastFile; ++i) {
                if (db_.FileToFolder[i] != b.folder) continue;
                size_t offset = 0, length = 0;
                res = SzArEx_Extract(&db_, &look.vt, i, &cached, &buffer, &bufferSize, &offset, &length, &alloc,
                                     &alloc);
                if (res != SZ_OK) failed = i;
            }
            {
                std::lock_guard<std::mutex> guard(lock_);
                Block& done = blocks_[index];
                done.res = res;
                done.failedFile = failed;
                done.buffer = buffer;
                done.bufferSize = bufferSize;
                done.ready = true;
                if (res != SZ_OK && index + 1 < end_.load()) end_ = index + 1;  // later blocks are not needed
            }
            blockReady_.notify_all();
        }
    }

    // What a worker decodes a streamed block with: the block's decoder and
    // the ring its pieces are decoded into. Under Wine a thread's stack is
    // resident from the thread's start for its top 964 KiB, whatever the
    // thread does with it; this (with the worker's look-ahead) fits there and
    // so costs nothing the thread does not hold already, where on the heap it
    // would add its size to the peak. On Windows a stack page costs what a
    // heap page does. With too little stack left it goes on the heap.
    struct StreamSpace {
        FolderStream stream;
        alignas(16) Byte ring[kRingSlots][kChunkSize];
    };
    static constexpr size_t kStackLeftBelow = 128 << 10;  // for the decoder's own calls

    // The stack below the caller's frame.
    static size_t StackRoom() {
        MEMORY_BASIC_INFORMATION info = {};
        if (!::VirtualQuery(&info, &info, sizeof info)) return 0;
        return static_cast<size_t>(reinterpret_cast<const Byte*>(&info) - static_cast<const Byte*>(info.AllocationBase));
    }

    SRes Stream(size_t index, const ILookInStream& in) {
        if (StackRoom() >= sizeof(StreamSpace) + kStackLeftBelow) return StreamOnStack(index, in);
        std::unique_ptr<StreamSpace> space(new (std::nothrow) StreamSpace);
        if (!space) return SZ_ERROR_MEM;
        return StreamIn(*space, index, in);
    }
    __attribute__((noinline)) SRes StreamOnStack(size_t index, const ILookInStream& in) {
        StreamSpace space;
        return StreamIn(space, index, in);
    }

    // Decodes streamed block `index` piece by piece into the ring of `space`,
    // handing each piece to the writer, at most kPiecesAhead ahead of it; and
    // returns only once the writer is done with every piece (or the work is
    // given up), as the ring goes with `space`.
    SRes StreamIn(StreamSpace& space, size_t index, const ILookInStream& in) {
        const SRes res = DecodePieces(space, index, in);
        std::unique_lock<std::mutex> guard(lock_);
        workReady_.wait(guard, [&] { return blocks_[index].pieces.empty() || index >= end_.load(); });
        return res;
    }

    SRes DecodePieces(StreamSpace& space, size_t index, const ILookInStream& in) {
        const Block& b = blocks_[index];
        RINOK(space.stream.Open(db_, b.folder, &in));
        UInt64 left = b.unpackSize;
        for (size_t slot = 0; left > 0; slot = (slot + 1) % kRingSlots) {
            {
                std::unique_lock<std::mutex> guard(lock_);
                workReady_.wait(guard, [&] { return b.pieces.size() < kPiecesAhead || index >= end_.load(); });
                if (index >= end_.load()) return SZ_ERROR_READ;  // given up: the result is thrown away
            }
            // The slot's last piece is gone: at most kPiecesAhead are held,
            // the oldest of them the one after it.
            Byte* piece = space.ring[slot];
            const size_t n = static_cast<size_t>(std::min<UInt64>(kChunkSize, left));
            size_t got = 0;
            SRes res = space.stream.Read(piece, n, &got);
            if (res == SZ_OK && got != n) res = SZ_ERROR_DATA;
            left -= got;
            // What was decoded before a fault still goes to the writer.
            if (got != 0) {
                std::lock_guard<std::mutex> guard(lock_);
                blocks_[index].pieces.emplace_back(piece, got);
            }
            blockReady_.notify_all();
            if (res != SZ_OK) return res;
        }
        return SZ_OK;
    }

    static constexpr uint64_t kUnknownPosition = ~0ull;

    const CSzArEx& db_;
    ISeekInStreamPtr stream_;  // read and moved under streamLock_ only
    std::mutex streamLock_;
    uint64_t streamPosition_ = kUnknownPosition;

    std::vector<Block> blocks_;
    std::mutex lock_;
    std::condition_variable workReady_;   // a block may be taken, or the work ends
    std::condition_variable blockReady_;  // a block has been decoded
    size_t next_ = 0;                     // the next block to hand to a worker
    size_t current_ = 0;                  // the block the writer is on
    size_t inFlight_ = 0;                 // blocks handed out and not yet released
    size_t streamedInFlight_ = 0;         // of them streamed blocks
    uint64_t bytesInFlight_ = 0;
    const size_t limit_;
    const uint64_t budget_;
    std::atomic<size_t> end_;  // blocks from this index on are not decoded
    std::vector<std::thread> threads_;
    // The writer's entry: its bytes in a whole block, and how many are left.
    const Byte* whole_ = nullptr;
    UInt64 left_ = 0;
};
}  // namespace

std::unique_ptr<BlockSource> MakeBlockSource(OpenedArchive& archive, ISeekInStreamPtr stream,
                                             const ExtractOptions& options) {
    const CSzArEx& db = archive.db;
    std::vector<Block> blocks = BlocksOf(db);
    unsigned workers = options.workers ? options.workers : ExtractionProcessorCount();
    workers = static_cast<unsigned>(std::min<size_t>({workers, kMaxWorkers, blocks.size()}));
    // A streamed block packed to almost its own size is stored, not
    // compressed: decoding it is copying, and a thread to do that beside the
    // writing would cost more memory (under Wine about 1 MiB per thread) than
    // it saves time. Such archives are decoded on the calling thread.
    const bool decodingWork = std::any_of(blocks.begin(), blocks.end(), [](const Block& b) {
        return !b.streamed || b.packSize < b.unpackSize - b.unpackSize / 16;
    });
    if (!decodingWork) workers = 1;
    if (workers > 1) {
        // Streamed blocks are decoded one at a time: threads beyond one per
        // block decoded whole and one for them would only wait (and each
        // costs its stack).
        const size_t whole = static_cast<size_t>(
            std::count_if(blocks.begin(), blocks.end(), [](const Block& b) { return !b.streamed; }));
        const unsigned threads = static_cast<unsigned>(std::min<size_t>(workers, whole + 1));
        std::unique_ptr<ParallelBlocks> parallel(new (std::nothrow) ParallelBlocks(
            db, stream, std::move(blocks), workers, options.memoryBudget ? options.memoryBudget : kDefaultMemoryBudget));
        if (parallel && parallel->Start(threads)) return std::move(parallel);
    }
    return std::unique_ptr<BlockSource>(new (std::nothrow) SequentialBlocks(archive));
}

}  // namespace qvr7z
