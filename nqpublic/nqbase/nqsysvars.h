// The environment variables that name the system's own folders, as the
// system has them.
//
// A program started from a user's session inherits the user's environment,
// and the user defines variables of their own in HKCU\Environment, which any
// program of the user may write: %ProgramFiles(x86)% there may name a folder
// the user owns. An elevated run takes these folders from the system (its
// known folders, HKLM and the Windows folder), never from the environment it
// was given, and puts them back into its own environment before anything
// expands a path, so every later expansion (a script's "%ProgramFiles%")
// names the system's folder.
#pragma once

#include <string>
#include <vector>

namespace nq {

struct SystemVariable {
    std::wstring name;
    std::wstring value;  // "" when the system has no such folder (the 64-bit ones on a 32-bit system)
};

// ProgramFiles, ProgramFiles(x86), ProgramW6432, CommonProgramFiles,
// CommonProgramFiles(x86), CommonProgramW6432, SystemRoot, windir,
// SystemDrive, ProgramData, ALLUSERSPROFILE and PUBLIC, read from the system.
// A folder that cannot be read is left out.
std::vector<SystemVariable> SystemVariables();

// Sets each of SystemVariables() in this process's environment (and removes
// a 64-bit one the system does not have). Returns the names whose value was
// different.
std::vector<std::wstring> ResetSystemVariables();

}  // namespace nq
