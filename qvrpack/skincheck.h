// The skin package as the installer window will read it: its layout must
// load (the window refuses to start otherwise), and the controls the window
// needs should be there. Mistakes the window would only show as a missing
// behaviour become warnings here.
#pragma once

#include <string>
#include <vector>

#include "fileio.h"

namespace qvrpack {

// One file of a ZIP package, inflated.
struct ZipFile {
    std::string name;
    Bytes data;
};
// Every file of a package the installer can read; throws PackError(kExitInput).
std::vector<ZipFile> ZipFiles(const Bytes& zip, const std::string& what);

// Checks the package. Throws PackError(kExitInput) when it has no
// Layout/Layout.xml or a layout that does not load; returns the warnings
// (one line each, without a prefix) for what the window would miss.
std::vector<std::string> CheckSkin(const Bytes& zip, const std::string& what);

}  // namespace qvrpack
