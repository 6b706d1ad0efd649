// Script functions for files and directories, and the engine's recursive
// delete behind Lua_DelFileRecursive and Lua_DelFileRecursiveEx.
//
// Paths are expanded (ExpandPath) unless stated otherwise. Copy, move and the
// two plain deletes go through SHFileOperationW with fixed flag words; none
// sets FOF_ALLOWUNDO, so deletions are permanent.
#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>
#include <shlwapi.h>

#include <string>
#include <vector>

#include "../../nqpublic/nqbase/com/nqcomdemand.h"
#include "../../nqpublic/nqbase/log/nqbaselog.h"
#include "../../nqpublic/nqbase/nqhandle.h"
#include "../../nqpublic/nqbase/nqnofollow.h"
#include "../base/qvrprocesstoolhelp.h"
#include "../base/qvrprotectedfolders.h"
#include "qvrjournal.h"
#include "qvrmsgbox.h"
#include "qvrrunresult.h"
#include "qvrscriptapi.h"
#include "qvrscriptargs.h"
#include "qvrscriptengine.h"

namespace {

const wchar_t kNotExists[] = L"Fun:%s, Description:%s it's not exists!\r\n";
const wchar_t kShellOpError[] = L"SHFileOperation error code : %#x\r\n";
// The question of Lua_DeleteFile, around the path.
const wchar_t kDeleteQuestionHead[] = L"无法删除\"";
const wchar_t kDeleteQuestionTail[] = L"\"，可能是被占用，请关闭占用程序后点击重试或者点击忽略在卸载完成之后手动删除！";
const wchar_t kDeleteCaption[] = L"提示";

// SHFileOperationW flag words.
constexpr FILEOP_FLAGS kCopyFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR;                      // 0x214
constexpr FILEOP_FLAGS kMoveFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;      // 0x614
constexpr FILEOP_FLAGS kDeleteFlags = FOF_SILENT | FOF_NOCONFIRMATION;                                         // 0x14
constexpr FILEOP_FLAGS kQuietDeleteFlags = FOF_SILENT | FOF_NOCONFIRMATION | FOF_NOCONFIRMMKDIR | FOF_NOERRORUI;  // 0x614
static_assert(kCopyFlags == 0x214 && kMoveFlags == 0x614 && kDeleteFlags == 0x14 && kQuietDeleteFlags == 0x614,
              "flag words");

bool Exists(const std::wstring& path) { return ::PathFileExistsW(path.c_str()) != FALSE; }

// One shell file operation on single names. The names are copied with a
// second terminating zero (the operation takes lists ended by an empty name).
// In an unattended run the shell's own error dialogs are off as well.
int ShellFileOperation(UINT func, const std::wstring& from, const std::wstring* to, FILEOP_FLAGS flags) {
    nq::need_com();
    if (qvrbox::Suppressed()) flags |= FOF_NOERRORUI;
    const std::wstring fromList = from + L'\0';
    const std::wstring toList = to ? *to + L'\0' : std::wstring();
    SHFILEOPSTRUCTW op = {};
    op.hwnd = nullptr;
    op.wFunc = func;
    op.pFrom = fromList.c_str();
    op.pTo = to ? toList.c_str() : nullptr;
    op.fFlags = flags;
    op.fAnyOperationsAborted = FALSE;
    op.hNameMappings = nullptr;
    op.lpszProgressTitle = nullptr;
    return ::SHFileOperationW(&op);
}

// The source check shared by copy, move and rename.
bool SourceExists(const wchar_t* function, const std::wstring& source) {
    if (Exists(source)) return true;
    DebugTrace(kNotExists, function, source.c_str());
    return false;
}

// The destination check shared by copy, move and rename: an empty destination
// (none given, or an expansion that did not fit) names no place. The shell
// operation would take it for the current directory.
bool DestinationGiven(const wchar_t* function, const std::wstring& destination) {
    if (!destination.empty()) return true;
    DebugTrace(kNotExists, function, destination.c_str());
    return false;
}

// Copy and move: source check, then the shell operation and its two outcomes.
int CopyOrMove(lua_State* L, const wchar_t* function, UINT func, FILEOP_FLAGS flags, const wchar_t* doneFormat,
               const wchar_t* failedFormat) {
    bool ok = false;
    {
        const std::wstring source = qvrargs::Path(L, 1);
        const std::wstring destination = qvrargs::Path(L, 2);
        if (SourceExists(function, source) && DestinationGiven(function, destination) &&
            qvrjournal::BeforeMoveOrCopy(source, destination, func == FO_COPY)) {
            const int result = ShellFileOperation(func, source, &destination, flags);
            ok = result == 0;
            if (ok) {
                DebugTrace(doneFormat, source.c_str(), destination.c_str());
            } else {
                DebugTrace(failedFormat, source.c_str(), destination.c_str());
                DebugTrace(kShellOpError, result);
                // What the journal set aside for it comes back at once: a run
                // that goes on and completes keeps the file it had.
                qvrjournal::AfterFailedMoveOrCopy(source, destination);
            }
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

// Full path name of `path` (GetFullPathNameW), or the path itself when that
// fails or does not fit.
std::wstring FullPath(const wchar_t* path) {
    wchar_t full[MAX_PATH] = {};
    const DWORD n = ::GetFullPathNameW(path, MAX_PATH, full, nullptr);
    return n == 0 || n >= MAX_PATH ? std::wstring(path) : std::wstring(full);
}

std::wstring WithoutTrailingSeparators(std::wstring path) {
    while (path.size() > 1 && (path.back() == L'\\' || path.back() == L'/') && path[path.size() - 2] != L':')
        path.pop_back();
    return path;
}

// A directory that is (or holds) the process's current directory cannot be
// removed: move the current directory to its parent first. `path` is a full
// path name.
void LeaveDirectory(const std::wstring& path) {
    wchar_t current[MAX_PATH] = {};
    const DWORD n = ::GetCurrentDirectoryW(MAX_PATH, current);
    if (n == 0 || n >= MAX_PATH) return;
    const std::wstring a = WithoutTrailingSeparators(current);
    const std::wstring b = WithoutTrailingSeparators(path);
    const bool inside = a.size() > b.size() && (a[b.size()] == L'\\' || b.back() == L'\\') &&
                        ::CompareStringOrdinal(a.c_str(), static_cast<int>(b.size()), b.c_str(), -1, TRUE) == CSTR_EQUAL;
    if (!inside && ::CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) != CSTR_EQUAL) return;
    wchar_t parent[MAX_PATH] = {};
    if (b.size() >= MAX_PATH) return;
    b.copy(parent, b.size());
    if (::PathRemoveFileSpecW(parent)) ::SetCurrentDirectoryW(parent);
}

// The reason a file that the run's journal would not keep was left alone: a
// stop, or (as the delete itself would have failed) why it cannot be opened
// for deletion.
DWORD NotKeptError(const std::wstring& path) {
    if (qvrjournal::StopRequested()) return ERROR_CANCELLED;
    const nq::unique_hfile probe(::CreateFileW(path.c_str(), DELETE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                               nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    return probe ? ERROR_WRITE_FAULT : ::GetLastError();
}

// The recursive delete shared by DeleteDirectories and DeleteDirectoriesEx.
// `path` is a full path name: a directory, a file, or a pattern with wildcards
// in its last part. Each child is opened relative to its folder's handle and
// decided on from that handle (nq::nofollow::RemoveTree): a link inside is
// removed without being entered, a folder swapped for a link meanwhile is
// left. Each file or folder that could not be removed is reported. With
// `journal` every entry is entered in the run's journal on its own before it
// goes, so that one file that cannot be kept (held open without sharing)
// stays while everything else is deleted, as without a journal, and the
// rollback puts back all that was deleted; a stop asked for meanwhile leaves
// the rest.
void DeleteTree(const wchar_t* name, const std::wstring& path, ScriptCallback* onFailure, bool journal) {
    DebugTrace(L"%s %s", name, path.c_str());
    const nq::nofollow::FailureFn report = [onFailure](const std::wstring& failed, DWORD error) {
        if (onFailure && *onFailure) onFailure->Call({CallbackArg::Path(failed.c_str()), CallbackArg::Number(error)});
    };
    nq::nofollow::BeforeFn keep;
    if (journal) {
        keep = [](const std::wstring& entry, bool, DWORD* error) {
            if (!qvrjournal::BeforeDelete(entry)) {
                *error = NotKeptError(entry);
                return nq::nofollow::Before::kLeave;
            }
            // Moved into the journal, or copied there and still to go.
            return Exists(entry) ? nq::nofollow::Before::kDelete : nq::nofollow::Before::kGone;
        };
    }
    const std::wstring pattern = ::PathFindFileNameW(path.c_str());
    if (pattern.find_first_of(L"*?") == std::wstring::npos) {
        LeaveDirectory(path);
        nq::nofollow::RemoveTree(WithoutTrailingSeparators(path), report, {}, keep);
        return;
    }
    // A pattern: every child of its folder that matches, each as a tree.
    const std::wstring folder = WithoutTrailingSeparators(path.substr(0, path.size() - pattern.size()));
    DWORD error = ERROR_SUCCESS;
    const nq::unique_handle handle = nq::nofollow::OpenFolder(folder, 0, &error);
    std::vector<nq::nofollow::Entry> entries;
    if (!handle || !nq::nofollow::List(handle.get(), &entries, &error)) return;
    const std::wstring base = folder.back() == L'\\' ? folder : folder + L"\\";
    for (const nq::nofollow::Entry& entry : entries) {
        if (!::PathMatchSpecW(entry.name.c_str(), pattern.c_str())) continue;
        LeaveDirectory(base + entry.name);
        nq::nofollow::RemoveTree(base + entry.name, report, {}, keep);
        if (journal && qvrjournal::StopRequested()) break;
    }
}

// True when `path` is a link (a reparse point: symbolic link, junction, mount point).
bool IsLink(const std::wstring& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT);
}

// A path that is itself a link is not deleted through: what it leads to is
// not the script's to remove (an install folder made a link to the user's
// documents must not empty them). True, with a debug line, when refused.
bool RefuseLink(const wchar_t* function, const std::wstring& path) {
    if (!IsLink(WithoutTrailingSeparators(path))) return false;
    DebugTrace(L"%s refuses to delete through the link %s\r\n", function, path.c_str());
    LOG_INFO("{} is a link; it was not deleted through", WideToAnsi(path));
    return true;
}

// The deletes that remove or empty a whole folder refuse the protected
// folders (the Windows folder and everything below it, Program Files, the
// user's profile and known folders...; see qvrfolders): a script whose
// install folder was set to one of them must not empty it. `path` is a
// folder, a file or a pattern with wildcards in its last part (which would
// empty the pattern's folder). True, with a debug line, when refused.
bool RefuseProtected(const wchar_t* function, const std::wstring& path) {
    std::wstring folder;
    if (::PathIsDirectoryW(path.c_str())) {
        folder = path;
    } else if (std::wstring(::PathFindFileNameW(path.c_str())).find_first_of(L"*?") != std::wstring::npos) {
        folder = path.substr(0, ::PathFindFileNameW(path.c_str()) - path.c_str());
    } else {
        return false;  // a single file
    }
    const qvrfolders::Refusal refusal = qvrfolders::Protected().Classify(folder);
    if (refusal == qvrfolders::Refusal::kNone || refusal == qvrfolders::Refusal::kEmpty ||
        refusal == qvrfolders::Refusal::kRelative)
        return false;
    DebugTrace(L"%s refuses to delete the protected folder %s (%s)\r\n", function, path.c_str(),
               qvrfolders::Describe(refusal));
    // In the log too: run as SYSTEM, the profile and temporary folders of
    // the account lie below the Windows folder, so that a script's clean-up
    // of them is refused on every such run.
    LOG_INFO("step refused, nothing deleted: {} is a protected folder ({}) [{}]", WideToAnsi(path),
             WideToAnsi(qvrfolders::Describe(refusal)), WideToAnsi(function));
    return true;
}

// Both recursive deletes refuse a drive or share root (a script whose install
// folder was set to "D:\" must not empty the drive) and the other protected
// folders.
void DeleteDirectoriesImpl(const wchar_t* name, const wchar_t* path, ScriptCallback* onFailure) {
    const std::wstring full = FullPath(path);
    if (::PathIsRootW(full.c_str())) {
        DebugTrace(L"%s refuses to delete the root %s\r\n", name, full.c_str());
        LOG_INFO("step refused, nothing deleted: {} is the root of a drive [{}]", WideToAnsi(full), WideToAnsi(name));
        return;
    }
    if (RefuseProtected(name, full) || RefuseLink(name, full)) return;
    DeleteTree(name, full, onFailure, qvrjournal::Active());
}

// The delete of Lua_DeleteFile and Lua_DeleteFileEx: a file by the shell, a
// folder with everything in it by the engine's own tree delete. The shell's
// delete follows the directory links inside a folder into the folders they
// lead to (Wine's empties them), and a link may be made after any check of
// the folder; the tree delete removes a link and never enters it. 0 on
// success, as the shell reports it.
int DeletePath(const wchar_t* function, const std::wstring& path, FILEOP_FLAGS flags) {
    const std::wstring full = FullPath(path.c_str());
    if (::PathIsDirectoryW(full.c_str())) {
        DeleteTree(function, full, nullptr, false);  // the caller kept the folder in the journal
        return Exists(full) ? ERROR_DIR_NOT_EMPTY : 0;
    }
    return ShellFileOperation(FO_DELETE, path, nullptr, flags);
}

}  // namespace

void QVRScriptEngine::DeleteDirectories(const wchar_t* path) {
    DeleteDirectoriesImpl(L"QVRScriptEngine::DeleteDirectories", path, nullptr);
}

void QVRScriptEngine::DeleteDirectoriesEx(const wchar_t* path, ScriptCallback* onFailure) {
    DeleteDirectoriesImpl(L"QVRScriptEngine::DeleteDirectoriesEx", path, onFailure);
}

int Lua_CreateDirectory(lua_State* L) {
    bool ok = true;
    {
        const std::wstring path = qvrargs::Path(L, 1);
        const DWORD attributes = ::GetFileAttributesW(path.c_str());
        if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
            // A junction or link where the folder should be: what is put in
            // it would land wherever it points.
            DebugTrace(L"Lua_CreateDirectory: %s is a link, not a folder\r\n", path.c_str());
            ok = false;
        } else if (Exists(path)) {
            // There already: nothing to do.
        } else if (!qvrjournal::BeforeCreate(path, true)) {
            // Not entered in the run's journal (its write failed, or the
            // installation is stopping): not created either.
            DebugTrace(L"Lua_CreateDirectory: %s was not created (refused by the run's journal)\r\n", path.c_str());
            LOG_INFO("folder not created, the change journal refused it: {}", WideToAnsi(path));
            ok = false;
        } else {
            CProcessToolHelp::CreateDirectoryChain(path.c_str());
            ok = Exists(path);
            if (ok)
                DebugTrace(L"Create Directory %s!\r\n", path.c_str());
            else
                DebugTrace(kNotExists, L"Lua_CreateDirectory", path.c_str());
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

int Lua_CopyFile(lua_State* L) {
    return CopyOrMove(L, L"Lua_CopyFile", FO_COPY, kCopyFlags, L"Copy %s to %s !", L"Copy %s to %s failed!");
}

int Lua_MoveFile(lua_State* L) {
    return CopyOrMove(L, L"Lua_MoveFile", FO_MOVE, kMoveFlags, L"Move %s to %s !", L"Move %s to %s failed!");
}

int Lua_RenameFile(lua_State* L) {
    bool ok = false;
    {
        const std::wstring source = qvrargs::Path(L, 1);
        const std::wstring destination = qvrargs::Path(L, 2);
        if (SourceExists(L"Lua_RenameFile", source) && DestinationGiven(L"Lua_RenameFile", destination) &&
            qvrjournal::BeforeMoveOrCopy(source, destination, false)) {
            ok = ::MoveFileExW(source.c_str(), destination.c_str(), MOVEFILE_REPLACE_EXISTING) != FALSE;
            DebugTrace(ok ? L"MoveFile %s to %s !" : L"MoveFile %s to %s failed!", source.c_str(),
                       destination.c_str());
            if (!ok) qvrjournal::AfterFailedMoveOrCopy(source, destination);
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

// Deletes the path; when that fails, asks the user to close the program that
// holds it: Abort ends the process, Retry tries again, Ignore gives true. With
// boxes suppressed the question answers its default, Abort.
int Lua_DeleteFile(lua_State* L) {
    bool ok = true;
    {
        const std::wstring path = qvrargs::Path(L, 1);
        for (;;) {
            if (!Exists(path)) break;
            // The shell deletes a folder with everything in it.
            if (RefuseProtected(L"Lua_DeleteFile", FullPath(path.c_str())) || RefuseLink(L"Lua_DeleteFile", path)) {
                ok = false;
                break;
            }
            // Kept aside for the rollback (moved away whole when it can be).
            // One that can be neither moved nor read is held by a program:
            // it is not deleted, and the question below is asked.
            const bool kept = qvrjournal::BeforeDelete(path);
            if (kept && !Exists(path)) break;
            const int code = kept ? DeletePath(L"Lua_DeleteFile", path, kDeleteFlags) : ERROR_SHARING_VIOLATION;
            if (code == 0) break;

            const std::wstring text = kDeleteQuestionHead + path + kDeleteQuestionTail;
            const int answer = qvrbox::Show(text, kDeleteCaption, MB_ICONQUESTION | MB_ABORTRETRYIGNORE);
            if (answer == IDABORT) {
                // Answered by the user, the installation was cancelled; as the
                // default of an unattended run, the file could not be removed.
                qvrrun::Exit(qvrbox::Suppressed() ? qvrrun::Failure::kWrite : qvrrun::Failure::kAborted);
            }
            if (answer == IDRETRY) continue;
            ok = answer == IDIGNORE;
            DebugTrace(L"Delete %s failed!\r\n", path.c_str());
            DebugTrace(kShellOpError, code);
            break;
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

int Lua_DeleteFileEx(lua_State* L) {
    bool ok = true;
    {
        const std::wstring path = qvrargs::Path(L, 1);
        if (Exists(path))
            ok = !RefuseProtected(L"Lua_DeleteFileEx", FullPath(path.c_str())) &&
                 !RefuseLink(L"Lua_DeleteFileEx", path) && qvrjournal::BeforeDelete(path) &&
                 (!Exists(path) || DeletePath(L"Lua_DeleteFileEx", path, kQuietDeleteFlags) == 0);
    }
    lua_pushboolean(L, ok);
    return 1;
}

int Lua_DelFileRecursive(lua_State* L) {
    DebugTrace(L"Lua_DelFileRecursive");
    {
        const std::wstring path = qvrargs::Path(L, 1);
        if (!Exists(path)) {
            lua_pushboolean(L, 1);
            return 1;
        }
        if (::PathIsDirectoryW(path.c_str())) {
            DebugTrace(L"PathIsDirectoryW");
            QVRScriptEngine::DeleteDirectories(path.c_str());
        } else {
            DebugTrace(L"Path is file!");
            if (qvrjournal::BeforeDelete(path)) ::DeleteFileW(path.c_str());
        }
    }
    return 0;
}

int Lua_DelFileRecursiveEx(lua_State* L) {
    DebugTrace(L"Lua_DelFileRecursiveEx");
    const int top = lua_gettop(L);
    bool missing = false;
    {
        // The failure callback is the last argument when it is a function; the
        // reference is released when this block ends, on every path.
        ScriptCallback onFailure(L, top >= 1 ? top : 1);
        const std::wstring path = qvrargs::Path(L, 1);
        if (!Exists(path)) {
            missing = true;
        } else if (::PathIsDirectoryW(path.c_str())) {
            DebugTrace(L"PathIsDirectoryW");
            QVRScriptEngine::DeleteDirectoriesEx(path.c_str(), &onFailure);
        } else {
            DebugTrace(L"Path is file!");
            const bool deleted = qvrjournal::BeforeDelete(path) && (!Exists(path) || ::DeleteFileW(path.c_str()));
            if (!deleted && onFailure) {
                const DWORD err = ::GetLastError();
                onFailure.Call({CallbackArg::Path(path.c_str()), CallbackArg::Number(err)});
            }
        }
    }
    if (missing) {
        lua_pushboolean(L, 1);
        return 1;
    }
    return 0;
}

int Lua_DeleteFileAfterReboot(lua_State* L) {
    DebugTrace(L"Lua_DeleteFileAfterReboot");
    bool ok = true;
    {
        const std::wstring path = qvrargs::Path(L, 1);
        if (Exists(path)) {
            ok = qvrjournal::BeforeDeleteAtRestart(path) &&
                 ::MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT) != FALSE;
            if (ok) qvrrun::NoteRestartNeeded((L"delete " + path).c_str());
        }
    }
    lua_pushboolean(L, ok);
    return 1;
}

int Lua_PathFileExists(lua_State* L) {
    bool exists = false;
    {
        const std::wstring path = qvrargs::Text(L, 1);  // not expanded
        exists = Exists(path);
    }
    lua_pushboolean(L, exists);
    return 1;
}

// A name that does not exist yet, made from the argument by the shell's
// numbering, "name (n).ext". The shell is handed the folder and the file name
// as its template, the form every shell implementation understands (without a
// template some take the folder for the file and lose the extension).
int Lua_PathYetAnotherMakeUniqueName(lua_State* L) {
    wchar_t unique[MAX_PATH + 1] = {};
    {
        const std::wstring path = qvrargs::Text(L, 1);  // not expanded
        if (!path.empty() && path.size() < MAX_PATH) {
            wchar_t folder[MAX_PATH] = {};
            path.copy(folder, path.size());
            const std::wstring name = ::PathFindFileNameW(path.c_str());
            ::PathRemoveFileSpecW(folder);
            if (!::PathYetAnotherMakeUniqueName(unique, folder, nullptr, name.c_str())) unique[0] = L'\0';
        }
    }
    qvrargs::PushText(L, unique);
    return 1;
}
