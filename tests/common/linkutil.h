// Directory links of the kind the machine's file system really has, for the
// tests of code that must never follow one: under Wine a Unix symbolic link
// (Wine shows a symbolic link to a folder as a directory reparse point, and
// its own CreateSymbolicLinkW makes nothing), on Windows a symbolic link.
#pragma once

#include <windows.h>

#include <string>

namespace testutil {

// Makes `link` (which must not exist) a link to the existing folder `target`.
// False, with the reason in `why`, when no link can be made here.
bool MakeDirectoryLink(const std::wstring& link, const std::wstring& target, std::string* why);
// True when `path` is a link (a reparse point), whatever it leads to.
bool IsLink(const std::wstring& path);
// Removes the link itself, never what it leads to. Under Wine a Unix link
// cannot be removed through the Windows functions, which see the folder it
// leads to.
bool RemoveLink(const std::wstring& link);

}  // namespace testutil
