// An installation that dies in the middle of an extraction, for the journal's
// tests: opens the run's change journal for <install folder>, extracts
// <archive> there with the journal's hooks as the script function sets them
// (all entries recorded together first), and ends the process at once,
// without committing or rolling back, when <files> files have been written
// (before the next one is touched; -1: after the whole archive).
//
//   qvrjournalchild <install folder> <product> <archive> <files>
//
// Exit codes: 9 the process ended itself as asked; 2 bad arguments; 3 the
// journal could not be opened; 4 the archive could not be read; 5 the
// extraction ended early for another reason.
#include <windows.h>

#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "archive/qvr7z.h"
#include "nqpublic/nqbase/nqhandle.h"
#include "utility/qvrscriptengine/qvrjournal.h"

namespace {

[[noreturn]] void Die() {
    ::TerminateProcess(::GetCurrentProcess(), 9);
    ::ExitProcess(9);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 5) return 2;
    const std::wstring folder = argv[1];
    const long files = std::wcstol(argv[4], nullptr, 10);
    if (!qvrjournal::Begin(folder, argv[2])) return 3;
    // As the script's Lua_CreateDirectory makes it.
    if (!qvrjournal::BeforeCreate(folder, true) ||
        (!::CreateDirectoryW(folder.c_str(), nullptr) && ::GetLastError() != ERROR_ALREADY_EXISTS))
        return 3;

    nq::unique_hfile archive(::CreateFileW(argv[3], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                           FILE_ATTRIBUTE_NORMAL, nullptr));
    LARGE_INTEGER size = {};
    if (!archive || !::GetFileSizeEx(archive.get(), &size)) return 4;
    CFileRangeInStream in(archive.get(), 0, static_cast<uint64_t>(size.QuadPart));

    long written = 0;
    ExtractOptions options;
    options.beforeCreateAll = [](const std::vector<std::pair<std::wstring, bool>>& entries) {
        return qvrjournal::BeforeCreateAll(entries);
    };
    options.beforeCreate = [&](const wchar_t* path, bool isDirectory) {
        if (!isDirectory && written == files) Die();
        return qvrjournal::BeforeCreate(path, isDirectory);
    };
    const int code = Extract7zToDirectory(&in.vt, folder.c_str(), [&](const wchar_t*) { ++written; },
                                          [](const wchar_t*, DWORD) { return 2; }, options);
    if (code != 0) return 5;
    Die();
}
