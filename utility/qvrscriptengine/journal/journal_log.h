// The journal's file: a write-ahead log of records, each authenticated.
//
// One record a line:
//     <sequence, 8 hex> <payload length, 8 hex> <mac, 64 hex> <payload>\n
// The payload is UTF-8, tab-separated fields with tab, line feed, carriage
// return and backslash escaped. The mac is HMAC-SHA-256 under the journal key
// of: a tag, the sequence number, the previous record's mac and the payload;
// so a record cannot be changed, dropped, reordered, or carried over from
// another journal without the next one failing to verify. Record 0 is the
// header: the journal's random nonce, its folder, the install folder, the
// product and whether the run was elevated.
//
// A reader verifies record after record and stops at the first one that does
// not: a line cut short by a crash (its change was never made), a sector of
// zeros, or anything written by someone without the key. What follows it is
// never guessed at.
//
// The key lives in the registry: HKLM\Software\QVR Installer\Journal (a key
// that only SYSTEM and the administrators may open) for elevated runs,
// HKCU's key of the same name for runs that are not.
#pragma once

#include <windows.h>

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace qvrjournal {
namespace detail {

using Mac = std::array<uint8_t, 32>;

struct JournalKey {
    std::array<uint8_t, 32> bytes{};
    bool valid = false;
};

// The key for runs of this kind (elevated: HKLM; otherwise HKCU). With
// `create`, a missing key is made (32 random bytes) with an access list of
// SYSTEM and the administrators only (elevated), or left to the user's own
// hive's list. False, with the reason, when it cannot be had.
bool LoadKey(bool elevated, bool create, JournalKey* key, std::string* why);

// The access list of the elevated key, as SDDL (what the tests compare).
std::wstring KeySddl();

struct Header {
    std::string nonce;  // 16 random bytes, hex
    std::wstring folder;
    std::wstring installFolder;
    std::wstring product;
    bool elevated = false;
    bool hashKept = false;  // the folder keeps no access lists: kept files carry their hash
};

// Fields <-> one payload.
std::string EncodeFields(const std::vector<std::wstring>& fields);
std::vector<std::wstring> DecodeFields(const std::string& payload);

// Appends records to an open journal file, each write reaching the disk
// before it returns.
class LogWriter {
public:
    LogWriter() = default;
    // Starts a new journal in `file` (empty, opened for writing): writes the
    // header.
    bool Start(HANDLE file, const JournalKey& key, const Header& header);
    // Goes on with a journal read back (for the done markers of a recovery).
    void Resume(HANDLE file, const JournalKey& key, uint32_t nextSequence, const Mac& last);
    // Writes the records as one write and one flush. False when the write
    // failed or did not reach the disk.
    bool Append(const std::vector<std::vector<std::wstring>>& records);
    bool Append(const std::vector<std::wstring>& record) { return Append(std::vector<std::vector<std::wstring>>{record}); }
    uint32_t NextSequence() const { return next_; }

private:
    std::string Line(const std::string& payload);

    HANDLE file_ = nullptr;
    JournalKey key_;
    uint32_t next_ = 0;
    Mac last_{};
};

struct Record {
    uint32_t sequence = 0;
    std::vector<std::wstring> fields;
};

struct ReadResult {
    bool headerValid = false;
    Header header;
    std::vector<Record> records;  // after the header, verified, in order
    bool damaged = false;         // a record that did not verify stopped the reading
    bool cutShort = false;        // the last line was incomplete (a crash while it was written)
    uint64_t validBytes = 0;      // bytes up to the end of the last verified record
    std::string why;              // what stopped the reading, for the log
    uint32_t nextSequence = 0;
    Mac last{};
};

ReadResult ReadLog(const std::string& bytes, const JournalKey& key);

// A fresh nonce: 16 random bytes as hex ("" when the system's generator
// fails).
std::string NewNonce();

}  // namespace detail
}  // namespace qvrjournal
