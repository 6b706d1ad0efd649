/*
 * Scans Lua source with a small tokenizer that skips comments, strings and numbers. It records
 * each Lua_ identifier not reached through '.', ':' or '::', and notes whether that use defines
 * the name. CheckLuaNames first collects the definitions from every script, so a name defined in
 * one script is known in all of them. It then reports the remaining uses, suggesting the engine
 * function at the smallest case-insensitive edit distance.
 */
#include "scriptcheck.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "packerror.h"
#include "qvrpack_engine_names.h"

namespace qvrpack {

namespace {

bool IdentStart(char c) { return std::isalpha(static_cast<unsigned char>(c)) || c == '_'; }
bool IdentChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; }

// The level of a long bracket at `at` ("[[" 0, "[==[" 2), or -1.
int LongBracketLevel(const std::string& s, size_t at) {
    if (at >= s.size() || s[at] != '[') return -1;
    size_t i = at + 1;
    while (i < s.size() && s[i] == '=') ++i;
    // Example: for "[==[" the run of '=' ends at index at+3, giving level 2; "[=x" gives -1.
    return i < s.size() && s[i] == '[' ? static_cast<int>(i - at - 1) : -1;
}

// Skips a long bracket opened at `at` with `level`; returns the position after
// it and counts the lines it spans.
size_t SkipLongBracket(const std::string& s, size_t at, int level, int& line) {
    const std::string close = "]" + std::string(static_cast<size_t>(level), '=') + "]";
    // The content starts after the opening bracket's '=' signs and both brackets. An unclosed
    // bracket runs to the end of the text, and its newlines are still counted.
    size_t i = at + static_cast<size_t>(level) + 2;
    const size_t end = s.find(close, i);
    const size_t stop = end == std::string::npos ? s.size() : end + close.size();
    line += static_cast<int>(std::count(s.begin() + static_cast<std::ptrdiff_t>(i),
                                        s.begin() + static_cast<std::ptrdiff_t>(std::min(stop, s.size())), '\n'));
    return stop;
}

size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        // This is a one-row Levenshtein distance: diag holds the previous row's value at j-1 and
        // up holds its value at j. Letters are compared without case.
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            const bool same = std::tolower(static_cast<unsigned char>(a[i - 1])) ==
                              std::tolower(static_cast<unsigned char>(b[j - 1]));
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (same ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

}  // namespace

std::vector<LuaNameUse> FindLuaNames(const std::string& s) {
    std::vector<LuaNameUse> out;
    int line = 1;
    // The previous significant token: an identifier's text, or the punctuation.
    std::string previous, beforePrevious;
    size_t i = 0;
    auto token = [&](std::string t) {
        beforePrevious = previous;
        previous = std::move(t);
    };
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
            // After "--", a long bracket makes a block comment that is skipped whole. Otherwise
            // the comment stops before its newline, and the loop's newline branch counts that
            // line.
            const int level = LongBracketLevel(s, i + 2);
            if (level >= 0) {
                i = SkipLongBracket(s, i + 2, level, line);
            } else {
                while (i < s.size() && s[i] != '\n') ++i;
            }
        } else if (c == '"' || c == '\'') {
            // A backslash skips the next character, so an escaped quote does not end the string.
            // The final ++i steps over the closing quote, or over the newline that ended an
            // unfinished string.
            for (++i; i < s.size() && s[i] != c; ++i) {
                if (s[i] == '\\' && i + 1 < s.size()) {
                    ++i;
                    if (s[i] == '\n') ++line;
                } else if (s[i] == '\n') {
                    ++line;  // an unfinished string: the compiler has said so already
                    break;
                }
            }
            ++i;
            token("string");
        } else if (c == '[' && LongBracketLevel(s, i) >= 0) {
            i = SkipLongBracket(s, i, LongBracketLevel(s, i), line);
            token("string");
        } else if (std::isdigit(static_cast<unsigned char>(c))) {
            while (i < s.size() && (IdentChar(s[i]) || s[i] == '.')) ++i;
            // A number also takes in letters and dots, so the letters in "0x1F" or "1e5" never
            // start an identifier.
            token("number");
        } else if (IdentStart(c)) {
            const size_t start = i;
            while (i < s.size() && IdentChar(s[i])) ++i;
            std::string word = s.substr(start, i - start);
            // The previous token decides this: "t.Lua_X" and "t:Lua_X()" leave previous at "." or
            // ":". Because ".." is a token of its own, "s .. Lua_X" still counts as a global use.
            if (word.rfind("Lua_", 0) == 0 && previous != "." && previous != ":" && previous != "::") {
                // What follows: "=" (not "==") makes an assignment.
                size_t j = i;
                while (j < s.size() && (s[j] == ' ' || s[j] == '\t')) ++j;
                const bool assigned = j < s.size() && s[j] == '=' && (j + 1 >= s.size() || s[j + 1] != '=');
                // A definition is recognised after "function", which also covers "local function",
                // or after "local", or when a single '=' follows the name; "Lua_X == 1" is a plain
                // use.
                const bool defines = previous == "function" || previous == "local" ||
                                     (previous == "function" && beforePrevious == "local") || assigned;
                out.push_back(LuaNameUse{word, line, defines});
            }
            token(std::move(word));
        } else {
            if (c == ':' && i + 1 < s.size() && s[i + 1] == ':') {
                token("::");
                i += 2;
            } else if (c == '.' && i + 1 < s.size() && s[i + 1] == '.') {
                token("..");
                i += 2;
            } else {
                token(std::string(1, c));
                ++i;
            }
        }
    }
    return out;
}

const std::vector<std::string>& EngineFunctions() {
    static const std::vector<std::string> names(std::begin(kEngineLuaFunctions), std::end(kEngineLuaFunctions));
    return names;
}

void CheckLuaNames(const std::vector<ScriptSource>& scripts) {
    // Every script's definitions go into known before any check, so a script may use a name that a
    // later script defines.
    std::set<std::string> known(EngineFunctions().begin(), EngineFunctions().end());
    std::vector<std::vector<LuaNameUse>> uses;
    for (const ScriptSource& script : scripts) {
        uses.push_back(FindLuaNames(script.text));
        for (const LuaNameUse& use : uses.back())
            if (use.defines) known.insert(use.name);
    }
    std::string report;
    int count = 0;
    for (size_t k = 0; k < scripts.size(); ++k) {
        for (const LuaNameUse& use : uses[k]) {
            if (known.count(use.name)) continue;
            // Uses past the twentieth are still counted for the closing "... and N more" line, but
            // they get no message or suggestion.
            if (++count > 20) continue;
            // Suggest only near misses: a third of the letters after "Lua_" may differ.
            std::string nearest;
            // Example: Lua_ShowMesage has 10 letters after the prefix, so best starts at max(1, 3)
            // + 1 = 4 and distances up to 3 qualify. The strict < keeps the first engine name
            // among equal distances.
            size_t best = std::max<size_t>(1, (use.name.size() - 4) / 3) + 1;
            for (const std::string& name : EngineFunctions()) {
                const size_t d = EditDistance(use.name.substr(4), name.substr(4));
                if (d < best) {
                    best = d;
                    nearest = name;
                }
            }
            if (!report.empty()) report += "\n";
            report += scripts[k].display + ":" + std::to_string(use.line) + ": unknown function " + use.name;
            report += nearest.empty() ? " (the engine has no such function)" : " (did you mean " + nearest + "?)";
        }
    }
    if (count > 20) report += "\n... and " + std::to_string(count - 20) + " more";
    // Nothing is thrown when every use is known; otherwise all the messages go into one PackError,
    // one per line.
    if (count > 0) throw PackError(kExitScript, report);
}

}  // namespace qvrpack
