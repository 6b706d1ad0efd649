// Playing a journal backwards.
//
// Every step is safe to repeat: a rollback killed at any point and started
// again reaches the same state. Each step that is done is marked in the
// journal (a "D" record naming it, written through), and steps already
// marked are passed over; a step interrupted before its mark finds its work
// done and says so. Deletions and renames for the restart are added only when
// the system's list does not hold them yet.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "journal_log.h"

namespace qvrjournal {
namespace detail {

struct PlaybackInput {
    std::vector<Record> records;       // verified, in the order written
    std::set<uint32_t> done;           // records a playback before this one finished
    std::wstring folder;               // the journal's folder (where kept files are)
    std::wstring installFolder;
    bool sameRun = false;              // the run that wrote it plays it back (nothing can have come in since)
    bool hashKept = false;             // kept files are checked by their hash before they go back
    // Marks a record undone; false when the mark could not be written.
    std::function<bool(uint32_t)> markDone;
    // For tests: stop (as a kill would) after this many steps; -1 never.
    int stopAfter = -1;
};

struct PlaybackResult {
    unsigned undone = 0;
    unsigned atRestart = 0;     // put back or removed at the next restart
    unsigned failed = 0;        // could not be put back now: the journal stays for the next start
    unsigned notUndoable = 0;   // programs started, calls into the script's DLLs: said in the log
    unsigned leftInPlace = 0;   // in folders the run made, entries it did not make (kept)
    bool keepFolderForRestart = false;  // a restore at the restart needs a kept file
    bool stopped = false;       // stopAfter reached
};

PlaybackResult PlayBack(const PlaybackInput& input);

// The switches that undo a registration made with `switches` (an "/u" added
// or taken away; "/s", "/i", "/n" kept).
std::wstring InverseRegistration(const std::wstring& switches);

}  // namespace detail
}  // namespace qvrjournal
