/*
 * Serialises runs of one product through a named mutex. Acquire builds a DACL with LockSecurity,
 * then loops on CreateMutexW by name: it owns a new mutex at once, or checks the owner of an
 * existing one and waits for it up to the bound, or, when a non-elevated run is refused access,
 * retries every 250 ms until the name is free. While it holds the lock it also creates a
 * per-process marker mutex named by MarkerName. ParentHolds looks up that marker for the parent's
 * process id, so a child of the holder goes on without waiting. Release closes the marker before
 * releasing the mutex, and the destructor calls it.
 */
#include "qvrrunlock.h"

#include <aclapi.h>
#include <tlhelp32.h>

#include <vector>

#include "nqpublic/nqbase/log/nqbaselog.h"

namespace qvrrunlock {

// NameFor appends the decimal app id to this base when no mutex name is configured.
const wchar_t kDefaultBaseName[] = L"Global\\{A043B702-166A-4FB8-9733-E2BC4713F36F}";

namespace {

// The first call reports the length including the terminator, so n - 1 characters are kept; an
// empty text or a failed conversion (n of 0 or 1) gives an empty string.
std::string Ansi(const std::wstring& text) {
    const int n = ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) ::WideCharToMultiByte(CP_ACP, 0, text.c_str(), -1, &out[0], n, nullptr, nullptr);
    return out;
}

// A SID of the process's token: its user (TokenUser) or the default owner of
// the objects it makes (TokenOwner). Empty when it cannot be read.
std::vector<BYTE> TokenSid(TOKEN_INFORMATION_CLASS which) {
    HANDLE raw = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &raw)) return {};
    nq::unique_handle token(raw);
    // The first GetTokenInformation call only reports the needed size; if it fails, size stays 0
    // and the check below returns empty.
    DWORD size = 0;
    ::GetTokenInformation(token.get(), which, nullptr, 0, &size);
    std::vector<BYTE> buffer(size);
    if (size == 0 || !::GetTokenInformation(token.get(), which, buffer.data(), size, &size)) return {};
    // The SID points into buffer, so it is copied into a vector of its own length before buffer is
    // freed.
    const PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                        : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    std::vector<BYTE> out(::GetLengthSid(sid));
    ::CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
    return out;
}

std::vector<BYTE> CurrentUserSid() { return TokenSid(TokenUser); }

// Writes digits from the right end of a 24-slot buffer, which fits the 19 digits and sign of any
// long long; for -305 it writes 5, 0, 3, then '-', and returns the text from the last slot
// written.
std::wstring Decimal(long long value) {
    wchar_t digits[24];
    int n = 23;
    digits[n] = L'\0';
    const bool negative = value < 0;
    // Negating in unsigned arithmetic keeps the smallest long long in range, where negating the
    // signed value would overflow.
    unsigned long long v = negative ? 0ull - static_cast<unsigned long long>(value) : value;
    do {
        digits[--n] = static_cast<wchar_t>(L'0' + v % 10);
        v /= 10;
    } while (v);
    if (negative) digits[--n] = L'-';
    return digits + n;
}

// On failure it returns empty, which LockSecurity skips and RunsElevated reads as not elevated.
std::vector<BYTE> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    std::vector<BYTE> sid(SECURITY_MAX_SID_SIZE);
    DWORD size = static_cast<DWORD>(sid.size());
    if (!::CreateWellKnownSid(type, nullptr, sid.data(), &size)) return {};
    sid.resize(size);
    return sid;
}

// The security of the lock and its marker: full access for SYSTEM and the
// Administrators; when not elevated, for the running user too. Nobody else
// may open, own or wait on them.
class LockSecurity {
public:
    explicit LockSecurity(bool elevated) {
        sids_.push_back(WellKnownSid(WinLocalSystemSid));
        sids_.push_back(WellKnownSid(WinBuiltinAdministratorsSid));
        if (!elevated) sids_.push_back(CurrentUserSid());
        // Header plus one ACCESS_ALLOWED_ACE and one SID per non-empty SID; the ACE's SidStart
        // field overlaps the SID, so the sum leaves a few spare bytes and is never too small.
        DWORD size = sizeof(ACL);
        for (const auto& sid : sids_)
            if (!sid.empty()) size += sizeof(ACCESS_ALLOWED_ACE) + static_cast<DWORD>(sid.size());
        acl_.resize(size);
        auto* acl = reinterpret_cast<ACL*>(acl_.data());
        ok_ = ::InitializeAcl(acl, size, ACL_REVISION) != FALSE;
        for (auto& sid : sids_)
            if (ok_ && !sid.empty()) ok_ = ::AddAccessAllowedAce(acl, ACL_REVISION, MUTEX_ALL_ACCESS, sid.data()) != FALSE;
        // Any failed step leaves ok_ false, and Acquire then gives up with kUnavailable before
        // creating anything.
        ok_ = ok_ && ::InitializeSecurityDescriptor(&sd_, SECURITY_DESCRIPTOR_REVISION) &&
              ::SetSecurityDescriptorDacl(&sd_, TRUE, acl, FALSE);
        // sa_ points into sd_, and sd_ into acl_, so the attributes are valid only while this
        // object lives, as it does for the whole of Acquire.
        sa_ = {sizeof sa_, &sd_, FALSE};
    }
    SECURITY_ATTRIBUTES* Attributes() { return ok_ ? &sa_ : nullptr; }
    bool Ok() const { return ok_; }

private:
    std::vector<std::vector<BYTE>> sids_;
    std::vector<BYTE> acl_;
    SECURITY_DESCRIPTOR sd_ = {};
    SECURITY_ATTRIBUTES sa_ = {};
    bool ok_ = false;
};

// True when the object's owner is SYSTEM, the Administrators, the running
// user or the owner this process gives the objects it makes (what another
// run of the same user made): an object a standard user made first has that
// user as its owner.
bool TrustedOwner(HANDLE object) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    // GetSecurityInfo allocates sd, and owner points into it; hold frees it on return, after the
    // last use of owner.
    if (::GetSecurityInfo(object, SE_KERNEL_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr,
                          &sd) != ERROR_SUCCESS)
        return false;
    nq::unique_hlocal hold(sd);
    if (!owner || !::IsValidSid(owner)) return false;
    if (::IsWellKnownSid(owner, WinLocalSystemSid) || ::IsWellKnownSid(owner, WinBuiltinAdministratorsSid))
        return true;
    // Both token SIDs are compared, so an object made by an earlier run of the same user matches
    // whichever of the two that run stamped on it.
    for (TOKEN_INFORMATION_CLASS which : {TokenUser, TokenOwner}) {
        const std::vector<BYTE> own = TokenSid(which);
        if (!own.empty() && ::EqualSid(owner, const_cast<BYTE*>(own.data()))) return true;
    }
    return false;
}

// Walks a snapshot of all processes for this process's entry; 0 when the snapshot fails or no
// entry matches, and ParentHolds reads 0 as no parent.
DWORD ParentProcessId() {
    nq::unique_hfile snapshot(::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry = {sizeof entry};
    const DWORD self = ::GetCurrentProcessId();
    for (BOOL ok = ::Process32FirstW(snapshot.get(), &entry); ok; ok = ::Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == self) return entry.th32ParentProcessID;
    return 0;
}

// For the name X-run and pid 4120 the marker is X-run-pid4120.
std::wstring MarkerName(const std::wstring& name, DWORD pid) { return name + L"-pid" + Decimal(pid); }

// True when the parent process holds the lock (its marker exists and, in an
// elevated run, has a trusted owner).
bool ParentHolds(const std::wstring& name, bool elevated) {
    const DWORD parent = ParentProcessId();
    if (parent == 0) return false;
    nq::unique_handle marker(::OpenMutexW(SYNCHRONIZE | READ_CONTROL, FALSE, MarkerName(name, parent).c_str()));
    if (!marker) return false;
    if (elevated && !TrustedOwner(marker.get())) {
        LOG_INFO("run lock: the parent's marker was made by another owner, not trusted");
        return false;
    }
    LOG_INFO("run lock: held by the parent process {}; this run goes on without waiting", parent);
    return true;
}

}  // namespace

// With an empty guid and appId 7 the name is the default base, then 7, then -run; a guid that is
// given is used as it stands.
std::wstring NameFor(const std::wstring& mutexGuid, int appId) {
    std::wstring base = mutexGuid;
    if (base.empty()) base = std::wstring(kDefaultBaseName) + Decimal(appId);
    return base + L"-run";
}

// With a null token, CheckTokenMembership checks the calling thread's token and counts only
// enabled groups, so a filtered administrator token gives false.
bool RunsElevated() {
    std::vector<BYTE> admins = WellKnownSid(WinBuiltinAdministratorsSid);
    BOOL member = FALSE;
    return !admins.empty() && ::CheckTokenMembership(nullptr, admins.data(), &member) && member;
}

const char* Describe(RunLock::Result result) {
    switch (result) {
        case RunLock::Result::kAcquired: return "held by this run";
        case RunLock::Result::kParentHolds: return "held by the parent process";
        case RunLock::Result::kUntrusted: return "not trusted, running without it";
        case RunLock::Result::kUnavailable: return "unavailable, running without it";
        case RunLock::Result::kBusy: return "another run did not end in time";
    }
    return "?";
}

RunLock::~RunLock() { Release(); }

// The marker goes first, so no child finds it after the lock is let go. ReleaseMutex is called
// only when owned_ is set, since a handle to a mutex this run never won is not owned.
void RunLock::Release() {
    marker_.reset();
    if (owned_ && mutex_) ::ReleaseMutex(mutex_.get());
    owned_ = false;
    mutex_.reset();
}

RunLock::Result RunLock::Acquire(const std::wstring& name, DWORD waitMs) {
    // Drops whatever an earlier call held, so each Acquire starts from nothing.
    Release();
    const bool elevated = RunsElevated();
    LockSecurity security(elevated);
    if (name.empty() || !security.Ok()) {
        LOG_INFO("run lock: cannot be made (error {}); running without it", ::GetLastError());
        return Result::kUnavailable;
    }
    // GetTickCount wraps after about 49.7 days; unsigned subtraction still yields the elapsed time
    // across one wrap.
    const DWORD start = ::GetTickCount();
    bool toldWaiting = false;
    auto remaining = [&]() -> DWORD {
        const DWORD spent = ::GetTickCount() - start;
        // With waitMs 600000 and 600250 ms spent this returns 0, not a wrapped huge value.
        return spent >= waitMs ? 0 : waitMs - spent;
    };
    auto tellWaiting = [&]() {
        if (toldWaiting) return;
        toldWaiting = true;
        LOG_INFO("run lock: another run of this product is running; waiting for it to end (at most {} s)",
                 waitMs / 1000);
    };
    auto acquired = [&]() {
        owned_ = true;
        // A marker that cannot be made leaves marker_ empty, but the lock itself stays held.
        marker_.reset(::CreateMutexW(security.Attributes(), FALSE, MarkerName(name, ::GetCurrentProcessId()).c_str()));
        if (toldWaiting) LOG_INFO("run lock: the other run ended; going on after {} ms", ::GetTickCount() - start);
        return Result::kAcquired;
    };
    auto busy = [&]() {
        LOG_INFO("run lock: the other run of this product still runs after {} s; nothing was changed",
                 (::GetTickCount() - start) / 1000);
        // Closes the handle to the other run's mutex; owned_ stays false, so Release never calls
        // ReleaseMutex on it.
        mutex_.reset();
        return Result::kBusy;
    };

    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        // Initial ownership applies only when this call creates the mutex; for an existing one it
        // is ignored and ERROR_ALREADY_EXISTS is set, which the cleared error above makes reliable
        // to test.
        HANDLE h = ::CreateMutexW(security.Attributes(), TRUE, name.c_str());
        const DWORD error = ::GetLastError();
        if (h && error != ERROR_ALREADY_EXISTS) {
            mutex_.reset(h);
            return acquired();
        }
        if (h) {
            mutex_.reset(h);
            // Only an elevated run checks the owner: a mutex someone else made first could
            // otherwise keep it waiting.
            if (elevated && !TrustedOwner(h)) {
                LOG_INFO("run lock: {} was made by an owner that is neither SYSTEM, the Administrators nor this user; "
                         "not trusted, running without it",
                         Ansi(name));
                mutex_.reset();
                return Result::kUntrusted;
            }
            // Taken at once when the other run has just ended.
            DWORD wait = ::WaitForSingleObject(h, 0);
            // A child of the holder goes through here: its parent waits for it, so waiting on the
            // parent would hold both until the bound.
            if (wait == WAIT_TIMEOUT) {
                if (ParentHolds(name, elevated)) {
                    mutex_.reset();
                    return Result::kParentHolds;
                }
                tellWaiting();
                wait = ::WaitForSingleObject(h, remaining());
            }
            // WAIT_ABANDONED means the other run ended without releasing, and this thread then
            // owns the mutex just as with WAIT_OBJECT_0; a timeout or WAIT_FAILED ends in busy.
            if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED) return acquired();
            return busy();
        }
        if (error == ERROR_ACCESS_DENIED && !elevated) {
            // An elevated run holds it: this run may not even wait on it, so
            // it tries again until the name is free.
            if (ParentHolds(name, elevated)) return Result::kParentHolds;
            tellWaiting();
            const DWORD left = remaining();
            // Once the bound is spent the loop ends with busy; each pass sleeps at most 250 ms, so
            // with 90 ms left it sleeps 90.
            if (left == 0) return busy();
            ::Sleep(left < 250 ? left : 250);
            continue;
        }
        // Elevated and still refused: a mutex made by this code grants the Administrators full
        // access, so this one was made with another DACL.
        if (error == ERROR_ACCESS_DENIED) {
            LOG_INFO("run lock: {} exists and refuses the Administrators; not trusted, running without it",
                     Ansi(name));
            return Result::kUntrusted;
        }
        // Any other error, such as the name being taken by an object that is not a mutex, gives
        // kUnavailable.
        LOG_INFO("run lock: {} cannot be made (error {}); running without it", Ansi(name), error);
        return Result::kUnavailable;
    }
}

}  // namespace qvrrunlock
