// The skin package as the packer reads it: the ZIP directory, every entry
// inflated, the layout and its includes checked. Any input either passes or is
// refused with a PackError; nothing else may leave.
#include <cstdint>

#include "fuzzutil.h"
#include "qvrpack/packerror.h"
#include "qvrpack/skincheck.h"
#include "qvrpack/skinzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qvrpack::Bytes zip(data, data + size);
    try {
        const std::vector<std::string> names = qvrpack::ZipEntryNames(zip, "skin");
        const std::vector<qvrpack::ZipFile> files = qvrpack::ZipFiles(zip, "skin");
        if (files.size() > names.size()) qvrfuzz::Broken("more files than directory entries");
    } catch (const qvrpack::PackError& e) {
        if (e.code() != qvrpack::kExitInput) qvrfuzz::Broken("a ZIP error with another exit code");
    }
    try {
        qvrpack::CheckSkin(zip, "skin");
    } catch (const qvrpack::PackError& e) {
        if (e.code() != qvrpack::kExitInput) qvrfuzz::Broken("a skin error with another exit code");
    }
    return 0;
}
