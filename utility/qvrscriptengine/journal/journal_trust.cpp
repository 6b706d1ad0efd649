/*
 * Checks journal folders and registry roots against the process's elevation. RunElevated asks the
 * system unless a test set g_pretend. FolderSddl builds the DACL for a new journal folder,
 * TrustedDescriptor checks an existing descriptor's owner and allowed entries, and
 * KeepsAccessLists tells whether the file system kept the descriptor it was given.
 */
#include "journal_trust.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "../../../nqpublic/nqbase/nqhandle.h"
#include "../../../nqpublic/nqbase/nqsecurity.h"

namespace qvrjournal {
namespace detail {
namespace {

// -1 asks the system; 0 or 1 is the answer PretendElevatedForTesting set.
int g_pretend = -1;

// Rights that change an object, its list or its owner.
constexpr DWORD kChange = FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_EA | FILE_WRITE_ATTRIBUTES |
                          FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;

bool IsAdminSid(PSID sid) {
    return ::IsWellKnownSid(sid, WinLocalSystemSid) || ::IsWellKnownSid(sid, WinBuiltinAdministratorsSid);
}

bool IsSidText(PSID sid, const std::wstring& text) {
    // An empty SID text never matches, so without a user SID only SYSTEM and the administrators
    // pass.
    if (text.empty()) return false;
    wchar_t* s = nullptr;
    if (!::ConvertSidToStringSidW(sid, &s)) return false;
    const nq::unique_hlocal hold(s);
    return ::lstrcmpiW(s, text.c_str()) == 0;
}

}  // namespace

bool RunElevated() { return g_pretend >= 0 ? g_pretend != 0 : nq::ProcessIsElevated(); }
void PretendElevatedForTesting(int elevated) { g_pretend = elevated; }

std::wstring FolderSddl(bool elevated, const std::wstring& userSid) {
    // Elevated: owner Administrators, a protected DACL (no inherited entries) with full access for
    // SYSTEM and Administrators, passed to files and subfolders. Not elevated, no owner is set and
    // the user gets the same entry when known.
    std::wstring sddl = L"O:BAD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
    if (!elevated) {
        sddl = L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        if (!userSid.empty()) sddl += L"(A;OICI;FA;;;" + userSid + L")";
    }
    return sddl;
}

std::vector<HKEY> PointerRoots(bool elevated) {
    // HKLM is read first by every run; HKCU only when not elevated.
    if (elevated) return {HKEY_LOCAL_MACHINE};
    return {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER};
}

bool IsJournalFolderName(const std::wstring& leaf) {
    static const wchar_t kMiddle[] = L".rollback.";
    // "~App.rollback.42" passes: '~' first, at least one character before the last ".rollback.",
    // then 1 to 10 digits ending the name.
    if (leaf.size() < 2 || leaf[0] != L'~') return false;
    const size_t at = leaf.rfind(kMiddle);
    if (at == std::wstring::npos || at < 2) return false;
    const size_t digits = at + (sizeof kMiddle / sizeof kMiddle[0] - 1);
    if (digits >= leaf.size() || leaf.size() - digits > 10) return false;
    for (size_t i = digits; i < leaf.size(); ++i)
        if (leaf[i] < L'0' || leaf[i] > L'9') return false;
    return leaf.find_first_of(L"\\/:*?\"<>|") == std::wstring::npos;
}

bool TrustedDescriptor(PSECURITY_DESCRIPTOR sd, bool elevated, const std::wstring& userSid, std::string* why) {
    PSID owner = nullptr;
    BOOL defaulted = FALSE, present = FALSE;
    PACL dacl = nullptr;
    if (!sd || !::GetSecurityDescriptorOwner(sd, &owner, &defaulted) || !owner) {
        *why = "it has no owner";
        return false;
    }
    if (!IsAdminSid(owner) && (elevated || !IsSidText(owner, userSid))) {
        *why = "its owner is neither SYSTEM nor the administrators";
        return false;
    }
    // A missing or null DACL gives everyone every right, so it fails.
    if (!::GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted) || !present || !dacl) {
        *why = "it has no access list (everyone may change it)";
        return false;
    }
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!::GetAce(dacl, i, reinterpret_cast<void**>(&header))) {
            *why = "its access list cannot be read";
            return false;
        }
        // Only allowed entries that apply to the object itself can grant change rights; deny
        // entries and inherit-only entries are skipped.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* ace = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        if (!(ace->Mask & kChange)) continue;
        PSID sid = &ace->SidStart;
        if (IsAdminSid(sid) || ::IsWellKnownSid(sid, WinCreatorOwnerSid)) continue;
        if (!elevated && IsSidText(sid, userSid)) continue;
        *why = "others than the administrators may change it";
        return false;
    }
    return true;
}

bool TrustedDescriptorSddl(const std::wstring& sddl, bool elevated, const std::wstring& userSid, std::string* why) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
        *why = "the descriptor cannot be read";
        return false;
    }
    const nq::unique_hlocal hold(sd);
    return TrustedDescriptor(sd, elevated, userSid, why);
}

bool KeepsAccessLists(HANDLE handle, const std::wstring& sddl) {
    PSECURITY_DESCRIPTOR expected = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &expected, nullptr))
        return false;
    const nq::unique_hlocal holdExpected(expected);
    PSECURITY_DESCRIPTOR actual = nullptr;
    PSID owner = nullptr;
    PACL dacl = nullptr;
    // The owner is compared only when the expected SDDL names one, as the elevated FolderSddl
    // does.
    const SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION | (sddl.compare(0, 2, L"O:") == 0 ? OWNER_SECURITY_INFORMATION : 0);
    if (::GetSecurityInfo(handle, SE_FILE_OBJECT, what, &owner, nullptr, &dacl, nullptr, &actual) != ERROR_SUCCESS)
        return false;
    const nq::unique_hlocal holdActual(actual);
    wchar_t* a = nullptr;
    wchar_t* e = nullptr;
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(actual, SDDL_REVISION_1, what, &a, nullptr)) return false;
    const nq::unique_hlocal holdA(a);
    if (!::ConvertSecurityDescriptorToStringSecurityDescriptorW(expected, SDDL_REVISION_1, what, &e, nullptr)) return false;
    const nq::unique_hlocal holdE(e);
    // Both descriptors are rendered to SDDL with the same parts and compared as text, case
    // ignored; any failed step gives false.
    return ::lstrcmpiW(a, e) == 0;
}

}  // namespace detail
}  // namespace qvrjournal
