/*
 * Records a Windows service's whole configuration as text and writes it back. ReadService gathers
 * the base configuration, the QueryServiceConfig2 extras, the DACL as SDDL and the Parameters
 * values into a ServiceConfig. ServiceFields flattens that into fields, and ServiceFromFields
 * reads them back from a given index. RestoreService reconfigures or recreates the service from
 * it, then matches its running state. ServiceNamesIn finds services by scanning ImagePath values,
 * and StopService stops one and can delete it; the functions share no state.
 */
#include "journal_services.h"

#include <windows.h>
#include <sddl.h>

#include <cwchar>
#include <string>

#include "../../../nqpublic/nqbase/nqhandle.h"
#include "../../../nqpublic/nqbase/nqsha256.h"

namespace qvrjournal {
namespace detail {
namespace {

// Every service and driver has a subkey here; the Parameters subkey of one is read and written
// below it.
const wchar_t kServicesKey[] = L"SYSTEM\\CurrentControlSet\\Services";

std::wstring Hex(const BYTE* data, size_t size) {
    const std::string h = nq::HexDigits(data, size);
    return std::wstring(h.begin(), h.end());
}

// Reads pairs of lowercase hex digits, two characters per byte: "0a1f" gives {0x0a, 0x1f}. Any
// other character counts as 0, and an odd last character is dropped.
std::vector<BYTE> FromHex(const std::wstring& text) {
    auto digit = [](wchar_t c) -> int { return c >= L'0' && c <= L'9' ? c - L'0' : c >= L'a' && c <= L'f' ? c - L'a' + 10 : 0; };
    std::vector<BYTE> out(text.size() / 2);
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<BYTE>(digit(text[2 * i]) * 16 + digit(text[2 * i + 1]));
    return out;
}

// Decimal text to DWORD; text that is not a number gives 0.
DWORD Number(const std::wstring& text) { return static_cast<DWORD>(std::wcstoul(text.c_str(), nullptr, 10)); }

// True when a service's command line names a program inside `folder`.
bool NamesProgramIn(const std::wstring& binary, const std::wstring& folder) {
    // The trailing backslash keeps a sibling folder from matching: with folder C:\App,
    // "\"C:\app\svc.exe\" -k" matches at position 1 (case ignored) but C:\App2\svc.exe does not.
    // Every start position is tried, so quotes before the path do not matter.
    const std::wstring inside = folder + L"\\";
    const int n = static_cast<int>(inside.size());
    for (size_t at = 0; at + inside.size() <= binary.size(); ++at)
        if (::CompareStringOrdinal(binary.c_str() + at, n, inside.c_str(), n, TRUE) == CSTR_EQUAL) return true;
    return false;
}

template <typename T>
bool QueryConfig2(SC_HANDLE service, DWORD level, std::vector<BYTE>* buffer) {
    // The first call only asks for the size. The buffer is zero-filled with sizeof(T) spare bytes,
    // so the caller's cast to T reads zeroes past what the second call wrote.
    DWORD size = 0;
    ::QueryServiceConfig2W(service, level, nullptr, 0, &size);
    if (size == 0) return false;
    buffer->assign(size + sizeof(T), 0);
    return ::QueryServiceConfig2W(service, level, buffer->data(), size, &size) != FALSE;
}

void ReadParameters(const std::wstring& name, ServiceConfig* sc) {
    nq::unique_hkey key;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kServicesKey) + L"\\" + name + L"\\Parameters").c_str(), 0,
                        KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS)
        return;
    for (DWORD i = 0;; ++i) {
        // 16384 characters hold any registry value name (at most 16383 plus the terminator).
        wchar_t value[16384];
        DWORD n = 16384, type = 0, size = 0;
        // This call asks only for the data size; the loop ends at the first index where it fails,
        // normally when no values are left.
        if (::RegEnumValueW(key.get(), i, value, &n, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size);
        // The call above overwrote n with the name's length, so it is reset before the name is
        // read again.
        n = 16384;
        if (::RegEnumValueW(key.get(), i, value, &n, nullptr, &type, data.empty() ? nullptr : data.data(), &size) !=
            ERROR_SUCCESS)
            continue;
        // Three text fields: the name, the registry type in decimal, the data in hex;
        // RestoreService reverses each.
        sc->parameters.push_back({std::wstring(value, n), std::to_wstring(type), Hex(data.data(), size)});
    }
}

}  // namespace

// Eighteen fixed fields, then the parameter count, then three fields per parameter: two parameters
// give 19 + 6 = 25 fields. ServiceFromFields depends on exactly this order.
std::vector<std::wstring> ServiceFields(const ServiceConfig& sc) {
    std::vector<std::wstring> f = {sc.name, sc.display, sc.binary, sc.dependencies, sc.account, std::to_wstring(sc.type),
                                   std::to_wstring(sc.start), std::to_wstring(sc.error), sc.running ? L"1" : L"0",
                                   sc.group, sc.description, sc.delayed ? L"1" : L"0", sc.hasFailureActions ? L"1" : L"0",
                                   std::to_wstring(sc.resetPeriod), sc.rebootMessage, sc.failureCommand, sc.actions,
                                   sc.security, std::to_wstring(sc.parameters.size())};
    for (const auto& p : sc.parameters) f.insert(f.end(), p.begin(), p.end());
    return f;
}

bool ServiceFromFields(const std::vector<std::wstring>& f, size_t i, ServiceConfig* sc) {
    // Fields start at `first`, so a kind field may precede them. Both length checks give false;
    // the second leaves sc partly filled.
    if (f.size() < i + 19) return false;
    sc->name = f[i];
    sc->display = f[i + 1];
    sc->binary = f[i + 2];
    sc->dependencies = f[i + 3];
    sc->account = f[i + 4];
    sc->type = Number(f[i + 5]);
    sc->start = Number(f[i + 6]);
    sc->error = Number(f[i + 7]);
    sc->running = f[i + 8] == L"1";
    sc->group = f[i + 9];
    sc->description = f[i + 10];
    sc->delayed = f[i + 11] == L"1";
    sc->hasFailureActions = f[i + 12] == L"1";
    sc->resetPeriod = Number(f[i + 13]);
    sc->rebootMessage = f[i + 14];
    sc->failureCommand = f[i + 15];
    sc->actions = f[i + 16];
    sc->security = f[i + 17];
    const size_t count = Number(f[i + 18]);
    if (f.size() < i + 19 + 3 * count) return false;
    sc->parameters.clear();
    for (size_t k = 0; k < count; ++k) {
        const size_t at = i + 19 + 3 * k;
        sc->parameters.push_back({f[at], f[at + 1], f[at + 2]});
    }
    return !sc->name.empty();
}

bool ReadService(const std::wstring& name, ServiceConfig* sc) {
    nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return false;
    nq::unique_schandle service(
        ::OpenServiceW(scm.get(), name.c_str(), SERVICE_QUERY_CONFIG | SERVICE_QUERY_STATUS | READ_CONTROL));
    if (!service) return false;
    DWORD size = 0;
    ::QueryServiceConfigW(service.get(), nullptr, 0, &size);
    std::vector<BYTE> config(size + 1);
    auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(config.data());
    if (!size || !::QueryServiceConfigW(service.get(), c, size, &size)) return false;
    *sc = ServiceConfig();
    sc->name = name;
    sc->display = c->lpDisplayName ? c->lpDisplayName : L"";
    sc->binary = c->lpBinaryPathName ? c->lpBinaryPathName : L"";
    // The zero-separated dependency list becomes one string with '|' after each name, e.g.
    // "RpcSs|Tcpip|".
    if (c->lpDependencies)
        for (const wchar_t* d = c->lpDependencies; *d; d += std::wcslen(d) + 1) sc->dependencies += std::wstring(d) + L'|';
    sc->account = c->lpServiceStartName ? c->lpServiceStartName : L"";
    sc->group = c->lpLoadOrderGroup ? c->lpLoadOrderGroup : L"";
    sc->type = c->dwServiceType;
    sc->start = c->dwStartType;
    sc->error = c->dwErrorControl;
    SERVICE_STATUS status = {};
    // Any state but stopped (starting, paused, stopping) counts as running; a failed status query
    // counts as not running.
    sc->running = ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED;
    std::vector<BYTE> buffer;
    if (QueryConfig2<SERVICE_DESCRIPTIONW>(service.get(), SERVICE_CONFIG_DESCRIPTION, &buffer)) {
        auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buffer.data());
        if (d->lpDescription) sc->description = d->lpDescription;
    }
    if (QueryConfig2<SERVICE_DELAYED_AUTO_START_INFO>(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &buffer))
        sc->delayed = reinterpret_cast<SERVICE_DELAYED_AUTO_START_INFO*>(buffer.data())->fDelayedAutostart != FALSE;
    if (QueryConfig2<SERVICE_FAILURE_ACTIONSW>(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &buffer)) {
        auto* fa = reinterpret_cast<SERVICE_FAILURE_ACTIONSW*>(buffer.data());
        sc->hasFailureActions = true;
        sc->resetPeriod = fa->dwResetPeriod;
        if (fa->lpRebootMsg) sc->rebootMessage = fa->lpRebootMsg;
        if (fa->lpCommand) sc->failureCommand = fa->lpCommand;
        // Each action is written as "type:delay;", e.g. a restart after 60 s gives "1:60000;".
        for (DWORD k = 0; fa->lpsaActions && k < fa->cActions; ++k)
            sc->actions += std::to_wstring(fa->lpsaActions[k].Type) + L":" + std::to_wstring(fa->lpsaActions[k].Delay) + L";";
    }
    DWORD needed = 0;
    ::QueryServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, nullptr, 0, &needed);
    if (needed) {
        std::vector<BYTE> sd(needed);
        wchar_t* text = nullptr;
        if (::QueryServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, sd.data(), needed, &needed) &&
            ::ConvertSecurityDescriptorToStringSecurityDescriptorW(sd.data(), SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                                   &text, nullptr)) {
            const nq::unique_hlocal hold(text);
            sc->security = text;
        }
    }
    ReadParameters(name, sc);
    // True once the base configuration was read, whatever the optional parts gave.
    return true;
}

std::vector<std::wstring> ServiceNamesIn(const std::wstring& folder) {
    std::vector<std::wstring> out;
    nq::unique_hkey services;
    if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kServicesKey, 0, KEY_READ, services.put()) != ERROR_SUCCESS) return out;
    for (DWORD i = 0;; ++i) {
        wchar_t child[256];
        DWORD len = 256;
        if (::RegEnumKeyExW(services.get(), i, child, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        const std::wstring name(child, len);
        nq::unique_hkey key;
        if (::RegOpenKeyExW(services.get(), name.c_str(), 0, KEY_QUERY_VALUE, key.put()) != ERROR_SUCCESS) continue;
        DWORD type = 0, size = 0;
        if (::RegQueryValueExW(key.get(), L"ImagePath", nullptr, &type, nullptr, &size) != ERROR_SUCCESS ||
            (type != REG_SZ && type != REG_EXPAND_SZ))
            continue;
        // One extra zeroed character terminates data stored without its own terminator.
        std::vector<wchar_t> data(size / sizeof(wchar_t) + 1, L'\0');
        if (::RegQueryValueExW(key.get(), L"ImagePath", nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
            ERROR_SUCCESS)
            continue;
        std::wstring binary = data.data();
        if (type == REG_EXPAND_SZ) {
            // The expansion is used only if it fit in 32768 characters (the count includes the
            // terminator); otherwise the raw path is matched.
            std::vector<wchar_t> expanded(32768, L'\0');
            const DWORD n = ::ExpandEnvironmentStringsW(binary.c_str(), expanded.data(), 32768);
            if (n > 0 && n <= 32768) binary = expanded.data();
        }
        if (NamesProgramIn(binary, folder)) out.push_back(name);
    }
    return out;
}

void StopService(const std::wstring& name, bool remove) {
    nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
    if (!scm) return;
    nq::unique_schandle service(::OpenServiceW(scm.get(), name.c_str(), SERVICE_STOP | DELETE | SERVICE_QUERY_STATUS));
    if (!service) return;
    SERVICE_STATUS status = {};
    ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    // At most 100 polls 100 ms apart, so about 10 s; the wait also ends when the status cannot be
    // read, and deletion follows whether or not the service stopped.
    for (int i = 0; i < 100 && ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED; ++i)
        ::Sleep(100);
    if (remove) ::DeleteService(service.get());
}

bool RestoreService(const ServiceConfig& sc, std::string* why) {
    nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!scm) {
        *why = "no service manager (error " + std::to_string(::GetLastError()) + ")";
        return false;
    }
    std::wstring deps;
    // The bars become zeros and one more zero ends the list: "RpcSs|Tcpip|" gives RpcSs, Tcpip,
    // then an empty name; empty dependencies give an empty list.
    for (wchar_t c : sc.dependencies) deps += c == L'|' ? L'\0' : c;
    deps += L'\0';
    // LocalSystem and an empty account are passed as null; the password is always null.
    const wchar_t* account = sc.account.empty() || ::lstrcmpiW(sc.account.c_str(), L"LocalSystem") == 0 ? nullptr : sc.account.c_str();
    const wchar_t* group = sc.group.empty() ? nullptr : sc.group.c_str();
    nq::unique_schandle service(::OpenServiceW(scm.get(), sc.name.c_str(), SERVICE_ALL_ACCESS));
    // An existing service is reconfigured in place, a missing one created again; only these two
    // failures, and the manager's, return false with a reason.
    if (service) {
        if (!::ChangeServiceConfigW(service.get(), sc.type, sc.start, sc.error, sc.binary.c_str(), group, nullptr,
                                    deps.c_str(), account, nullptr, sc.display.c_str())) {
            *why = "its configuration could not be changed (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
    } else {
        service.reset(::CreateServiceW(scm.get(), sc.name.c_str(), sc.display.c_str(), SERVICE_ALL_ACCESS, sc.type,
                                       sc.start, sc.error, sc.binary.c_str(), group, nullptr, deps.c_str(), account,
                                       nullptr));
        if (!service) {
            *why = "it could not be created again (error " + std::to_string(::GetLastError()) + ")";
            return false;
        }
    }
    std::wstring description = sc.description;
    SERVICE_DESCRIPTIONW d = {description.empty() ? nullptr : &description[0]};
    ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DESCRIPTION, &d);
    SERVICE_DELAYED_AUTO_START_INFO delayed = {sc.delayed ? TRUE : FALSE};
    // Delayed start applies to automatic start only, so it is set only for that start type.
    if (sc.start == SERVICE_AUTO_START) ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_DELAYED_AUTO_START_INFO, &delayed);
    if (sc.hasFailureActions) {
        std::vector<SC_ACTION> actions;
        // Parses "type:delay;" pairs in order and stops at the first malformed one: "1:60000;0:0;"
        // gives two actions, "1:60000;bad" one.
        for (size_t at = 0; at < sc.actions.size();) {
            const size_t colon = sc.actions.find(L':', at), semi = sc.actions.find(L';', at);
            if (colon == std::wstring::npos || semi == std::wstring::npos || colon > semi) break;
            actions.push_back({static_cast<SC_ACTION_TYPE>(Number(sc.actions.substr(at, colon - at))),
                               Number(sc.actions.substr(colon + 1, semi - colon - 1))});
            at = semi + 1;
        }
        std::wstring reboot = sc.rebootMessage, command = sc.failureCommand;
        SERVICE_FAILURE_ACTIONSW fa = {sc.resetPeriod, reboot.empty() ? nullptr : &reboot[0],
                                       command.empty() ? nullptr : &command[0], static_cast<DWORD>(actions.size()),
                                       actions.empty() ? nullptr : actions.data()};
        ::ChangeServiceConfig2W(service.get(), SERVICE_CONFIG_FAILURE_ACTIONS, &fa);
    }
    if (!sc.security.empty()) {
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (::ConvertStringSecurityDescriptorToSecurityDescriptorW(sc.security.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            const nq::unique_hlocal hold(sd);
            ::SetServiceObjectSecurity(service.get(), DACL_SECURITY_INFORMATION, sd);
        }
    }
    if (!sc.parameters.empty()) {
        nq::unique_hkey key;
        // The key is created when missing; each value is decoded from hex and written with its
        // noted type.
        if (::RegCreateKeyExW(HKEY_LOCAL_MACHINE, (std::wstring(kServicesKey) + L"\\" + sc.name + L"\\Parameters").c_str(), 0,
                              nullptr, 0, KEY_SET_VALUE, nullptr, key.put(), nullptr) == ERROR_SUCCESS)
            for (const auto& p : sc.parameters) {
                const std::vector<BYTE> data = FromHex(p[2]);
                ::RegSetValueExW(key.get(), p[0].c_str(), 0, Number(p[1]), data.empty() ? nullptr : data.data(),
                                 static_cast<DWORD>(data.size()));
            }
    }
    // Last the running state is matched to the noted one; neither the start nor the stop affects
    // the return value.
    SERVICE_STATUS status = {};
    const bool running = ::QueryServiceStatus(service.get(), &status) && status.dwCurrentState != SERVICE_STOPPED;
    if (sc.running && !running) ::StartServiceW(service.get(), 0, nullptr);
    if (!sc.running && running) ::ControlService(service.get(), SERVICE_CONTROL_STOP, &status);
    return true;
}

}  // namespace detail
}  // namespace qvrjournal
