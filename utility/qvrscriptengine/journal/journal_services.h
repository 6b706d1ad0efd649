// Services as the journal notes and puts them back. Scripts create,
// reconfigure and delete services through programs (the service's own
// "--install", the system's service tool), which the engine does not see:
// the journal notes at its start every service whose program lies in the
// install folder, and before each change the engine sees (the service
// functions, the system's service tool) the service it names, with its
// whole configuration; the rollback removes the services the run added in the
// install folder and puts the noted ones back as they were, running or not.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

namespace qvrjournal {
namespace detail {

struct ServiceConfig {
    std::wstring name, display, binary, dependencies, account, group;
    DWORD type = 0, start = 0, error = 0;
    bool running = false;
    // What QueryServiceConfig2 adds.
    std::wstring description;
    bool delayed = false;
    bool hasFailureActions = false;
    DWORD resetPeriod = 0;
    std::wstring rebootMessage, failureCommand;
    std::wstring actions;  // "type:delay;..."
    std::wstring security;  // the service object's access list, SDDL
    // The values of the service's Parameters key: "name", type, hex data.
    std::vector<std::vector<std::wstring>> parameters;
};

// Fields of an "S" record and back (without the kind).
std::vector<std::wstring> ServiceFields(const ServiceConfig& sc);
bool ServiceFromFields(const std::vector<std::wstring>& fields, size_t first, ServiceConfig* sc);

// The whole configuration of the service `name`; false when there is none.
bool ReadService(const std::wstring& name, ServiceConfig* sc);
// The names of the services whose program lies in `folder`.
std::vector<std::wstring> ServiceNamesIn(const std::wstring& folder);
// Stops the service (waiting at most 10 s) and, with `remove`, deletes it.
void StopService(const std::wstring& name, bool remove);
// Puts the service back as noted: configuration, description, failure
// actions, delayed start, access list, Parameters; started when it ran.
bool RestoreService(const ServiceConfig& sc, std::string* why);

}  // namespace detail
}  // namespace qvrjournal
