/*
 * Prints the packager's text and drives ProgressLine, which turns byte counts into progress text.
 * On Windows a console receives UTF-16 directly and any other handle receives UTF-8; on other
 * systems UTF-8 is always written. One mutex guards all of a ProgressLine's state, so Update may
 * be called from worker threads. Finish prints the 100 % line once and makes later updates do
 * nothing.
 */
#include "progress.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <unistd.h>
#endif

#include "fileio.h"

namespace qvrpack {

#ifdef _WIN32
void PrintText(const std::wstring& text, bool error) {
    const HANDLE h = ::GetStdHandle(error ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
    DWORD mode = 0, written = 0;
    // GetConsoleMode fails on a redirected handle, which sends the text to the UTF-8 branch; write
    // errors are ignored.
    if (h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode)) {
        ::WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
        return;
    }
    const std::string utf8 = WideToUtf8(text);
    if (h && h != INVALID_HANDLE_VALUE) ::WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
}

bool OutputIsConsole() {
    DWORD mode = 0;
    const HANDLE h = ::GetStdHandle(STD_OUTPUT_HANDLE);
    return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}
#else
// UTF-8 to the terminal, file or pipe alike.
void PrintText(const std::wstring& text, bool error) {
    const std::string utf8 = WideToUtf8(text);
    const int fd = error ? 2 : 1;
    size_t done = 0;
    // write may accept only part of the buffer, so the loop resumes from done; an error or a
    // zero-byte write drops the rest.
    while (done < utf8.size()) {
        const ssize_t n = ::write(fd, utf8.data() + done, utf8.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

bool OutputIsConsole() { return ::isatty(1) != 0; }
#endif

ProgressLine::ProgressLine(std::wstring what, uint64_t total, bool console)
    : what_(std::move(what)), total_(total), console_(console) {}

std::wstring ProgressLine::Text(const std::wstring& what, uint64_t done, uint64_t total) {
    if (done > total) done = total;
    const uint64_t percent = total ? done * 100 / total : 100;
    const uint64_t mib = 1u << 20;
    std::wstring amount;
    // Example: a total of 400 MiB with 168 MiB done gives "42% (168 of 400 MiB)". Totals under 10
    // MiB are shown in KiB, and a total of 0 reads as 100%.
    if (total >= 10 * mib)
        amount = std::to_wstring(done / mib) + L" of " + std::to_wstring(total / mib) + L" MiB";
    else
        amount = std::to_wstring(done / 1024) + L" of " + std::to_wstring(total / 1024) + L" KiB";
    return what + L": " + std::to_wstring(percent) + L"% (" + amount + L")";
}

void ProgressLine::Update(uint64_t done) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    if (done > total_) done = total_;
    const int percent = total_ ? static_cast<int>(done * 100 / total_) : 100;
    if (console_) {
        // At most five writes a second; every percentage is not worth a write.
        const auto now = std::chrono::steady_clock::now();
        if (percent == shownPercent_ || now - lastWrite_ < std::chrono::milliseconds(200)) return;
        lastWrite_ = now;
        shownPercent_ = percent;
        // The trailing spaces blank out what a longer earlier line left behind the carriage
        // return.
        PrintText(L"\r" + Text(what_, done, total_) + L"   ");
    } else {
        const int tenth = percent / 10;
        // shownTenth_ starts at 0, so log lines appear only at 10 % to 90 %, each at most once.
        if (tenth <= shownTenth_ || tenth >= 10) return;  // 100 % is Finish's
        shownTenth_ = tenth;
        PrintText(Text(what_, done, total_) + L"\n");
    }
}

void ProgressLine::Finish() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished_) return;
    finished_ = true;
    PrintText((console_ ? L"\r" : L"") + Text(what_, total_, total_) + (console_ ? L"   \n" : L"\n"));
}

}  // namespace qvrpack
