// docs/scripting.md against the engine: every Lua_ function the engine
// registers is documented once, every documented one is registered, and the
// argument list of each heading names as many positions as the function's
// code reads. The value types' functions and methods are named in the page.
//
// A function heading reads "### Lua_Name(a, b [, c])". The positions a binding
// reads are taken from its source (utility/qvrscriptengine/qvrapi_*.cpp):
// literal argument indexes given to the argument readers, FromEnd(L, k), and
// comparisons of the argument count with a constant, following the helpers of
// the same file that take the state.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/common/testutil.h"
#include "utility/qvrscriptengine/qvrscriptapi.h"
#include "utility/qvrscriptengine/qvrscriptengine.h"

#ifndef QVR_SOURCE_DIR
#error QVR_SOURCE_DIR names the source tree
#endif

namespace {

std::string SourceFile(const std::string& relative) {
    std::string bytes;
    const std::wstring path = testutil::Utf8ToWide(std::string(QVR_SOURCE_DIR) + "/" + relative);
    if (!testutil::ReadFileBytes(path, bytes)) ADD_FAILURE() << "cannot read " << relative;
    return bytes;
}

std::string Trim(const std::string& s) {
    size_t a = 0, b = s.size();
    while (a < b && std::isspace(static_cast<unsigned char>(s[a]))) ++a;
    while (b > a && std::isspace(static_cast<unsigned char>(s[b - 1]))) --b;
    return s.substr(a, b - a);
}

// ---------------------------------------------------------------------------
// The page

struct DocEntry {
    int arguments = 0;
    int line = 0;
};

// Counts the names of "a, b [, c [, d]]"; "" is none.
int CountArguments(const std::string& list) {
    std::string plain;
    for (char c : list)
        if (c != '[' && c != ']') plain += c;
    int n = 0;
    size_t start = 0;
    for (;;) {
        const size_t comma = plain.find(',', start);
        const std::string part = Trim(plain.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!part.empty()) ++n;
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return n;
}

// Every "### Lua_Name(...)" heading. A name documented twice is a failure.
std::map<std::string, DocEntry> DocumentedFunctions(const std::string& page) {
    std::map<std::string, DocEntry> out;
    int lineNo = 0;
    size_t at = 0;
    while (at < page.size()) {
        const size_t end = page.find('\n', at);
        const std::string line = page.substr(at, end == std::string::npos ? std::string::npos : end - at);
        at = end == std::string::npos ? page.size() : end + 1;
        ++lineNo;
        if (line.rfind("### Lua_", 0) != 0) continue;
        const size_t open = line.find('(');
        const size_t close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close < open) {
            ADD_FAILURE() << "scripting.md:" << lineNo << ": a function heading without its argument list: " << line;
            continue;
        }
        const std::string name = Trim(line.substr(4, open - 4));
        DocEntry entry{CountArguments(line.substr(open + 1, close - open - 1)), lineNo};
        if (!out.emplace(name, entry).second)
            ADD_FAILURE() << "scripting.md:" << lineNo << ": " << name << " is documented twice";
    }
    return out;
}

// ---------------------------------------------------------------------------
// The bindings' sources

// The text with string and character literals and comments blanked, so that
// braces inside them do not count.
std::string CodeOnly(const std::string& src) {
    std::string out = src;
    for (size_t i = 0; i < out.size(); ++i) {
        if (out.compare(i, 2, "//") == 0) {
            while (i < out.size() && out[i] != '\n') out[i++] = ' ';
        } else if (out[i] == '"' || out[i] == '\'') {
            const char quote = out[i];
            for (++i; i < out.size() && out[i] != quote; ++i) {
                if (out[i] == '\\') out[i++] = ' ';
                if (i < out.size() && out[i] != '\n') out[i] = ' ';
            }
        }
    }
    return out;
}

// Functions defined at the start of a line whose first parameter is the
// state: name -> body.
std::map<std::string, std::string> StateFunctions(const std::string& source) {
    const std::string code = CodeOnly(source);
    std::map<std::string, std::string> out;
    static const std::regex head(R"(^[A-Za-z][\w:<>\*& ]*?\b(\w+)\(lua_State\*\s*L\b)");
    size_t at = 0;
    while (at < code.size()) {
        const size_t end = code.find('\n', at);
        const std::string line = code.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t lineStart = at;
        at = end == std::string::npos ? code.size() : end + 1;
        std::smatch m;
        if (!std::regex_search(line, m, head)) continue;
        // A definition when a "{" comes before any ";".
        const size_t brace = code.find('{', lineStart);
        const size_t semi = code.find(';', lineStart);
        if (brace == std::string::npos || (semi != std::string::npos && semi < brace)) continue;
        int depth = 0;
        size_t i = brace;
        for (; i < code.size(); ++i) {
            if (code[i] == '{') ++depth;
            if (code[i] == '}' && --depth == 0) break;
        }
        out[m[1].str()] = code.substr(brace, i - brace + 1);
        at = i < code.size() ? i + 1 : code.size();
    }
    return out;
}

int MaxMatch(const std::string& body, const std::regex& re, int group) {
    int best = 0;
    for (std::sregex_iterator it(body.begin(), body.end(), re), end; it != end; ++it)
        best = std::max(best, std::stoi((*it)[group].str()));
    return best;
}

// The highest argument position the function reads, following the helpers of
// `all` it calls with the state.
int PositionsRead(const std::string& name, const std::map<std::string, std::string>& all,
                  std::set<std::string>& visiting) {
    const auto it = all.find(name);
    if (it == all.end() || !visiting.insert(name).second) return 0;
    const std::string& body = it->second;
    static const std::regex literalRead(
        R"(\b(?:qvrargs::\w+|lua_type|lua_isnil|lua_isboolean|lua_toboolean|lua_isfunction|\w+\.emplace|ResourceName|KillTarget|ProcessTarget|TextAt)\(L,\s*(\d+)\s*[,)])");
    static const std::regex fromEnd(R"(\bFromEnd\(L,\s*(\d+)\))");
    static const std::regex countCompare(R"(\b(?:argc|top|lua_gettop\(L\))\s*(?:>=|==|<=)\s*(\d+))");
    static const std::regex helperCall(R"(\b(\w+)\(L\b)");
    int best = std::max({MaxMatch(body, literalRead, 1), MaxMatch(body, fromEnd, 1), MaxMatch(body, countCompare, 1)});
    for (std::sregex_iterator c(body.begin(), body.end(), helperCall), end; c != end; ++c) {
        const std::string callee = (*c)[1].str();
        if (callee != name && callee.rfind("Lua_", 0) != 0) best = std::max(best, PositionsRead(callee, all, visiting));
    }
    visiting.erase(name);
    return best;
}

// Bindings that read their last argument wherever it is (lua_gettop), which
// the source shows no position for: the position the page must give.
const std::map<std::string, int> kReadsLastArgument = {
    {"Lua_ExpandEnv", 1},           // the text is the last argument
    {"Lua_DelFileRecursiveEx", 2},  // the failure callback is the last argument
};

std::map<std::string, int> SourceArguments() {
    std::map<std::string, int> out;
    // Helpers are file-local: each binding is followed into its own file's helpers.
    for (const char* file : {"qvrapi_files.cpp", "qvrapi_registry.cpp", "qvrapi_shell.cpp", "qvrapi_system.cpp",
                             "qvrapi_paths.cpp"}) {
        const std::map<std::string, std::string> fns =
            StateFunctions(SourceFile(std::string("utility/qvrscriptengine/") + file));
        for (const auto& f : fns) {
            if (f.first.rfind("Lua_", 0) != 0) continue;
            std::set<std::string> visiting;
            out[f.first] = PositionsRead(f.first, fns, visiting);
        }
    }
    return out;
}

// ---------------------------------------------------------------------------

class ScriptingDoc : public testing::Test {
protected:
    void SetUp() override {
        page_ = SourceFile("docs/scripting.md");
        ASSERT_FALSE(page_.empty());
        L = QVRScriptEngine::Instance().GetState();
        ASSERT_NE(L, nullptr);
    }
    std::string page_;
    lua_State* L = nullptr;
};

// The registration table is what the engine put into the interpreter: each
// entry is a global C function, and no other Lua_ global exists.
TEST_F(ScriptingDoc, RegistrationTableIsWhatTheInterpreterHolds) {
    std::set<std::string> table;
    for (const luaL_Reg* f = kScriptApiFunctions; f->name; ++f) {
        table.insert(f->name);
        lua_getglobal(L, f->name);
        EXPECT_TRUE(lua_iscfunction(L, -1)) << f->name << " is not a C function in the interpreter";
        EXPECT_EQ(lua_tocfunction(L, -1), f->func) << f->name;
        lua_pop(L, 1);
    }
    EXPECT_EQ(table.size(), 41u);
    lua_pushglobaltable(L);
    lua_pushnil(L);
    while (lua_next(L, -2)) {
        if (lua_type(L, -2) == LUA_TSTRING) {
            const std::string key = lua_tostring(L, -2);
            if (key.rfind("Lua_", 0) == 0) {
                EXPECT_TRUE(table.count(key)) << key << " is a global outside the table";
            }
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
}

TEST_F(ScriptingDoc, EveryRegisteredFunctionIsDocumentedAndNothingElse) {
    const std::map<std::string, DocEntry> doc = DocumentedFunctions(page_);
    std::set<std::string> registered;
    for (const luaL_Reg* f = kScriptApiFunctions; f->name; ++f) {
        registered.insert(f->name);
        EXPECT_TRUE(doc.count(f->name)) << f->name << " is registered but has no \"### " << f->name
                                        << "(...)\" heading in docs/scripting.md";
    }
    for (const auto& d : doc)
        EXPECT_TRUE(registered.count(d.first))
            << "scripting.md:" << d.second.line << ": " << d.first << " is documented but the engine has no such function";
}

TEST_F(ScriptingDoc, ArgumentListsMatchWhatTheCodeReads) {
    const std::map<std::string, DocEntry> doc = DocumentedFunctions(page_);
    const std::map<std::string, int> source = SourceArguments();
    for (const luaL_Reg* f = kScriptApiFunctions; f->name; ++f) {
        const auto s = source.find(f->name);
        ASSERT_NE(s, source.end()) << "no definition of " << f->name << " found in utility/qvrscriptengine/qvrapi_*.cpp";
        int expected = s->second;
        const auto last = kReadsLastArgument.find(f->name);
        if (last != kReadsLastArgument.end()) {
            // Still needed: the source alone does not show the position.
            EXPECT_LT(s->second, last->second) << f->name << " now shows its positions in the source; drop it from "
                                                              "kReadsLastArgument";
            expected = last->second;
        }
        const auto d = doc.find(f->name);
        if (d == doc.end()) continue;  // reported by the test above
        EXPECT_EQ(d->second.arguments, expected)
            << "scripting.md:" << d->second.line << ": " << f->name << " is documented with " << d->second.arguments
            << " argument(s), its code reads " << expected;
    }
}

// Each value-type module is a section, and every function of its module table
// and every method of its metatable is named in the page.
TEST_F(ScriptingDoc, ValueTypesAndTheirMethodsAreDocumented) {
    auto named = [&](const std::string& word) {
        static const std::string wordChars =
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789_";
        for (size_t at = page_.find(word); at != std::string::npos; at = page_.find(word, at + 1)) {
            const bool before = at > 0 && wordChars.find(page_[at - 1]) != std::string::npos;
            const bool after = at + word.size() < page_.size() && wordChars.find(page_[at + word.size()]) != std::string::npos;
            if (!before && !after) return true;
        }
        return false;
    };
    std::vector<std::string> modules;
    for (const luaL_Reg* m = kScriptValueTypes; m->name; ++m) modules.push_back(m->name);
    EXPECT_EQ(modules.size(), 4u);
    modules.push_back("GLibTab");
    for (const std::string& module : modules)
        EXPECT_NE(page_.find("\n### " + module + "\n"), std::string::npos) << "no \"### " << module << "\" section";

    auto keysOf = [&](int idx) {
        std::vector<std::string> keys;
        lua_pushnil(L);
        while (lua_next(L, idx < 0 ? idx - 1 : idx)) {
            if (lua_type(L, -2) == LUA_TSTRING) keys.push_back(lua_tostring(L, -2));
            lua_pop(L, 1);
        }
        return keys;
    };
    int methods = 0;
    for (const luaL_Reg* m = kScriptValueTypes; m->name; ++m) {
        lua_getglobal(L, m->name);
        ASSERT_TRUE(lua_istable(L, -1)) << m->name;
        for (const std::string& key : keysOf(-1))
            EXPECT_TRUE(named(std::string(m->name) + "." + key)) << m->name << "." << key << " is not documented";
        lua_pop(L, 1);
        luaL_getmetatable(L, (std::string(m->name) + "MetaTable").c_str());
        ASSERT_TRUE(lua_istable(L, -1)) << m->name << "MetaTable";
        for (const std::string& key : keysOf(-1)) {
            if (key.rfind("__", 0) == 0) continue;
            ++methods;
            EXPECT_TRUE(named(key)) << m->name << " method " << key << " is not documented";
        }
        lua_pop(L, 1);
    }
    EXPECT_EQ(methods, 22) << "RawBuffer's twenty accessors and DllManager's Get and UnLoad";
}

}  // namespace
