// The install folder's own access list: set before anything is written in it
// by an elevated run, so that what the installation puts there (programs,
// libraries, the service, the uninstall chunks the SYSTEM uninstaller runs)
// can be changed by nobody but SYSTEM, the administrators and the installer
// service, wherever the folder lies. Below a drive's root a new folder would
// otherwise inherit "Authenticated Users: Modify".
#pragma once

#include <string>

namespace qvrapp {

// The install folder's access list as SDDL: protected (nothing inherited
// from the folders above); SYSTEM, the administrators and TrustedInstaller
// full access, Users read and execute, each inherited by everything created
// inside. The product's data folder (UserData) is opened to users by the
// product itself, afterwards.
std::wstring InstallFolderSddl();

enum class FolderAccess {
    kMade,      // the folder was created with the list
    kReset,     // it existed (an upgrade): its list was replaced
    kNotElevated,  // left alone: a run that is not elevated keeps the user's own rights
    kFailed,    // a link on the way, or the list could not be set (see `detail`)
};

// Creates the folder `path` (its missing parents as the system makes them)
// with InstallFolderSddl(), or sets that list on the existing folder, each
// folder opened from the drive's root without following a link. Only when
// the process is elevated. `detail` receives a line for the log.
FolderAccess ProtectInstallFolder(const std::wstring& path, std::wstring* detail);

// The installation's first step in its folder, before anything is written
// there: a folder that does not exist yet is entered in the run's journal
// first (with `journal`), then ProtectInstallFolder; the outcome is logged.
// A failure is logged and the run goes on (the extraction refuses a link on
// its own).
void PrepareInstallFolder(const std::wstring& path, bool journal);

}  // namespace qvrapp
