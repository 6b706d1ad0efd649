#include "qvrreplacefile.h"

#include <shlwapi.h>

#include <atomic>

#include "../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../nqpublic/nqbase/nqhandle.h"
#include "qvrjournal.h"
#include "qvrrunresult.h"
#include "qvrscriptargs.h"

namespace qvrreplace {
namespace {

std::atomic<unsigned> g_counter{0};

std::wstring Hex(unsigned long value) {
    wchar_t digits[9];
    int n = 8;
    digits[n] = L'\0';
    do {
        digits[--n] = L"0123456789abcdef"[value & 15];
        value >>= 4;
    } while (value && n > 0);
    return digits + n;
}

// A name in the folder of `path` that is not taken yet:
// "<path>.~<process id><counter><tick>.<suffix>".
std::wstring SideName(const std::wstring& path, const wchar_t* suffix) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::wstring candidate = path + L".~" + Hex(::GetCurrentProcessId()) + Hex(g_counter++) +
                                       Hex(::GetTickCount()) + L"." + suffix;
        if (::GetFileAttributesW(candidate.c_str()) == INVALID_FILE_ATTRIBUTES &&
            ::GetLastError() == ERROR_FILE_NOT_FOUND)
            return candidate;
    }
    return std::wstring();
}

bool Exists(const std::wstring& path) { return ::GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

void ClearReadOnly(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY))
        ::SetFileAttributesW(path.c_str(), attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY));
}

// Writes the bytes to a file that must not exist yet (`create` CREATE_NEW) or
// may (CREATE_ALWAYS); removes it again when it could not be written whole.
// `error` is the reason, `created` tells whether the file was created.
bool WriteFileWhole(const std::wstring& path, DWORD create, const void* bytes, DWORD size, DWORD* error,
                    bool* created) {
    nq::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, create, FILE_ATTRIBUTE_NORMAL, nullptr));
    *created = static_cast<bool>(file);
    if (!file) {
        *error = ::GetLastError();
        return false;
    }
    *error = 0;
    DWORD written = 0;
    bool ok = (bytes || size == 0) && ::WriteFile(file.get(), bytes, size, &written, nullptr) && written == size;
    // Data the system held back may fail to reach the disk only at the close.
    if (!::CloseHandle(file.release())) ok = false;
    if (!ok) {
        *error = ::GetLastError();
        ::DeleteFileW(path.c_str());  // never left truncated under its name
    }
    return ok;
}

}  // namespace

bool IsHeldOpenError(DWORD error) {
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_ACCESS_DENIED ||
           error == ERROR_USER_MAPPED_FILE;
}

bool MoveAside(const std::wstring& path) {
    if (!Exists(path)) return true;
    if (::GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_DIRECTORY) return false;
    const std::wstring aside = SideName(path, L"old");
    // The name aside is the run's own new file (the journal keeps the
    // original's bytes): a rollback removes it, and takes its deletion at the
    // restart off the list.
    if (aside.empty() || !qvrjournal::BeforeCreateTemp(aside) || !::MoveFileExW(path.c_str(), aside.c_str(), 0)) {
        LOG_INFO("{} is held open and cannot be moved aside: error {}", WideToAnsi(path), ::GetLastError());
        return false;
    }
    ::SetFileAttributesW(aside.c_str(), FILE_ATTRIBUTE_HIDDEN);
    LOG_INFO("{} is held open: moved aside to {}", WideToAnsi(path), WideToAnsi(aside));
    if (qvrjournal::BeforeDeleteAtRestart(aside) && ::MoveFileExW(aside.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        qvrrun::NoteRestartNeeded((L"delete " + aside).c_str());
    else
        LOG_INFO("{} cannot be scheduled for deletion at the next restart: error {}", WideToAnsi(aside),
                 ::GetLastError());
    return true;
}

Outcome WriteWhole(const std::wstring& path, const void* bytes, DWORD size, const wchar_t* what) {
    ClearReadOnly(path);
    DWORD error = 0;
    bool created = false;
    auto fail = [&](const char* why, const std::wstring& file) {
        LOG_INFO("{}: {} {}: error {}", WideToAnsi(what), WideToAnsi(file), why, error);
        ::SetLastError(error);
        return created ? Outcome::kNotWritten : Outcome::kNotCreated;
    };
    if (WriteFileWhole(path, CREATE_ALWAYS, bytes, size, &error, &created)) return Outcome::kWritten;
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    if (created || !IsHeldOpenError(error) || attributes == INVALID_FILE_ATTRIBUTES ||
        (attributes & FILE_ATTRIBUTE_DIRECTORY))
        return fail(created ? "could not be written whole and was removed" : "cannot be created", path);

    // Held open: the old file moves aside and the new one takes its name.
    if (MoveAside(path)) {
        if (WriteFileWhole(path, CREATE_NEW, bytes, size, &error, &created)) return Outcome::kWritten;
        return fail("cannot be written after the old file was moved aside", path);
    }

    // Not even a rename: the new bytes wait beside it for the next restart.
    const std::wstring side = SideName(path, L"new");
    if (side.empty()) return fail("is held open and no name is free beside it", path);
    if (!qvrjournal::BeforeCreateTemp(side)) return fail("is held open and the journal refused its replacement", side);
    if (!WriteFileWhole(side, CREATE_NEW, bytes, size, &error, &created))
        return fail("is held open and its replacement cannot be written", side);
    if (!qvrjournal::BeforeReplaceAtRestart(side, path) ||
        !::MoveFileExW(side.c_str(), path.c_str(), MOVEFILE_DELAY_UNTIL_REBOOT | MOVEFILE_REPLACE_EXISTING)) {
        error = ::GetLastError();
        ::DeleteFileW(side.c_str());
        created = false;
        return fail("is held open and its replacement cannot be scheduled for the next restart", path);
    }
    ::SetFileAttributesW(side.c_str(), FILE_ATTRIBUTE_HIDDEN);
    LOG_INFO("{}: {} is held open: the new file {} replaces it at the next restart", WideToAnsi(what),
             WideToAnsi(path), WideToAnsi(side));
    qvrrun::NoteRestartNeeded((L"replace " + path + L" with " + side).c_str());
    return Outcome::kAtRestart;
}

}  // namespace qvrreplace
