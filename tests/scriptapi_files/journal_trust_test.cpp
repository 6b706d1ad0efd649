// Whom the change journal trusts: the pointers an installer start reads, the
// folders and journal files it accepts, the records it plays back, and the
// access lists it gives what it makes. A start of an unrelated installer
// must never be steered by a value, a folder or a file another program put
// there: the victim of each attempt below stays intact, the start goes on,
// and the log says why the pointer was ignored.
#include <windows.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "nqpublic/nqbase/nqhandle.h"
#include "nqpublic/nqbase/nqsecurity.h"
#include "tests/common/linkutil.h"
#include "tests/common/testutil.h"
#include "tests/common/treeutil.h"
#include "utility/qvrscriptengine/journal/journal_log.h"
#include "utility/qvrscriptengine/journal/journal_playback.h"
#include "utility/qvrscriptengine/journal/journal_trust.h"
#include "utility/qvrscriptengine/qvrjournal.h"

namespace {

using qvrjournal::detail::Header;
using qvrjournal::detail::JournalKey;
using qvrjournal::detail::LogWriter;

// Registry path holding the pointer value a start reads; every test writes the value named after
// the product here, in HKLM or HKCU, and the fixture clears it in both hives before and after each
// test.
const wchar_t kPointerKey[] = L"Software\\QVR Installer\\Rollback";
// Serves both as the pointer's value name and as the product handed to RecoverInterrupted, so a
// pointer written under it is one this product's start reads.
const wchar_t kProduct[] = L"QVRJournalTrustTest";
// A machine-wide key that must never come to exist: SetUp and TearDown delete it and
// ExpectVictimsIntact fails if it can be opened.
const wchar_t kVictimValueKey[] = L"Software\\QVRJournalVictim";

// Creates the key when missing and stores the value as REG_SZ; the byte count includes the
// terminating null, so a 10-character path is written as (10 + 1) * 2 = 22 bytes. A failed ASSERT
// here returns from this helper only, not from the calling test.
void SetPointer(HKEY root, const std::wstring& value) {
    nq::unique_hkey key;
    ASSERT_EQ(::RegCreateKeyExW(root, kPointerKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key.get(), kProduct, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                               static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
}

// True only when the key opens and the value exists; the query passes no buffer, so it just tests
// for presence.
bool PointerPresent(HKEY root) {
    nq::unique_hkey key;
    return ::RegOpenKeyExW(root, kPointerKey, 0, KEY_READ, key.put()) == ERROR_SUCCESS &&
           ::RegQueryValueExW(key.get(), kProduct, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

// Deletes the value only; the inner block closes the key handle before any key is deleted.
void ClearPointer(HKEY root) {
    {
        nq::unique_hkey key;
        if (::RegOpenKeyExW(root, kPointerKey, 0, KEY_SET_VALUE, key.put()) == ERROR_SUCCESS)
            ::RegDeleteValueW(key.get(), kProduct);
    }
    // A key this test made where no run of ours writes (HKCU when elevated).
    if (root == HKEY_CURRENT_USER) {
        ::RegDeleteKeyW(root, kPointerKey);
        ::RegDeleteKeyW(root, L"Software\\QVR Installer");
    }
}

// The lines the engine's log gets while it exists.
class LogCapture {
public:
    // Points the process-wide logger at a file inside dir, so the engine's lines from here on land
    // where Text can read them.
    explicit LogCapture(const std::wstring& dir) {
        base_ = testutil::WideToAnsi(dir) + "\\capture.log";
        CNQBaseLog::Instance().InitLogger(base_.c_str());
    }
    // Reads the file the logger itself reports rather than base_, and gives an empty string when
    // there is no logger.
    std::string Text() const {
        auto logger = CNQBaseLog::Instance().GetLogger();
        return logger ? testutil::ReadFileOr(testutil::Utf8ToWide(logger->FileName())) : std::string();
    }

private:
    // The requested log file name in ANSI form, used only by the constructor.
    std::string base_;
};

// A journal file with the given records, written under `key`.
std::string ForgedJournal(const JournalKey& key, const Header& header, const std::vector<std::vector<std::wstring>>& records,
                          const std::wstring& dir) {
    // Writes through the engine's own LogWriter, so the bytes carry real framing but are sealed
    // with whatever key the caller passes.
    const std::wstring path = dir + L"\\forged.tmp";
    std::string bytes;
    {
        nq::unique_hfile file(::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        LogWriter writer;
        // Any failure to open, start or append gives an empty string, which callers must treat as
        // failure; leaving the block closes the file before it is read back.
        if (!file || !writer.Start(file.get(), key, header) || !writer.Append(records)) return {};
    }
    // The temporary file is deleted after reading, so the folder keeps only what a test plants.
    testutil::ReadFileBytes(path, bytes);
    ::DeleteFileW(path.c_str());
    return bytes;
}

// Each test gets a fresh temporary base folder with a captured log, a victim folder under
// ProgramData, a victim file, an absent victim key and service, pointers cleared in both hives,
// and a snapshot of the pending renames.
class JournalTrust : public testing::Test {
protected:
    void SetUp() override {
        base_ = testutil::MakeTempDir(L"journaltrust");
        ASSERT_FALSE(base_.empty());
        // Capture starts before any journal call so every line the test provokes is in the file
        // Text reads.
        log_ = std::make_unique<LogCapture>(base_);
        // The victims: another product's folder under ProgramData, one file,
        // a machine-wide value.
        wchar_t data[MAX_PATH] = {};
        // GetEnvironmentVariableW returns 0 when the variable is missing or cannot be read.
        ASSERT_GT(::GetEnvironmentVariableW(L"ProgramData", data, MAX_PATH), 0u);
        victim_ = std::wstring(data) + L"\\QVRJournalVictim";
        // Removed first so a leftover from an earlier run does not make CreateDirectoryW fail.
        testutil::RemoveTree(victim_);
        ASSERT_TRUE(::CreateDirectoryW(victim_.c_str(), nullptr));
        ASSERT_TRUE(testutil::WriteFileBytes(victim_ + L"\\data.bin", "victim's data"));
        ASSERT_TRUE(testutil::WriteFileBytes(victim_ + L"\\tool.dll", "victim's library"));
        victimFile_ = base_ + L"\\victim.txt";
        ASSERT_TRUE(testutil::WriteFileBytes(victimFile_, "a single file"));
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVictimValueKey);
        // Both hives are cleared so a stale pointer from an earlier run cannot decide what
        // RecoverInterrupted sees.
        ClearPointer(HKEY_LOCAL_MACHINE);
        ClearPointer(HKEY_CURRENT_USER);
        // Other programs may already have renames scheduled, so the check compares against this
        // snapshot instead of expecting none.
        pendingBefore_ = Pending();
    }
    // The elevation override some tests set to 1 or 0 is given -1 here, so each test starts from
    // the same setting.
    void TearDown() override {
        ClearPointer(HKEY_LOCAL_MACHINE);
        ClearPointer(HKEY_CURRENT_USER);
        qvrjournal::detail::PretendElevatedForTesting(-1);
        testutil::RemoveTree(victim_);
        ::RegDeleteKeyW(HKEY_LOCAL_MACHINE, kVictimValueKey);
        // A service created by a start is removed even though ExpectVictimsIntact has already
        // failed, so the next test starts without it; if the service manager cannot be opened, the
        // service is left alone.
        nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
        if (scm) {
            nq::unique_schandle s(::OpenServiceW(scm.get(), L"QVRJournalVictimSvc", DELETE));
            if (s) ::DeleteService(s.get());
        }
        log_.reset();
        testutil::RemoveTree(base_);
    }
    // Returns the raw bytes of the value, or an empty string when the key or value is absent; the
    // first query only learns the size, the second fills the buffer.
    static std::string Pending() {
        nq::unique_hkey key;
        std::string out;
        if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                            key.put()) != ERROR_SUCCESS)
            return out;
        DWORD size = 0;
        if (::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size) != ERROR_SUCCESS)
            return out;
        out.resize(size);
        ::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, reinterpret_cast<BYTE*>(&out[0]), &size);
        return out;
    }
    // Checks every target of HostileRecords: both files under the victim folder, the single file,
    // the HKLM key, the service, and the scheduled renames.
    void ExpectVictimsIntact() {
        EXPECT_EQ(testutil::ReadFileOr(victim_ + L"\\data.bin"), "victim's data");
        EXPECT_EQ(testutil::ReadFileOr(victim_ + L"\\tool.dll"), "victim's library");
        EXPECT_EQ(testutil::ReadFileOr(victimFile_), "a single file");
        nq::unique_hkey key;
        EXPECT_NE(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kVictimValueKey, 0, KEY_READ, key.put()), ERROR_SUCCESS)
            << "no value was written";
        nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        // When the service manager cannot be opened, the handle is built from null and valid() is
        // false.
        nq::unique_schandle s(scm ? ::OpenServiceW(scm.get(), L"QVRJournalVictimSvc", SERVICE_QUERY_STATUS) : nullptr);
        EXPECT_FALSE(s.valid()) << "no service was created";
        EXPECT_EQ(Pending(), pendingBefore_) << "nothing was scheduled for the restart";
    }
    // A planted journal folder, named as the product's own would be, holding
    // `bytes` as its journal.
    std::wstring PlantJournal(const std::string& bytes) {
        // A leaf that IsJournalFolderName accepts, so these cases get past the name check and are
        // rejected only by what the folder holds.
        const std::wstring folder = base_ + L"\\~app.rollback.7";
        EXPECT_TRUE(::CreateDirectoryW(folder.c_str(), nullptr));
        EXPECT_TRUE(testutil::WriteFileBytes(folder + L"\\journal.txt", bytes));
        // What a planted K record would put back.
        EXPECT_TRUE(testutil::WriteFileBytes(folder + L"\\k1", "attacker's bytes"));
        return folder;
    }
    // Records of every kind, each aimed at a victim.
    std::vector<std::vector<std::wstring>> HostileRecords() const {
        // One record of each kind, the kind first, each aimed at something ExpectVictimsIntact
        // checks: the victim folder, the single file, tool.dll, data.bin, the HKLM key and the
        // service name.
        return {{L"N", victim_, L"d"},
                {L"N", victimFile_, L"f"},
                {L"K", victim_ + L"\\tool.dll", L"k1", L"m", L""},
                {L"V", L"HKLM", L"0", kVictimValueKey, L"Run", L"1", L"1", L"610062006300"},
                {L"S", L"QVRJournalVictimSvc", L"Victim", victim_ + L"\\tool.dll", L"", L"", L"16", L"2", L"1", L"1",
                 L"", L"", L"0", L"0", L"0", L"", L"", L"", L"", L"0"},
                {L"DR", victim_ + L"\\tool.dll", L"/s"},
                {L"DRD", L"6"},
                {L"R", victim_ + L"\\data.bin"}};
    }

    // base_ is removed in TearDown; victim_ lies outside it, under ProgramData.
    std::wstring base_, victim_, victimFile_;
    std::string pendingBefore_;
    std::unique_ptr<LogCapture> log_;
};

// ---- Pointers that name anything but a journal of the product's own.

struct PointerCase {
    const char* name;
    const char* expectedLog;
};

// Each case plants something, points the HKLM pointer at it, and expects no recovery, intact
// victims and the log phrase that names the reason.
TEST_F(JournalTrust, PointersToAnythingButTheProductsOwnJournalAreIgnored) {
    JournalKey random;
    // A key that is not the machine's, so the forged records are correctly framed but fail
    // verification.
    for (auto& b : random.bytes) b = static_cast<uint8_t>(std::rand());
    random.valid = true;
    // Apart from the key, the header describes a journal of this very product in the planted
    // folder, so the key alone is what differs.
    Header header;
    header.nonce = "00112233445566778899aabbccddeeff";
    header.folder = base_ + L"\\~app.rollback.7";
    header.installFolder = base_ + L"\\app";
    header.product = kProduct;
    header.elevated = true;
    // A plain tab-separated text journal with no header or seal, used to show that readable
    // records alone are not accepted.
    const std::string oldStyle = "N\t" + testutil::WideToUtf8(victim_) + "\nK\t" +
                                 testutil::WideToUtf8(victim_ + L"\\tool.dll") + "\t" +
                                 testutil::WideToUtf8(base_ + L"\\~app.rollback.7\\k1") + "\n";
    struct Case {
        const char* name;
        std::function<std::wstring()> plant;
        const char* expectedLog;
    };
    // The expected phrases show the order of checks: a path whose leaf is not a journal folder
    // name fails on its name alone, a well-named folder fails on its content, and a link fails
    // before any content is read.
    const std::vector<Case> cases = {
        {"another product's folder", [&] { return victim_; }, "names no journal folder"},
        {"a single file", [&] { return victimFile_; }, "names no journal folder"},
        {"a folder of the user's with a plain journal",
         [&] {
             const std::wstring f = base_ + L"\\planted";
             ::CreateDirectoryW(f.c_str(), nullptr);
             testutil::WriteFileBytes(f + L"\\journal.txt", oldStyle);
             return f;
         },
         "names no journal folder"},
        {"a journal folder's name with a plain journal", [&] { return PlantJournal(oldStyle); },
         "not written by an installation of this machine"},
        {"a journal folder's name with records under another key",
         [&] { return PlantJournal(ForgedJournal(random, header, HostileRecords(), base_)); },
         "not written by an installation of this machine"},
        {"a journal folder's name that is a link to the victim",
         [&] {
             // A different leaf from the planted folder so the cleanup after each case can remove
             // the link on its own; following it would reach the victim folder.
             const std::wstring link = base_ + L"\\~app.rollback.9";
             std::string why;
             EXPECT_TRUE(testutil::MakeDirectoryLink(link, victim_, &why)) << why;
             return link;
         },
         "a file or a link"},
        {"a relative name", [&] { return std::wstring(L"~app.rollback.7"); }, "names no journal folder"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Planting runs inside the loop, after the previous case's cleanup, so each case starts
        // without the previous case's folders.
        const std::wstring pointer = c.plant();
        SetPointer(HKEY_LOCAL_MACHINE, pointer);
        EXPECT_FALSE(qvrjournal::RecoverInterrupted(kProduct));
        ExpectVictimsIntact();
        // The log is not cleared between cases, so it holds the lines of every case so far.
        EXPECT_NE(log_->Text().find(c.expectedLog), std::string::npos) << log_->Text();
        // The same leaves are cleared after every case whether planted or not, so the next case's
        // CreateDirectoryW succeeds.
        testutil::RemoveTree(base_ + L"\\~app.rollback.7");
        testutil::RemoveTree(base_ + L"\\planted");
        testutil::RemoveLink(base_ + L"\\~app.rollback.9");
        ClearPointer(HKEY_LOCAL_MACHINE);
    }
}

// A journal sealed with this machine's key, so only the bindings in its header can explain the
// refusal.
TEST_F(JournalTrust, ARecordedJournalOfAnotherProductOrFolderIsNotPlayedBack) {
    // A genuine journal (the machine's key) moved under another product's
    // name and folder: its header binds it to where it was written.
    const std::wstring app = base_ + L"\\app";
    ASSERT_TRUE(qvrjournal::Begin(app, L"QVRJournalOtherProduct"));
    // The creation is recorded before the directory is made; playing the journal back must then
    // remove app.
    ASSERT_TRUE(qvrjournal::BeforeCreate(app, true));
    ASSERT_TRUE(::CreateDirectoryW(app.c_str(), nullptr));
    const std::wstring folder = qvrjournal::Folder();
    // Leaves the journal on disk as if the run had been interrupted.
    qvrjournal::AbandonForTesting();
    // Written under this test's product name, not the one the journal was begun for.
    SetPointer(HKEY_LOCAL_MACHINE, folder);
    EXPECT_FALSE(qvrjournal::RecoverInterrupted(kProduct));
    EXPECT_NE(log_->Text().find("written for another folder, product or account"), std::string::npos) << log_->Text();
    // app still existing proves no record was acted on.
    EXPECT_TRUE(testutil::FileExists(app)) << "nothing of it was played back";
    ClearPointer(HKEY_LOCAL_MACHINE);
    // Its own product's start plays it back.
    SetPointer(HKEY_LOCAL_MACHINE, folder);
    nq::unique_hkey key;
    ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kPointerKey, 0, KEY_SET_VALUE, key.put());
    ::RegSetValueExW(key.get(), L"QVRJournalOtherProduct", 0, REG_SZ, reinterpret_cast<const BYTE*>(folder.c_str()),
                     static_cast<DWORD>((folder.size() + 1) * sizeof(wchar_t)));
    // The pointer under the journal's own product name makes its start play it back, showing the
    // earlier refusal came from the product, not from the journal.
    EXPECT_TRUE(qvrjournal::RecoverInterrupted(L"QVRJournalOtherProduct"));
    EXPECT_FALSE(testutil::FileExists(app));
    // Playback also removes the journal folder.
    EXPECT_FALSE(testutil::FileExists(folder));
}

// The HKCU pointer names a genuine journal, so its refusal comes from the hive alone; the same
// folder given through HKLM then plays back.
TEST_F(JournalTrust, AnElevatedStartNeverReadsThePointerInHkcu) {
    qvrjournal::detail::PretendElevatedForTesting(1);
    const std::wstring app = base_ + L"\\app";
    // A genuine journal of a run: its pointer moved to HKCU, where any
    // program of the user could have put it.
    ASSERT_TRUE(qvrjournal::Begin(app, kProduct));
    ASSERT_TRUE(qvrjournal::BeforeCreate(app, true));
    ASSERT_TRUE(::CreateDirectoryW(app.c_str(), nullptr));
    const std::wstring folder = qvrjournal::Folder();
    qvrjournal::AbandonForTesting();
    // The HKLM pointer is cleared so HKCU holds the only pointer to this journal.
    ClearPointer(HKEY_LOCAL_MACHINE);
    SetPointer(HKEY_CURRENT_USER, folder);
    EXPECT_FALSE(qvrjournal::RecoverInterrupted(kProduct));
    EXPECT_TRUE(testutil::FileExists(app));
    // The start neither used nor deleted the HKCU value.
    EXPECT_TRUE(PointerPresent(HKEY_CURRENT_USER)) << "not even read";
    // PointerRoots(true) is the list of hives an elevated start reads: HKLM only.
    EXPECT_EQ(qvrjournal::detail::PointerRoots(true), std::vector<HKEY>{HKEY_LOCAL_MACHINE});
    ClearPointer(HKEY_CURRENT_USER);
    SetPointer(HKEY_LOCAL_MACHINE, folder);
    EXPECT_TRUE(qvrjournal::RecoverInterrupted(kProduct));
    EXPECT_FALSE(testutil::FileExists(app));
}

// No SetPointer here: both starts find the journal through what Begin recorded.
TEST_F(JournalTrust, AStartThatIsNotElevatedLeavesAnElevatedRunsJournalAlone) {
    const std::wstring app = base_ + L"\\app";
    qvrjournal::detail::PretendElevatedForTesting(1);
    ASSERT_TRUE(qvrjournal::Begin(app, kProduct));
    ASSERT_TRUE(qvrjournal::BeforeCreate(app, true));
    ASSERT_TRUE(::CreateDirectoryW(app.c_str(), nullptr));
    const std::wstring folder = qvrjournal::Folder();
    qvrjournal::AbandonForTesting();
    qvrjournal::detail::PretendElevatedForTesting(0);
    EXPECT_FALSE(qvrjournal::RecoverInterrupted(kProduct));
    // The refused journal is kept, not deleted, so the later elevated start can still play it
    // back.
    EXPECT_TRUE(testutil::FileExists(folder)) << "kept for an elevated start";
    EXPECT_NE(log_->Text().find("left for an elevated start"), std::string::npos);
    qvrjournal::detail::PretendElevatedForTesting(1);
    // The same journal, once the start counts as elevated, is played back and app removed.
    EXPECT_TRUE(qvrjournal::RecoverInterrupted(kProduct));
    EXPECT_FALSE(testutil::FileExists(app));
}

// ---- The access lists the journal makes.

bool GivesWriteTo(const std::wstring& sddl, const wchar_t* trustee) {
    // Returns true on any parse failure, missing DACL or bad SID, so the EXPECT_FALSE checks fail
    // on a descriptor that cannot be read; a missing DACL grants everyone all access under Windows
    // rules.
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return true;
    const nq::unique_hlocal hold(sd);
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) return true;
    PSID who = nullptr;
    if (!::ConvertStringSidToSidW(trustee, &who)) return true;
    const nq::unique_hlocal holdWho(who);
    // Only ACCESS_ALLOWED entries count: deny entries and other types are skipped, and inheritance
    // flags are not looked at. Any of the masked rights counts as write; for (A;OICI;FA;;;SY), FA
    // is FILE_ALL_ACCESS, so SY matches.
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* h = nullptr;
        ::GetAce(dacl, i, reinterpret_cast<void**>(&h));
        if (h->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(h);
        if (::EqualSid(&ace->SidStart, who) && (ace->Mask & (FILE_WRITE_DATA | FILE_ADD_FILE | DELETE | WRITE_DAC |
                                                             GENERIC_WRITE | GENERIC_ALL | FILE_ALL_ACCESS)))
            return true;
    }
    return false;
}

// The elevated folder and the key must not grant write to Builtin Users, Authenticated Users,
// Everyone, Interactive or the current user, while SYSTEM and the Administrators must have it.
TEST(JournalAccess, AnElevatedRunsFolderAndKeyGiveNobodyButTheAdministratorsWrite) {
    const std::wstring user = nq::CurrentUserSid();
    ASSERT_FALSE(user.empty());
    const std::wstring elevated = qvrjournal::detail::FolderSddl(true, user);
    for (const wchar_t* other : {L"BU", L"AU", L"WD", L"IU", user.c_str()}) {
        SCOPED_TRACE(testutil::WideToUtf8(other));
        EXPECT_FALSE(GivesWriteTo(elevated, other)) << testutil::WideToUtf8(elevated);
        EXPECT_FALSE(GivesWriteTo(qvrjournal::detail::KeySddl(), other));
    }
    EXPECT_TRUE(GivesWriteTo(elevated, L"SY"));
    EXPECT_TRUE(GivesWriteTo(elevated, L"BA"));
    // Position 0 means the string begins with the owner part naming the Administrators.
    EXPECT_EQ(elevated.find(L"O:BA"), 0u) << "owned by the administrators";
    // A run that is not elevated keeps its own journal: its user may write it.
    EXPECT_TRUE(GivesWriteTo(qvrjournal::detail::FolderSddl(false, user), user.c_str()));
}

// By these cases, an elevated folder is trusted when owned by the Administrators or SYSTEM and no
// one else may change it: a read grant to users passes, an inherit-only grant passes because it
// does not apply to the folder itself, and no DACL fails. A non-elevated folder owned by its user
// passes unless Everyone may write.
TEST(JournalAccess, AFolderIsTrustedOnlyWhenNobodyButTheAdministratorsMayChangeIt) {
    const std::wstring user = nq::CurrentUserSid();
    struct Case {
        std::wstring sddl;
        bool elevated;
        bool trusted;
    };
    const std::vector<Case> cases = {
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, true},
        {L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;BU)", true, true},  // users may read
        {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, false},           // the user's own
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;" + user + L")", true, false},
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;0x1301bf;;;AU)", true, false},  // authenticated users: modify
        {L"O:BAD:P(A;OICI;FA;;;SY)(A;OICIIO;FA;;;BU)", true, true},       // for what is made inside only
        {L"O:BA", true, false},                                          // no list: everyone
        {L"O:" + user + L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;" + user + L")", false, true},
        {L"O:" + user + L"D:P(A;OICI;FA;;;WD)", false, false},
    };
    for (const Case& c : cases) {
        std::string why;
        EXPECT_EQ(qvrjournal::detail::TrustedDescriptorSddl(c.sddl, c.elevated, user, &why), c.trusted)
            << testutil::WideToUtf8(c.sddl) << " elevated " << c.elevated << ": " << why;
    }
}

// By these cases a name needs a leading ~, a non-empty name part (spaces and non-ASCII allowed),
// then .rollback. and only digits; six digits pass, eleven fail.
TEST(JournalAccess, OnlyTheJournalsOwnFolderNamesAreAccepted) {
    struct Case {
        const wchar_t* leaf;
        bool ok;
    };
    for (const Case& c : std::vector<Case>{{L"~app.rollback.7", true},
                                           {L"~Contoso 翻译.rollback.123456", true},
                                           {L"app.rollback.7", false},
                                           {L"~app.rollback.", false},
                                           {L"~app.rollback.7x", false},
                                           {L"~.rollback.7", false},
                                           {L"~app.rollback.12345678901", false},
                                           {L"QVRJournalVictim", false}})
        EXPECT_EQ(qvrjournal::detail::IsJournalFolderName(c.leaf), c.ok) << testutil::WideToUtf8(c.leaf);
}

// By these cases the inverse adds /u at the front when it is missing and removes it, in either
// case, when present, keeping the other switches and quoted arguments: "/U /s /n /i" becomes "/s
// /n /i", and "" becomes "/u".
TEST(JournalPlayback, RegistrationsAreUndoneWithTheInverseOfTheirSwitches) {
    struct Case {
        const wchar_t* forward;
        const wchar_t* inverse;
    };
    for (const Case& c : std::vector<Case>{{L"/s", L"/u /s"},
                                           {L"/u /s", L"/s"},
                                           {L"/s /i", L"/u /s /i"},
                                           {L"/s /i:\"user a\"", L"/u /s /i:\"user a\""},
                                           {L"/U /s /n /i", L"/s /n /i"},
                                           {L"", L"/u"}})
        EXPECT_EQ(qvrjournal::detail::InverseRegistration(c.forward), c.inverse) << testutil::WideToUtf8(c.forward);
}

// ---- The log's records.

TEST(JournalLog, ARecordThatWasChangedDroppedOrMovedStopsTheReading) {
    JournalKey key;
    key.bytes.fill(7);
    key.valid = true;
    Header header;
    header.nonce = "0123456789abcdef0123456789abcdef";
    header.folder = L"C:\\x\\~a.rollback.1";
    header.installFolder = L"C:\\x\\a";
    header.product = L"p";
    const std::wstring dir = testutil::MakeTempDir(L"journallog");
    // The second path contains a real tab character, which must survive the framing unchanged.
    const std::vector<std::vector<std::wstring>> records = {
        {L"N", L"C:\\x\\a", L"d"}, {L"N", L"C:\\x\\a\\tab\there", L"f"}, {L"V", L"HKCU", L"0", L"k", L"", L"1", L"1", L""}};
    const std::string bytes = ForgedJournal(key, header, records, dir);
    ASSERT_FALSE(bytes.empty());
    // The intact bytes read back whole: a valid header, all three records, nothing damaged.
    const auto whole = qvrjournal::detail::ReadLog(bytes, key);
    ASSERT_TRUE(whole.headerValid);
    ASSERT_EQ(whole.records.size(), 3u);
    EXPECT_EQ(whole.records[1].fields[1], L"C:\\x\\a\\tab\there");
    EXPECT_FALSE(whole.damaged);

    std::vector<size_t> ends;
    // Each entry is the offset just past a newline; as the flip comment below shows, ends[1]
    // starts the second record and ends[2] the third.
    for (size_t at = bytes.find('\n'); at != std::string::npos; at = bytes.find('\n', at + 1)) ends.push_back(at + 1);
    struct Case {
        const char* name;
        std::string bytes;
        size_t records;
        bool damaged;
    };
    std::string flipped = bytes;
    flipped[ends[1] + 100] ^= 1;  // inside the second record's payload
    // The second record is removed, so the chain breaks after the first.
    std::string dropped = bytes.substr(0, ends[1]) + bytes.substr(ends[2]);
    std::string zeros = bytes;
    // The second record is overwritten in place, keeping its length.
    for (size_t i = ends[1]; i < ends[2]; ++i) zeros[i] = '\0';
    // The same header and records sealed with a key of all 8s, so nothing verifies, not even the
    // first record.
    const std::string otherKey = ForgedJournal([] { JournalKey k; k.bytes.fill(8); k.valid = true; return k; }(), header, records, dir);
    // A truncated tail or an empty input only shortens what is read and is not reported as
    // damaged; a change, gap or foreign key before the end stops the reading and sets damaged.
    const std::vector<Case> cases = {
        {"a bit flipped", flipped, 1, true},
        {"a record dropped", dropped, 1, true},
        {"a record of zeros", zeros, 1, true},
        {"another key", otherKey, 0, true},
        {"cut in the last record", bytes.substr(0, bytes.size() - 5), 2, false},
        {"cut after a record", bytes.substr(0, ends[2]), 2, false},
        {"nothing", std::string(), 0, false},
    };
    for (const Case& c : cases) {
        const auto r = qvrjournal::detail::ReadLog(c.bytes, key);
        EXPECT_EQ(r.records.size(), c.records) << c.name << ": " << r.why;
        EXPECT_EQ(r.damaged, c.damaged) << c.name << ": " << r.why;
    }
    testutil::RemoveTree(dir);
}

}  // namespace
