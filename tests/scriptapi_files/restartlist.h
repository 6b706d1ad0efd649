// The system's list of renames and deletions waiting for the restart, read
// as pairs, and the restart simulated on it, for the journal's tests.
#pragma once

#include <windows.h>

#include <string>
#include <utility>
#include <vector>

#include "nqpublic/nqbase/nqhandle.h"

namespace restartlist {

inline const wchar_t kPendingKey[] = L"SYSTEM\\CurrentControlSet\\Control\\Session Manager";

// The restart's list, as pairs.
inline std::vector<std::pair<std::wstring, std::wstring>> Pending() {
    std::vector<std::pair<std::wstring, std::wstring>> out;
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_READ, key.put()) != ERROR_SUCCESS) return out;
    DWORD size = 0;
    if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
        return out;
    std::vector<wchar_t> data(size / 2 + 2, 0);
    ::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(data.data()), &size);
    std::vector<std::wstring> strings;
    for (size_t at = 0; at < size / 2;) {
        std::wstring s(data.data() + at);
        at += s.size() + 1;
        strings.push_back(s);
    }
    for (size_t i = 0; i + 1 < strings.size(); i += 2) out.emplace_back(strings[i], strings[i + 1]);
    return out;
}

inline std::wstring Plain(std::wstring name) {
    if (!name.empty() && name[0] == L'!') name.erase(0, 1);
    if (name.rfind(L"\\??\\", 0) == 0) name.erase(0, 4);
    return name;
}

// The restart, as the system performs it: the list's pairs in order (a
// rename, or with no target a deletion), for the pairs below `dir`; they
// are then taken off the list.
inline void SimulateRestart(const std::wstring& dir) {
    std::vector<std::pair<std::wstring, std::wstring>> others;
    for (const auto& [from, to] : Pending()) {
        const std::wstring source = Plain(from);
        if (source.rfind(dir, 0) != 0) {
            others.emplace_back(from, to);
            continue;
        }
        if (to.empty()) {
            if (!::DeleteFileW(source.c_str())) ::RemoveDirectoryW(source.c_str());
        } else {
            ::MoveFileExW(source.c_str(), Plain(to).c_str(), MOVEFILE_REPLACE_EXISTING);
        }
    }
    nq::unique_hkey key;
    ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPendingKey, 0, KEY_SET_VALUE, key.put());
    std::wstring data;
    for (const auto& [from, to] : others) data += from + L'\0' + to + L'\0';
    if (others.empty()) {
        ::RegDeleteValueW(key.get(), L"PendingFileRenameOperations");
    } else {
        data += L'\0';
        ::RegSetValueExW(key.get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                         reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size() * 2));
    }
}

}  // namespace restartlist
