// qvrpack --new <folder>: a new product to start from, written into a folder
// that does not exist yet (or is empty).
#pragma once

#include <cstddef>
#include <string>

namespace qvrpack {

struct TemplateFile {
    const char* path;  // relative, with '/'
    const char* text;  // UTF-8; @PRODUCT@ and @KEY@ are replaced
};
extern const TemplateFile kTemplateFiles[];
extern const size_t kTemplateFileCount;

// The product's name from the folder's name (its last part), and the
// registry key name made from it (letters, digits, '.', '-', '_' only).
std::string TemplateProductName(const std::wstring& folder);
std::string TemplateKeyName(const std::string& product);

// Writes the template. Throws PackError: kExitUsage for a folder that holds
// files already, kExitOutput when a file cannot be written. Returns the
// command line that packs it, for the user.
std::wstring WriteTemplate(const std::wstring& folder);

}  // namespace qvrpack
