// What the packager prints while it works: plain output lines, and the
// progress of a long step. On a console the progress is one line rewritten
// in place; written to a log or a pipe it is a plain line at every tenth.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

namespace qvrpack {

// Writes text to standard output (stderr with `error`): UTF-16 to a console,
// UTF-8 to a file or pipe.
void PrintText(const std::wstring& text, bool error = false);
// True when standard output is a console (a terminal).
bool OutputIsConsole();

class ProgressLine {
public:
    // `what` leads every line ("packing payload"); `total` is the work in bytes.
    ProgressLine(std::wstring what, uint64_t total, bool console);
    ProgressLine(const ProgressLine&) = delete;
    ProgressLine& operator=(const ProgressLine&) = delete;

    // Reports `done` bytes of `total`; from any thread.
    void Update(uint64_t done);
    // The last line (100 %), ending the rewritten line on a console.
    void Finish();

    // The text of one progress line ("packing payload: 42% (168 of 400 MiB)").
    static std::wstring Text(const std::wstring& what, uint64_t done, uint64_t total);

private:
    std::wstring what_;
    uint64_t total_;
    bool console_;
    std::mutex mutex_;
    int shownPercent_ = -1;   // console: the last percentage written
    int shownTenth_ = 0;      // log: the last tenth written
    std::chrono::steady_clock::time_point lastWrite_{};
    bool finished_ = false;
};

}  // namespace qvrpack
