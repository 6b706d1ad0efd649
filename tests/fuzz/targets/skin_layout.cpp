// The layout check: the input holds up to four files separated by "\n---\n",
// packed as Layout/Layout.xml, a.xml, b.xml (for includes) and Image/a.png.
#include <cstdint>

#include "fuzzutil.h"
#include "qvrpack/packerror.h"
#include "qvrpack/skincheck.h"
#include "qvrpack/skinzip.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const char* const kNames[] = {"Layout/Layout.xml", "a.xml", "b.xml", "Image/a.png"};
    // kNames is indexed by part position, so this relies on SplitParts returning no more than the
    // four parts asked for here; fewer parts simply pack fewer files.
    const std::vector<std::string> parts = qvrfuzz::SplitParts(data, size, 4);
    std::vector<std::pair<std::string, std::string>> files;
    for (size_t i = 0; i < parts.size(); i++) files.emplace_back(kNames[i], parts[i]);
    const qvrpack::Bytes zip = qvrfuzz::StoredZip(files);
    try {
        // Passing means every warning returned must carry text.
        const std::vector<std::string> warnings = qvrpack::CheckSkin(zip, "skin");
        for (const std::string& w : warnings)
            if (w.empty()) qvrfuzz::Broken("an empty warning");
    } catch (const qvrpack::PackError& e) {
        // The only accepted refusal is kExitInput, and its message must begin with "skin ", the
        // name given to CheckSkin above, so each error names the package it came from.
        if (e.code() != qvrpack::kExitInput) qvrfuzz::Broken("a layout error with another exit code");
        const std::string message = e.what();
        if (message.compare(0, 5, "skin ") != 0) qvrfuzz::Broken("a layout error that names no file");
    }
    return 0;
}
