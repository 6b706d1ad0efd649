// The install folder's own access list: the list the code builds (as SDDL,
// read back from the descriptor) and the code that applies it to a new or an
// existing folder, never through a link. Wine keeps no access lists on files
// (it maps them to Unix permissions): what it can show is that a write right
// of every user on an existing folder is gone afterwards.
#include "qvrinstaller/folderaccess.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "nqpublic/nqbase/nqhandle.h"
#include "nqpublic/nqbase/nqsecurity.h"
#include "tests/common/linkutil.h"
#include "tests/common/testutil.h"

namespace {

// The rights that let a holder change the folder, its contents, its access list or its owner. The
// generic rights are included so that a generic mask also counts. This is used to show that the
// Users entry grants none of them.
constexpr DWORD kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                          FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

// Each SID of the list's allow entries with its rights; `protectedList` tells
// whether the list takes nothing from the folder above.
std::map<std::wstring, DWORD> Entries(const std::wstring& sddl, bool* protectedList) {
    std::map<std::wstring, DWORD> out;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // The parsed descriptor is allocated by the call and freed by hold when the function returns.
    EXPECT_TRUE(::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr))
        << testutil::WideToUtf8(sddl);
    const nq::unique_hlocal hold(sd);
    SECURITY_DESCRIPTOR_CONTROL control = 0;
    DWORD revision = 0;
    ::GetSecurityDescriptorControl(sd, &control, &revision);
    *protectedList = (control & SE_DACL_PROTECTED) != 0;
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    EXPECT_TRUE(::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) && present && dacl);
    // The dacl test in the condition means a missing list yields an empty map instead of a read
    // through null.
    for (DWORD i = 0; dacl && i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        ::GetAce(dacl, i, reinterpret_cast<void**>(&header));
        // Every entry must be an allow entry that applies to both files and subfolders; a deny
        // entry or a narrower inheritance fails here.
        EXPECT_EQ(header->AceType, ACCESS_ALLOWED_ACE_TYPE);
        EXPECT_EQ(header->AceFlags & (OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE),
                  OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE)
            << "inherited by everything inside";
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        wchar_t* text = nullptr;
        ::ConvertSidToStringSidW(&ace->SidStart, &text);
        // The SID text is freed when this iteration ends, after it has been copied into the map
        // key.
        const nq::unique_hlocal free(text);
        // |= merges several entries for the same SID, so each key holds that SID's combined
        // rights.
        out[text] |= ace->Mask;
    }
    return out;
}

// The list must be protected and name exactly four SIDs. Three of them have exactly
// FILE_ALL_ACCESS; Users has execute but none of kChange. A missing SID reads as 0, so the failure
// reports which SID it was.
TEST(InstallFolderAccess, OnlySystemAdministratorsAndTrustedInstallerMayChangeIt) {
    bool protectedList = false;
    const std::map<std::wstring, DWORD> entries = Entries(qvrapp::InstallFolderSddl(), &protectedList);
    EXPECT_TRUE(protectedList) << "nothing inherited from a drive root's Authenticated Users: Modify";
    const std::wstring trustedInstaller = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";
    ASSERT_EQ(entries.size(), 4u);
    for (const std::wstring& full : {std::wstring(L"S-1-5-18"), std::wstring(L"S-1-5-32-544"), trustedInstaller})
        EXPECT_EQ(entries.count(full) ? entries.at(full) : 0u, static_cast<DWORD>(FILE_ALL_ACCESS))
            << testutil::WideToUtf8(full);
    ASSERT_EQ(entries.count(L"S-1-5-32-545"), 1u) << "Users";
    EXPECT_EQ(entries.at(L"S-1-5-32-545") & kChange, 0u) << "Users read and execute only";
    EXPECT_NE(entries.at(L"S-1-5-32-545") & FILE_EXECUTE, 0u);
    // Nobody else: Authenticated Users, Everyone, Interactive, the user.
    for (const wchar_t* other : {L"S-1-5-11", L"S-1-1-0", L"S-1-5-4"}) EXPECT_EQ(entries.count(other), 0u);
    // The current user is checked by SID, so the list holds no entry for the person who ran the
    // installer.
    EXPECT_EQ(entries.count(nq::CurrentUserSid()), 0u);
}

// The private objects of an elevated run (work folders, the instance mutex)
// name the running user only when the run is not elevated.
TEST(InstallFolderAccess, PrivateObjectsOfAnElevatedRunGiveTheUserNothing) {
    // A made-up user SID; only whether its text appears in the result matters.
    const std::wstring user = L"S-1-5-21-1-2-3-1001";
    for (bool inherit : {true, false}) {
        bool protectedList = false;
        const std::wstring elevated = nq::PrivateSddl(inherit, true, user);
        EXPECT_EQ(elevated.find(user), std::wstring::npos) << testutil::WideToUtf8(elevated);
        const std::wstring plain = nq::PrivateSddl(inherit, false, user);
        EXPECT_NE(plain.find(user), std::wstring::npos);
        // The entries are inspected only for the inheriting form, which must be protected and hold
        // exactly two entries.
        if (inherit) {
            const auto entries = Entries(elevated, &protectedList);
            EXPECT_TRUE(protectedList);
            EXPECT_EQ(entries.size(), 2u);
        }
    }
    // This process's own descriptor follows its elevation.
    nq::PrivateSecurity security;
    ASSERT_TRUE(security.valid());
    wchar_t* text = nullptr;
    // Only the DACL part is rendered, so the user SID can appear only as an access entry.
    ASSERT_TRUE(::ConvertSecurityDescriptorToStringSecurityDescriptorW(security.descriptor(), SDDL_REVISION_1,
                                                                       DACL_SECURITY_INFORMATION, &text, nullptr));
    const nq::unique_hlocal free(text);
    // The user's SID must be absent exactly when this process is elevated.
    EXPECT_EQ(std::wstring(text).find(nq::CurrentUserSid()) == std::wstring::npos, nq::ProcessIsElevated())
        << testutil::WideToUtf8(text);
}

class ProtectFolder : public testing::Test {
protected:
    void SetUp() override {
        // Every test of this fixture is skipped unless the process is elevated.
        if (!nq::ProcessIsElevated()) GTEST_SKIP() << "applied by elevated runs only";
        dir_ = testutil::MakeTempDir(L"access");
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // The link is removed on its own, before the tree that holds it.
        if (!link_.empty()) testutil::RemoveLink(link_);
        if (!dir_.empty()) testutil::RemoveTree(dir_);
    }
    // Every user may write `path` (Wine: the Unix permission for others).
    static bool OpenToEveryone(const std::wstring& path) {
        EXPLICIT_ACCESSW access = {};
        access.grfAccessPermissions = FILE_ALL_ACCESS;
        access.grfAccessMode = GRANT_ACCESS;
        access.grfInheritance = SUB_CONTAINERS_AND_OBJECTS_INHERIT;
        access.Trustee.TrusteeForm = TRUSTEE_IS_NAME;
        access.Trustee.ptstrName = const_cast<LPWSTR>(L"EVERYONE");
        PACL dacl = nullptr;
        if (::SetEntriesInAclW(1, &access, nullptr, &dacl) != ERROR_SUCCESS) return false;
        const nq::unique_hlocal free(dacl);
        return ::SetNamedSecurityInfoW(const_cast<LPWSTR>(path.c_str()), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                       nullptr, nullptr, dacl, nullptr) == ERROR_SUCCESS;
    }
    std::wstring dir_, link_;
};

TEST_F(ProtectFolder, ANewFolderIsMadeAndAnExistingOneIsReset) {
    std::wstring detail;
    // Both "new parent" and the folder below it are missing, so kMade implies the parent is
    // created too.
    const std::wstring fresh = dir_ + L"\\new parent\\Contoso";
    EXPECT_EQ(qvrapp::ProtectInstallFolder(fresh, &detail), qvrapp::FolderAccess::kMade)
        << testutil::WideToUtf8(detail);
    EXPECT_TRUE(testutil::FileExists(fresh));

    const std::wstring existing = dir_ + L"\\existing";
    ASSERT_TRUE(::CreateDirectoryW(existing.c_str(), nullptr));
    ASSERT_TRUE(OpenToEveryone(existing));
    // Skipped where the open-to-everyone write cannot be seen afterwards, as Wine maps rights to
    // Unix permissions.
    if (!testutil::EveryoneMayWrite(existing)) GTEST_SKIP() << "the folder cannot be opened to everyone here";
    EXPECT_EQ(qvrapp::ProtectInstallFolder(existing + L"\\", &detail), qvrapp::FolderAccess::kReset)
        << testutil::WideToUtf8(detail);
    // The path is passed with a trailing backslash, but detail names the folder without it.
    EXPECT_EQ(detail, L"install folder access list reset: " + existing);
    EXPECT_EQ(testutil::StandardUserWriteEntry(existing), L"") << "the write right of every user is gone";
}

TEST_F(ProtectFolder, ALinkOnTheWayIsNeverFollowed) {
    const std::wstring victim = dir_ + L"\\victim";
    ASSERT_TRUE(::CreateDirectoryW(victim.c_str(), nullptr));
    link_ = dir_ + L"\\link";
    std::string why;
    if (!testutil::MakeDirectoryLink(link_, victim, &why)) {
        // Cleared so that TearDown does not try to remove a link that was never made.
        link_.clear();
        GTEST_SKIP() << "no directory links here: " << why;
    }
    std::wstring detail;
    // Both the link itself and a new folder beneath it must be refused.
    for (const std::wstring& path : {link_, link_ + L"\\Contoso"}) {
        EXPECT_EQ(qvrapp::ProtectInstallFolder(path, &detail), qvrapp::FolderAccess::kFailed)
            << testutil::WideToUtf8(path);
        EXPECT_NE(detail.find(L"a link is never followed"), std::wstring::npos) << testutil::WideToUtf8(detail);
    }
    // Nothing may be created inside the folder the link leads to.
    EXPECT_FALSE(testutil::FileExists(victim + L"\\Contoso"));
}

}  // namespace
