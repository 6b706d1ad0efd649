#include "folderaccess.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <vector>

#include "../nqpublic/nqbase/log/nqbaselog.h"
#include "../nqpublic/nqbase/nqhandle.h"
#include "../nqpublic/nqbase/nqnofollow.h"
#include "../nqpublic/nqbase/nqsecurity.h"
#include "../utility/qvrscriptengine/qvrjournal.h"
#include "../utility/qvrscriptengine/qvrscriptargs.h"

namespace qvrapp {
namespace {

namespace nf = nq::nofollow;

// NT SERVICE\TrustedInstaller.
constexpr wchar_t kTrustedInstaller[] = L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464";

std::wstring Error(const wchar_t* what, const std::wstring& path, DWORD error) {
    return std::wstring(what) + L" " + path + L": error " + std::to_wstring(error);
}

}  // namespace

std::wstring InstallFolderSddl() {
    // 0x1200a9: read, list, read attributes and extended attributes, execute
    // and traverse, synchronize (FILE_GENERIC_READ | FILE_GENERIC_EXECUTE).
    return std::wstring(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + kTrustedInstaller +
           L")(A;OICI;0x1200a9;;;BU)";
}

FolderAccess ProtectInstallFolder(const std::wstring& path, std::wstring* detail) {
    if (!nq::ProcessIsElevated()) {
        if (detail) *detail = L"install folder access list left as inherited (not elevated): " + path;
        return FolderAccess::kNotElevated;
    }
    auto fail = [&](const std::wstring& why) {
        if (detail) *detail = why;
        return FolderAccess::kFailed;
    };
    PSECURITY_DESCRIPTOR raw = nullptr;
    if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(InstallFolderSddl().c_str(), SDDL_REVISION_1, &raw,
                                                                nullptr))
        return fail(Error(L"no access list for", path, ::GetLastError()));
    const nq::unique_hlocal sd(raw);
    SECURITY_ATTRIBUTES attributes = {sizeof attributes, raw, FALSE};

    wchar_t full[MAX_PATH] = {};
    const DWORD n = ::GetFullPathNameW(path.c_str(), MAX_PATH, full, nullptr);
    if (n == 0 || n >= MAX_PATH) return fail(Error(L"no full path for", path, ERROR_BAD_PATHNAME));
    std::wstring parentPath, name;
    std::wstring target = full;
    while (target.size() > 3 && target.back() == L'\\') target.pop_back();
    if (!nf::SplitParent(target, &parentPath, &name))
        return fail(Error(L"not a folder to install in:", path, ERROR_BAD_PATHNAME));

    if (parentPath.size() < 3 || parentPath[1] != L':' || parentPath[2] != L'\\')
        return fail(Error(L"not on a drive:", path, ERROR_BAD_PATHNAME));
    // The parents, from the drive's root: made when missing (inheriting what
    // the folder above gives), never through a link.
    DWORD error = ERROR_SUCCESS;
    std::wstring root = parentPath.substr(0, 3);
    nq::unique_handle parent = nf::OpenFolder(root, 0, &error);
    if (!parent) return fail(Error(L"cannot open", root, error));
    size_t start = 3;
    while (start < parentPath.size()) {
        size_t end = parentPath.find(L'\\', start);
        if (end == std::wstring::npos) end = parentPath.size();
        const std::wstring part = parentPath.substr(start, end - start);
        start = end + 1;
        if (part.empty()) continue;
        nq::unique_handle next = nf::OpenOrCreateFolderAt(parent.get(), part, nullptr, &error);
        if (!next) return fail(Error(L"cannot open or make (a link is never followed)", parentPath, error));
        parent = std::move(next);
    }

    if (nq::unique_handle made = nf::CreateFolderAt(parent.get(), name, &attributes, &error)) {
        if (detail) *detail = L"install folder made with its own access list: " + target;
        return FolderAccess::kMade;
    }
    if (error != ERROR_ALREADY_EXISTS && error != ERROR_FILE_EXISTS) return fail(Error(L"cannot make", target, error));
    nq::unique_handle existing = nf::OpenAt(parent.get(), name, WRITE_DAC | READ_CONTROL, 7, nf::kOpen,
                                            nf::kDirectoryFile, &error);
    if (!existing) return fail(Error(L"cannot open (a link is never followed)", target, error));
    BOOL present = FALSE, defaulted = FALSE;
    PACL dacl = nullptr;
    ::GetSecurityDescriptorDacl(raw, &present, &dacl, &defaulted);
    error = ::SetSecurityInfo(existing.get(), SE_FILE_OBJECT,
                              DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr, nullptr, dacl,
                              nullptr);
    if (error != ERROR_SUCCESS) return fail(Error(L"cannot set the access list of", target, error));
    if (detail) *detail = L"install folder access list reset: " + target;
    return FolderAccess::kReset;
}

void PrepareInstallFolder(const std::wstring& path, bool journal) {
    if (journal && ::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES) qvrjournal::BeforeCreate(path, true);
    std::wstring detail;
    ProtectInstallFolder(path, &detail);
    LOG_INFO("{}", WideToScript(detail));
}

}  // namespace qvrapp
