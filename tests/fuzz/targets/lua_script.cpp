// A product's script: the check of the Lua_ names it calls, and its
// compilation into the 32-bit engine's chunk layout (the rewriting of every
// string length a 64-bit compiler writes in 8 bytes).
#include <cstdint>

#include "fuzzutil.h"
#include "qvrpack/luachunk.h"
#include "qvrpack/packerror.h"
#include "qvrpack/scriptcheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string source(reinterpret_cast<const char*>(data), size);
    for (const qvrpack::LuaNameUse& use : qvrpack::FindLuaNames(source))
        if (use.name.compare(0, 4, "Lua_") != 0 || use.line < 1) qvrfuzz::Broken("a name use that is no Lua_ name");
    try {
        qvrpack::CheckLuaNames({{"install.lua", source}});
    } catch (const qvrpack::PackError& e) {
        if (e.code() != qvrpack::kExitScript) qvrfuzz::Broken("a name error with another exit code");
    }
    try {
        const qvrpack::Bytes chunk = qvrpack::CompileLuaText(source, "install.lua");
        if (chunk.size() < 18 || chunk[8] != 4) qvrfuzz::Broken("a chunk not in the engine's layout");
        qvrpack::ChunkMentions(chunk, "Lua_UnCompress7z");
    } catch (const qvrpack::PackError& e) {
        if (e.code() != qvrpack::kExitScript) qvrfuzz::Broken("a compile error with another exit code");
    }
    return 0;
}
