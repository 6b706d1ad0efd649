/*
 * Keeps the journal's key and turns records into authenticated lines and back. LoadKey finds or
 * makes the 32-byte key in the registry; for elevated runs it rejects a key that appeared while
 * being created, or one whose access list admits anyone besides SYSTEM and the administrators.
 * LogWriter chains each line's mac to the one before through next_ and last_, so Start (which
 * writes the header as record 0) or Resume must come before any Append. ReadLog walks the same
 * format from byte 0, checking sequence, length and mac, and stops at the first line that fails,
 * so the records it returns are a verified prefix of the file.
 */
#include "journal_log.h"

#include <windows.h>
#include <sddl.h>

#include <cstring>

#include "../../../nqpublic/nqbase/nqhandle.h"
#include "../../../nqpublic/nqbase/nqsecurity.h"
#include "../../../nqpublic/nqbase/nqsha256.h"

namespace qvrjournal {
namespace detail {
namespace {

// Registry location of the key, opened under HKLM or HKCU depending on whether the run is
// elevated.
const wchar_t kKeyPath[] = L"Software\\QVR Installer\\Journal";
const wchar_t kKeyValue[] = L"Key";
// Mixed into every mac, terminator included (sizeof counts it), so a mac over the same bytes made
// for another purpose does not match.
const char kTag[] = "QVR journal record 1";
// ReadLog treats a length field above this as damage, so a corrupt length cannot make it take a
// huge substring.
const uint32_t kMaxPayload = 16u << 20;  // a registry tree of 16 MB is far beyond any product's

// Two passes: the first call only measures, the second fills. A conversion that fails gives an
// empty string rather than partial text.
std::string Utf8(const std::wstring& text) {
    if (text.empty()) return {};
    const int n = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                        nullptr);
    std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n, nullptr, nullptr);
    return out;
}

std::wstring FromUtf8(const std::string& text) {
    if (text.empty()) return {};
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0) ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), &out[0], n);
    return out;
}

// The mac binds a record to its place in the chain. Message = tag with its terminator, the
// sequence as 4 bytes low byte first (0x102 gives 02 01 00 00), the previous mac, then the
// payload. Changing, dropping or reordering any record changes what the next one must carry.
Mac Authenticate(const JournalKey& key, uint32_t sequence, const Mac& previous, const std::string& payload) {
    std::string message(kTag, sizeof kTag);
    for (int i = 0; i < 4; ++i) message += static_cast<char>((sequence >> (8 * i)) & 0xff);
    message.append(reinterpret_cast<const char*>(previous.data()), previous.size());
    message += payload;
    const auto digest = nq::HmacSha256(key.bytes.data(), key.bytes.size(), message.data(), message.size());
    Mac out;
    std::memcpy(out.data(), digest.data(), out.size());
    return out;
}

// Reads exactly `digits` lower-case hex digits at `at`, as Hex8 writes them; upper case, any other
// character or running past the end gives false. Example: "0000012c" gives 300.
bool ParseHex(const std::string& text, size_t at, size_t digits, uint32_t* out) {
    if (at + digits > text.size()) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < digits; ++i) {
        const char c = text[at + i];
        int d;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else return false;
        v = (v << 4) | static_cast<uint32_t>(d);
    }
    *out = v;
    return true;
}

// Fills all 32 bytes of the mac from 64 hex digits starting at `at`, two digits per byte.
bool ParseMac(const std::string& text, size_t at, Mac* out) {
    for (size_t i = 0; i < out->size(); ++i) {
        uint32_t byte = 0;
        if (!ParseHex(text, at + 2 * i, 2, &byte)) return false;
        (*out)[i] = static_cast<uint8_t>(byte);
    }
    return true;
}

// Fixed width with leading zeros, filled from the last digit back: 300 becomes "0000012c". This
// fixed width is what lets ReadLog find each field at a known offset.
std::string Hex8(uint32_t v) {
    static const char digits[] = "0123456789abcdef";
    std::string out(8, '0');
    for (int i = 7; i >= 0; --i, v >>= 4) out[static_cast<size_t>(i)] = digits[v & 15];
    return out;
}

// Each RandomBits call yields 8 bytes, used low byte first. A 32-byte key takes four calls; a last
// partial chunk uses only the bytes that fit. Any failed call fails the whole fill.
bool RandomBytes(uint8_t* out, size_t size) {
    for (size_t at = 0; at < size; at += 8) {
        unsigned long long bits = 0;
        if (!nq::RandomBits(&bits)) return false;
        for (size_t i = 0; i < 8 && at + i < size; ++i) out[at + i] = static_cast<uint8_t>(bits >> (8 * i));
    }
    return true;
}

}  // namespace

// Applied only when the elevated key is created; LoadKey separately checks the list of a key it
// finds.
std::wstring KeySddl() { return L"O:BAG:SYD:P(A;CI;KA;;;SY)(A;CI;KA;;;BA)"; }

// key->valid is cleared first, so every failure path leaves a key that Append and ReadLog refuse
// to use.
bool LoadKey(bool elevated, bool create, JournalKey* key, std::string* why) {
    key->valid = false;
    const HKEY root = elevated ? HKEY_LOCAL_MACHINE : HKEY_CURRENT_USER;
    nq::unique_hkey handle;
    // Set access is asked for only with `create`, so a reading-only caller can open a key it may
    // not change.
    LSTATUS status = ::RegOpenKeyExW(root, kKeyPath, 0, KEY_QUERY_VALUE | (create ? KEY_SET_VALUE : 0), handle.put());
    // A missing key is made only when allowed. Any other open error falls through to the status
    // check below.
    if (status == ERROR_FILE_NOT_FOUND && create) {
        nq::unique_hlocal sd;
        SECURITY_ATTRIBUTES sa = {sizeof sa, nullptr, FALSE};
        if (elevated) {
            PSECURITY_DESCRIPTOR raw = nullptr;
            if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(KeySddl().c_str(), SDDL_REVISION_1, &raw,
                                                                        nullptr)) {
                *why = "the journal key's access list could not be built";
                return false;
            }
            sd.reset(raw);
            sa.lpSecurityDescriptor = raw;
        }
        DWORD disposition = 0;
        // The disposition shows whether the key was really made by this call.
        status = ::RegCreateKeyExW(root, kKeyPath, 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE,
                                   elevated ? &sa : nullptr, handle.put(), &disposition);
        if (status == ERROR_SUCCESS && disposition == REG_OPENED_EXISTING_KEY && elevated) {
            // Made by someone else in between: not ours to trust.
            *why = "the journal key appeared while it was being made";
            return false;
        }
    }
    if (status != ERROR_SUCCESS) {
        *why = "the journal key could not be opened (error " + std::to_string(status) + ")";
        return false;
    }
    if (elevated) {
        // Only SYSTEM and the administrators may hold the key: a key whose
        // access list lets anyone else read or change it was not made by us.
        PSECURITY_DESCRIPTOR sd = nullptr;
        PSID owner = nullptr;
        PACL dacl = nullptr;
        if (::GetSecurityInfo(handle.get(), SE_REGISTRY_KEY, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                              &owner, nullptr, &dacl, nullptr, &sd) == ERROR_SUCCESS) {
            const nq::unique_hlocal hold(sd);
            // A null access list grants everyone, so it counts as admitting others.
            bool others = !dacl;
            for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
                ACE_HEADER* header = nullptr;
                // Only allow entries that apply to the key itself are judged; deny entries and
                // inherit-only entries grant nothing on this key.
                if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header)) || header->AceType != ACCESS_ALLOWED_ACE_TYPE ||
                    (header->AceFlags & INHERIT_ONLY_ACE))
                    continue;
                PSID sid = &reinterpret_cast<ACCESS_ALLOWED_ACE*>(header)->SidStart;
                if (!::IsWellKnownSid(sid, WinLocalSystemSid) && !::IsWellKnownSid(sid, WinBuiltinAdministratorsSid))
                    others = true;
            }
            if (others) {
                *why = "the journal key may be read or changed by others than the administrators";
                return false;
            }
        }
    }
    // size starts at the buffer's 32 bytes; only a REG_BINARY value of exactly that length is
    // taken as the key.
    DWORD type = 0, size = sizeof key->bytes;
    status = ::RegQueryValueExW(handle.get(), kKeyValue, nullptr, &type, key->bytes.data(), &size);
    if (status == ERROR_SUCCESS && type == REG_BINARY && size == key->bytes.size()) {
        key->valid = true;
        return true;
    }
    // Without `create`, a missing or malformed value is an error, never replaced.
    if (!create) {
        *why = "there is no journal key";
        return false;
    }
    // A new key replaces a missing or malformed value. Journals written under any earlier value
    // will then fail the mac check in ReadLog.
    if (!RandomBytes(key->bytes.data(), key->bytes.size())) {
        *why = "no random bytes for the journal key";
        return false;
    }
    status = ::RegSetValueExW(handle.get(), kKeyValue, 0, REG_BINARY, key->bytes.data(),
                              static_cast<DWORD>(key->bytes.size()));
    if (status != ERROR_SUCCESS) {
        *why = "the journal key could not be written (error " + std::to_string(status) + ")";
        return false;
    }
    ::RegFlushKey(handle.get());
    // valid is set only after the write succeeds.
    key->valid = true;
    return true;
}

// Escaping keeps tabs as the only field separators and keeps line feeds out of the payload, so a
// line ends only at its real end. Example: fields {"a\tb", "c"} become "a\\tb" TAB "c" before
// conversion to UTF-8.
std::string EncodeFields(const std::vector<std::wstring>& fields) {
    std::wstring line;
    for (size_t i = 0; i < fields.size(); ++i) {
        if (i) line += L'\t';
        for (wchar_t c : fields[i]) {
            switch (c) {
                case L'\\': line += L"\\\\"; break;
                case L'\t': line += L"\\t"; break;
                case L'\n': line += L"\\n"; break;
                case L'\r': line += L"\\r"; break;
                case L'\0': line += L"\\0"; break;
                default: line += c;
            }
        }
    }
    return Utf8(line);
}

// Reverses EncodeFields. Always at least one field, so an empty payload gives one empty field. An
// unknown escape yields the character itself, which is how "\\\\" returns to one backslash.
std::vector<std::wstring> DecodeFields(const std::string& payload) {
    const std::wstring line = FromUtf8(payload);
    std::vector<std::wstring> fields(1);
    for (size_t i = 0; i < line.size(); ++i) {
        const wchar_t c = line[i];
        if (c == L'\t') {
            fields.emplace_back();
        } else if (c == L'\\' && i + 1 < line.size()) {
            const wchar_t e = line[++i];
            fields.back() += e == L't' ? L'\t' : e == L'n' ? L'\n' : e == L'r' ? L'\r' : e == L'0' ? L'\0' : e;
        } else {
            fields.back() += c;
        }
    }
    return fields;
}

// 16 random bytes become 32 hex characters; an empty string reports that the generator failed.
std::string NewNonce() {
    uint8_t bytes[16];
    if (!RandomBytes(bytes, sizeof bytes)) return {};
    return nq::HexDigits(bytes, sizeof bytes);
}

// Builds one line and advances the chain at once. Append undoes the advance if the write fails.
std::string LogWriter::Line(const std::string& payload) {
    const Mac mac = Authenticate(key_, next_, last_, payload);
    std::string line = Hex8(next_) + ' ' + Hex8(static_cast<uint32_t>(payload.size())) + ' ' +
                       nq::HexDigits(mac.data(), mac.size()) + ' ' + payload + '\n';
    last_ = mac;
    ++next_;
    return line;
}

// A new journal starts at sequence 0 with an all-zero previous mac, and its first record is the
// header.
bool LogWriter::Start(HANDLE file, const JournalKey& key, const Header& header) {
    file_ = file;
    key_ = key;
    next_ = 0;
    last_ = Mac{};
    // Exactly 7 fields in this order; ReadLog refuses a record 0 that does not have them. The
    // nonce is widened one character at a time, which suits its hex text.
    return Append(std::vector<std::wstring>{L"H", std::wstring(header.nonce.begin(), header.nonce.end()), header.folder,
                                            header.installFolder, header.product, header.elevated ? L"1" : L"0",
                                            header.hashKept ? L"1" : L"0"});
}

// Writes nothing: the caller passes the next sequence and last mac that ReadLog reported, so new
// records continue the verified chain.
void LogWriter::Resume(HANDLE file, const JournalKey& key, uint32_t nextSequence, const Mac& last) {
    file_ = file;
    key_ = key;
    next_ = nextSequence;
    last_ = last;
}

// Refuses to write without an open file and a valid key. An empty batch succeeds without touching
// the file.
bool LogWriter::Append(const std::vector<std::vector<std::wstring>>& records) {
    if (!file_ || !key_.valid) return false;
    if (records.empty()) return true;
    // Chain state saved before Line advances it, for the restore below.
    const uint32_t next = next_;
    const Mac last = last_;
    std::string bytes;
    // All records go out as one buffer, so a crash leaves at most the tail of this batch cut
    // short.
    for (const auto& record : records) bytes += Line(EncodeFields(record));
    DWORD written = 0;
    if (!::WriteFile(file_, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) ||
        written != bytes.size() || !::FlushFileBuffers(file_)) {
        // Nothing of a failed write counts: the next one chains to the last
        // record known on disk (a partial line is where a reader stops).
        next_ = next;
        last_ = last;
        return false;
    }
    return true;
}

ReadResult ReadLog(const std::string& bytes, const JournalKey& key) {
    ReadResult r;
    size_t at = 0;
    // Header width before the payload: 8 + 1 + 8 + 1 + 64 + 1 = 83 bytes. A 5-byte payload
    // therefore needs its newline at at + 88.
    const size_t fixed = 8 + 1 + 8 + 1 + 64 + 1;
    while (at < bytes.size()) {
        const size_t nl = bytes.find('\n', at);
        uint32_t sequence = 0, length = 0;
        Mac mac{};
        // The checks run left to right and stop at the first failure; the size check comes first
        // so no offset below reads past the end.
        const bool headOk = at + fixed <= bytes.size() && ParseHex(bytes, at, 8, &sequence) && bytes[at + 8] == ' ' &&
                            ParseHex(bytes, at + 9, 8, &length) && bytes[at + 17] == ' ' && ParseMac(bytes, at + 18, &mac) &&
                            bytes[at + 82] == ' ' && length <= kMaxPayload;
        if (nl == std::string::npos) {
            // The last line, never finished: the change it announced was never
            // made (records reach the disk before their changes).
            r.cutShort = true;
            r.why = "the last record was cut short";
            break;
        }
        // Damaged when the head does not parse, when the newline is not right after `length`
        // payload bytes, or when the sequence is not the next one expected. A file whose first
        // record is not numbered 0 therefore stops here at once.
        if (!headOk || nl != at + fixed + length || sequence != r.nextSequence) {
            r.damaged = true;
            r.why = "record " + std::to_string(r.nextSequence) + " at byte " + std::to_string(at) + " is damaged";
            break;
        }
        const std::string payload = bytes.substr(at + fixed, length);
        // r.last is the previous verified mac (all zeros before record 0), matching how Start
        // began the chain.
        const Mac expected = Authenticate(key, sequence, r.last, payload);
        // Without a valid key, reading stops at the first record and reports it as damaged.
        if (!key.valid || !nq::SameBytes(expected.data(), mac.data(), mac.size())) {
            r.damaged = true;
            r.why = "record " + std::to_string(sequence) + " at byte " + std::to_string(at) +
                    " does not carry this machine's journal key";
            break;
        }
        std::vector<std::wstring> fields = DecodeFields(payload);
        // Record 0 is the header. Any later record with fields[0] "H" is passed on like any other
        // record.
        if (sequence == 0) {
            if (fields.size() != 7 || fields[0] != L"H") {
                r.damaged = true;
                r.why = "the journal has no header";
                break;
            }
            r.headerValid = true;
            r.header.nonce.assign(fields[1].begin(), fields[1].end());
            r.header.folder = fields[2];
            r.header.installFolder = fields[3];
            r.header.product = fields[4];
            r.header.elevated = fields[5] == L"1";
            r.header.hashKept = fields[6] == L"1";
        } else {
            r.records.push_back(Record{sequence, std::move(fields)});
        }
        // The chain and validBytes advance only after a record has fully verified.
        r.last = mac;
        r.nextSequence = sequence + 1;
        at = nl + 1;
        r.validBytes = at;
    }
    // Nothing read and nothing else reported: a zero-byte file ends up here.
    if (!r.headerValid && !r.damaged && r.why.empty()) r.why = "the journal is empty";
    return r;
}

}  // namespace detail
}  // namespace qvrjournal
