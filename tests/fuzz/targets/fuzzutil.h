// Small helpers shared by the packer's fuzz targets.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "qvrpack/fileio.h"
#include "qvrpack/lebytes.h"

namespace qvrfuzz {

// Splits the input at each "\n---\n": one fuzz input carries several files.
inline std::vector<std::string> SplitParts(const uint8_t* data, size_t size, size_t most) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    static const std::string kSeparator = "\n---\n";
    std::vector<std::string> parts;
    size_t at = 0;
    while (parts.size() + 1 < most) {
        const size_t next = text.find(kSeparator, at);
        if (next == std::string::npos) break;
        parts.push_back(text.substr(at, next - at));
        at = next + kSeparator.size();
    }
    parts.push_back(text.substr(at));
    return parts;
}

// A ZIP package of stored entries, as a designer's tool writes one.
inline qvrpack::Bytes StoredZip(const std::vector<std::pair<std::string, std::string>>& files) {
    using namespace qvrpack::le;
    qvrpack::Bytes zip, directory;
    for (const auto& [name, data] : files) {
        const uint32_t offset = static_cast<uint32_t>(zip.size());
        for (qvrpack::Bytes* h : {&zip, &directory}) {
            const bool central = h == &directory;
            Put32(*h, central ? 0x02014b50 : 0x04034b50);
            if (central) Put16(*h, 20);
            Put16(*h, 20);
            Put16(*h, 0x0800);
            Put16(*h, 0);  // stored
            Put32(*h, 0x00210000);
            Put32(*h, 0);  // the checker does not verify checksums
            Put32(*h, static_cast<uint32_t>(data.size()));
            Put32(*h, static_cast<uint32_t>(data.size()));
            Put16(*h, static_cast<uint32_t>(name.size()));
            Put16(*h, 0);
            if (central) {
                Put16(*h, 0);
                Put16(*h, 0);
                Put16(*h, 0);
                Put32(*h, 0x20);
                Put32(*h, offset);
            }
            h->insert(h->end(), name.begin(), name.end());
        }
        zip.insert(zip.end(), data.begin(), data.end());
    }
    const uint32_t dirOffset = static_cast<uint32_t>(zip.size());
    zip.insert(zip.end(), directory.begin(), directory.end());
    Put32(zip, 0x06054b50);
    Put16(zip, 0);
    Put16(zip, 0);
    Put16(zip, static_cast<uint32_t>(files.size()));
    Put16(zip, static_cast<uint32_t>(files.size()));
    Put32(zip, static_cast<uint32_t>(directory.size()));
    Put32(zip, dirOffset);
    Put16(zip, 0);
    return zip;
}

// A property of the code under test does not hold: a finding.
[[noreturn]] inline void Broken(const char* what) {
    std::fprintf(stderr, "fuzz: property broken: %s\n", what);
    std::abort();
}

}  // namespace qvrfuzz
