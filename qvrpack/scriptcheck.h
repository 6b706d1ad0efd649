// Checks of the product's Lua scripts beyond compiling them: every Lua_ name
// a script calls as a global must be one the engine registers, or one the
// scripts define themselves. A misspelt name would otherwise end the
// installation halfway with a script error on the user's machine.
#pragma once

#include <string>
#include <vector>

namespace qvrpack {

struct ScriptSource {
    std::string display;  // the path as the user gave it (UTF-8), for messages
    std::string text;     // the Lua source
};

// One use of a global Lua_ name in a script.
struct LuaNameUse {
    std::string name;
    int line = 0;
    bool defines = false;  // "function Lua_X", "local Lua_X", "Lua_X = ..."
};

// The global Lua_ names a script uses, in order, skipping comments, strings
// and fields (t.Lua_X, t:Lua_X()).
std::vector<LuaNameUse> FindLuaNames(const std::string& source);

// The functions the engine registers (its own table, read by the build).
const std::vector<std::string>& EngineFunctions();

// Throws PackError(kExitScript) listing every use of a Lua_ name that neither
// the engine nor any of the scripts defines, as "<file>:<line>: unknown
// function Lua_X (did you mean Lua_Y?)".
void CheckLuaNames(const std::vector<ScriptSource>& scripts);

}  // namespace qvrpack
