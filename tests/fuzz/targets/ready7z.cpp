// A ready .7z given as the payload: the check against what the installer can
// extract, and, for small archives that pass it, the re-encoding into the
// packer's own blocks, whose result must pass the same check with the same
// entries.
#include <cstdint>

#include "fuzzutil.h"
#include "qvrpack/packerror.h"
#include "qvrpack/payload7z.h"
#include "qvrpack/payloadlimits.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const qvrpack::Bytes archive(data, data + size);
    qvrpack::ArchiveSummary summary;
    try {
        summary = qvrpack::CheckArchive(archive, "payload");
    } catch (const qvrpack::PackError& e) {
        if (e.code() != qvrpack::kExitPayload) qvrfuzz::Broken("an archive error with another exit code");
        return 0;
    }
    uint64_t unpacked = 0;
    for (const qvrpack::BlockCost& c : summary.costs) unpacked += c.unpacked;
    if (unpacked > (1u << 20)) return 0;  // keeps each run short
    qvrpack::PayloadOptions options;
    options.solidBlockBytes = 1u << 20;
    options.dictionaryBytes = 1u << 16;
    options.level = 1;
    qvrpack::Bytes repacked;
    try {
        repacked = qvrpack::RepackArchive(archive, "payload", options);
    } catch (const qvrpack::PackError& e) {
        if (e.code() != qvrpack::kExitPayload) qvrfuzz::Broken("a re-encoding error with another exit code");
        return 0;
    }
    try {
        const qvrpack::ArchiveSummary again = qvrpack::CheckArchive(repacked, "repacked");
        if (again.entries != summary.entries) qvrfuzz::Broken("the re-encoded archive lost entries");
    } catch (const qvrpack::PackError&) {
        qvrfuzz::Broken("the re-encoded archive does not pass the check");
    }
    return 0;
}
