// The payload as a 7z archive the installer's reader takes: LZMA2 in bounded
// solid blocks, executables split by BCJ2 first (their code in LZMA2, the call
// and jump addresses in small LZMA streams of their own); made from
// a folder, or from a ready archive whose blocks would cost the installer more.
// Every block is one the installer decodes as a stream (as it does every chain
// it reads, BCJ2 included), so what a block costs the installer is its
// dictionaries, not its size.
#pragma once

#include <cstdint>
#include <string>

#include "fileio.h"

namespace qvrpack {

class ProgressLine;

// The payload's default solid block and LZMA2 dictionary. The dictionary is
// what a silent install holds while it decodes, besides Wine's and the
// engine's own memory and the threads' stacks. On the benchmark payload (60 MB
// of programs, 10 MB of text) 64 MiB blocks with a 6 MiB dictionary pack it to
// 8.71 MB (8.78 MB through the x86 converter instead of BCJ2, 0.2 % more than
// with 8 MiB) and the install peaks at 21.5 MiB against NSIS's 28.7 MiB (one
// solid LZMA stream), about 2 MiB lower than with 8 MiB; a 16 MiB dictionary
// packs it 0.7 % smaller than 8 MiB but peaks about 8 MiB higher. 60 MiB of
// x86-64 programs and 160 MiB of media from a ready .7z peak at 21.5 MiB
// against NSIS's 22.3 MiB (per-file LZMA: the media stored, each program's
// dictionary filled no further than the program).
// The block size is what makes the payload smaller: 16 MiB blocks with a
// 4 MiB dictionary gave 9.23 MB, 64 MiB blocks with it 8.84 MB.
constexpr uint32_t kDefaultSolidBlockBytes = 64u << 20;
constexpr uint32_t kDefaultDictionaryBytes = 6u << 20;

struct PayloadOptions {
    uint32_t solidBlockBytes = kDefaultSolidBlockBytes;  // unpacked bytes per solid block at most
    // LZMA2 dictionary (no larger than the block it packs): the installer holds
    // one per solid block it decodes, so it bounds the installer's memory.
    uint32_t dictionaryBytes = kDefaultDictionaryBytes;
    int level = 7;                         // LZMA level, 0..9
    uint64_t latestTime = 0;               // FILETIME; later file times are clamped to it (0: none)
    // Told how many of the payload's bytes are compressed (null: no progress).
    // PackFolder makes it through `makeProgress` once it knows the total.
    ProgressLine* (*makeProgress)(uint64_t total, size_t files, void* context) = nullptr;
    void* progressContext = nullptr;
};

struct PayloadStats {
    size_t files = 0;
    size_t folders = 0;
    size_t blocks = 0;
    uint64_t unpacked = 0;
};

// Packs every file and folder below `root`. Throws PackError.
Bytes PackFolder(const std::wstring& root, const PayloadOptions& options, PayloadStats* stats = nullptr);

// A ready archive (checked by CheckArchive) re-encoded into the packer's own
// blocks: every entry keeps its name, data, time and attribute word (as
// stored), and the listing keeps its order; files with data go into blocks in
// that order. Files from a block packed to almost its own size (what does not
// compress) go into blocks of LZMA2's uncompressed chunks, as the encoder
// would write them after a search that finds nothing. Throws
// PackError(kExitPayload) naming `what` when the archive cannot be decoded or
// a file does not match its checksum.
Bytes RepackArchive(const Bytes& ready, const std::string& what, const PayloadOptions& options,
                    PayloadStats* stats = nullptr);

// True for names the branch converters help: Windows programs and libraries.
bool IsX86Executable(const std::wstring& name);

}  // namespace qvrpack
