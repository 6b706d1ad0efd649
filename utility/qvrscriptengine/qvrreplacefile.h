// Replacing a file that a running program holds open.
//
// A program that runs from the install folder keeps its files open or
// mapped: they can be neither overwritten nor deleted, but most of them can
// still be renamed. Such a file is moved aside in its own folder (same
// volume, so the rename never turns into a copy), the new file is written
// under the real name, and the old one is deleted at the next restart. A file
// that cannot even be renamed gets its new content beside it, put in place
// by the system at the next restart. Either way the run records that a
// restart is needed (qvrrun::NoteRestartNeeded), which the installer reports
// with its exit code.
#pragma once

#include <windows.h>

#include <string>

namespace qvrreplace {

// Errors of opening a file for writing that mean "held by someone else" (a
// sharing violation, a mapped or running image, a lock), as opposed to a
// missing folder or a full disk.
bool IsHeldOpenError(DWORD error);

// Frees `path` for a new file when the file there is held open: renames it to
// a new name in the same folder and schedules that name for deletion at the
// next restart. True when nothing is at `path` any more.
bool MoveAside(const std::wstring& path);

enum class Outcome {
    kWritten,          // the new bytes are under the real name now
    kAtRestart,        // the new bytes wait beside it; the system puts them in place at the next restart
    kNotCreated,       // the file could not be created (no folder, no right, held and not replaceable)
    kNotWritten,       // created, but its bytes could not be written whole: removed again
};

// Writes `size` bytes to `path`, whole or not at all, replacing a held-open
// file as described above. `what` names the caller in the log. On failure no
// partial file is left under any name and the last error says why.
Outcome WriteWhole(const std::wstring& path, const void* bytes, DWORD size, const wchar_t* what);

}  // namespace qvrreplace
