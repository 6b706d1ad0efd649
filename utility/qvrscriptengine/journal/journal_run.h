// The journal's life outside the recording: the registry's pointer to it,
// its folder, and playing it back to its end (removed when everything was put
// back, kept for the next start when not).
#pragma once

#include <windows.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "journal_log.h"
#include "journal_playback.h"

namespace qvrjournal {
namespace detail {

extern const wchar_t kPointerKey[];
extern const wchar_t kJournalFile[];

using Fields = std::vector<std::wstring>;

bool SetPointer(HKEY root, const std::wstring& product, const std::wstring& folder);
bool RemovePointer(HKEY root, const std::wstring& product);
void RemoveJournalFolder(const std::wstring& folder, bool atRestart);
std::wstring UserSid();
bool CreateJournalFolder(const std::wstring& path, const std::wstring& sddl);
PlaybackResult PlayAndEnd(const std::wstring& folder, const std::wstring& installFolder, HKEY pointerRoot,
                          const std::wstring& product, std::vector<Record> records, std::set<uint32_t> done,
                          bool sameRun, bool hashKept, LogWriter* writer, bool keepAnyway,
                          const std::function<void()>& release);

// Whether a rollback of this process left something undone.
bool Incomplete();
void SetStopPlaybackAfter(int steps);

}  // namespace detail
}  // namespace qvrjournal
