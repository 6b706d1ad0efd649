#include "luachunk.h"

#include <algorithm>
#include <cctype>
#include <memory>

#include <lua.hpp>

#include "lebytes.h"
#include "packerror.h"

#ifndef _WIN32
#include <iconv.h>

#include <cstdlib>
#include <cstring>
#endif

namespace qvrpack {

namespace {

struct StateCloser {
    void operator()(lua_State* L) const { lua_close(L); }
};

int AppendChunk(lua_State*, const void* p, size_t size, void* ud) {
    auto* out = static_cast<Bytes*>(ud);
    const auto* b = static_cast<const uint8_t*>(p);
    out->insert(out->end(), b, b + size);
    return 0;
}

// The dumped chunk in the layout the 32-bit engine reads. Lua 5.2 writes a
// chunk with the sizes of the machine that compiled it (its header records
// sizeof(int), sizeof(size_t), sizeof(Instruction) and sizeof(lua_Number));
// the engine loads only its own: 4-byte int, size_t and instructions, 8-byte
// numbers. A 64-bit packer's chunk differs in the size_t of every string
// length; this walks the chunk and writes each length in 4 bytes. A chunk
// already in the 32-bit layout comes back as it is.
class ChunkRewriter {
public:
    explicit ChunkRewriter(const Bytes& in) : in_(in) {}

    Bytes Rewrite() {
        static const uint8_t kSignature[] = {0x1B, 'L', 'u', 'a', 0x52, 0x00, 0x01};
        static const uint8_t kTail[] = {0x19, 0x93, '\r', '\n', 0x1A, '\n'};
        Need(18);
        if (!std::equal(std::begin(kSignature), std::end(kSignature), in_.begin()) ||
            !std::equal(std::begin(kTail), std::end(kTail), in_.begin() + 12))
            Fail("not a little-endian Lua 5.2 chunk");
        intSize_ = in_[7];
        sizeSize_ = in_[8];
        if (in_[9] != 4 || in_[10] != 8 || in_[11] != 0 || (intSize_ != 4) || (sizeSize_ != 4 && sizeSize_ != 8))
            Fail("its number, instruction or integer sizes are not the engine's");
        if (sizeSize_ == 4) return in_;
        out_.assign(in_.begin(), in_.begin() + 18);
        out_[8] = 4;
        at_ = 18;
        Function(0);
        if (at_ != in_.size()) Fail("bytes after the main function");
        return std::move(out_);
    }

private:
    [[noreturn]] void Fail(const char* why) {
        throw PackError(kExitScript, std::string("the compiled chunk cannot be written for the engine: ") + why);
    }
    void Need(size_t n) {
        if (in_.size() < at_ || in_.size() - at_ < n) Fail("it ends early");
    }
    void Copy(size_t n) {
        Need(n);
        out_.insert(out_.end(), in_.begin() + at_, in_.begin() + at_ + n);
        at_ += n;
    }
    uint32_t Int() {
        Need(4);
        const uint32_t v = le::Get32(in_, at_);
        Copy(4);
        return v;
    }
    void String() {
        Need(8);
        const uint64_t n = le::Get32(in_, at_) | (static_cast<uint64_t>(le::Get32(in_, at_ + 4)) << 32);
        if (n > 0x7FFFFFFF) Fail("a string longer than the engine takes");
        at_ += 8;
        le::Put32(out_, static_cast<uint32_t>(n));
        Copy(static_cast<size_t>(n));
    }
    void Function(int depth) {
        if (depth > 200) Fail("functions nested too deeply");
        Int();    // linedefined
        Int();    // lastlinedefined
        Copy(3);  // numparams, is_vararg, maxstacksize
        const uint32_t code = Int();
        Need(static_cast<size_t>(code) * 4);
        Copy(static_cast<size_t>(code) * 4);
        const uint32_t constants = Int();
        for (uint32_t i = 0; i < constants; i++) {
            Need(1);
            const uint8_t type = in_[at_];
            Copy(1);
            switch (type) {
                case 0: break;               // nil
                case 1: Copy(1); break;      // boolean
                case 3: Copy(8); break;      // number
                case 4: String(); break;     // string
                default: Fail("a constant of an unknown type");
            }
        }
        const uint32_t functions = Int();
        for (uint32_t i = 0; i < functions; i++) Function(depth + 1);
        const uint32_t upvalues = Int();
        Copy(static_cast<size_t>(upvalues) * 2);  // instack, idx
        String();                                 // source
        const uint32_t lines = Int();
        Need(static_cast<size_t>(lines) * 4);
        Copy(static_cast<size_t>(lines) * 4);
        const uint32_t locals = Int();
        for (uint32_t i = 0; i < locals; i++) {
            String();  // name
            Int();     // startpc
            Int();     // endpc
        }
        const uint32_t names = Int();
        for (uint32_t i = 0; i < names; i++) String();
    }

    const Bytes& in_;
    Bytes out_;
    size_t at_ = 0;
    uint8_t intSize_ = 0, sizeSize_ = 0;
};

Bytes ChunkFor32BitEngine(const Bytes& chunk) { return ChunkRewriter(chunk).Rewrite(); }

// Compiles; on a syntax error returns false with Lua's message in `error`.
bool Compile(const char* data, size_t size, const std::string& chunkName, Bytes& out, std::string& error) {
    std::unique_ptr<lua_State, StateCloser> L(luaL_newstate());
    if (!L) {
        error = "out of memory";
        return false;
    }
    if (luaL_loadbufferx(L.get(), data, size, chunkName.c_str(), "t") != LUA_OK) {
        const char* msg = lua_tostring(L.get(), -1);
        error = msg ? msg : "unknown error";
        return false;
    }
    if (lua_dump(L.get(), &AppendChunk, &out) != 0) {
        error = "cannot write the bytecode";
        return false;
    }
    out = ChunkFor32BitEngine(out);
    return true;
}

#ifdef _WIN32
std::string AnsiName(const std::wstring& name) {
    const int n = ::WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? static_cast<size_t>(n) : 1u, '\0');
    ::WideCharToMultiByte(CP_ACP, 0, name.c_str(), -1, out.data(), n, nullptr, nullptr);
    out.resize(out.size() - 1);
    return out;
}
#else
// The Windows code page of the locale's language, as Windows (and Wine, from
// LC_ALL, LC_CTYPE or LANG) chooses it for a system in that language.
const char* LocaleCodePage() {
    const char* locale = nullptr;
    for (const char* var : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        const char* v = std::getenv(var);
        if (v && *v) {
            locale = v;
            break;
        }
    }
    const std::string l = locale ? locale : "";
    auto is = [&](const char* prefix) { return l.compare(0, std::strlen(prefix), prefix) == 0; };
    if (is("zh_TW") || is("zh_HK") || is("zh_MO")) return "CP950";
    if (is("zh")) return "CP936";
    if (is("ja")) return "CP932";
    if (is("ko")) return "CP949";
    if (is("th")) return "CP874";
    if (is("vi")) return "CP1258";
    for (const char* p : {"cs", "hu", "pl", "ro", "sk", "sl", "hr", "sq", "bs", "sr_RS@latin"})
        if (is(p)) return "CP1250";
    for (const char* p : {"ru", "uk", "be", "bg", "mk", "sr", "kk", "ky", "tt", "mn"})
        if (is(p)) return "CP1251";
    if (is("el")) return "CP1253";
    if (is("tr") || is("az")) return "CP1254";
    if (is("he")) return "CP1255";
    if (is("ar") || is("fa") || is("ur")) return "CP1256";
    if (is("et") || is("lv") || is("lt")) return "CP1257";
    return "CP1252";
}

// The name in that code page; a character it lacks becomes '?', as Windows
// converts it.
std::string AnsiName(const std::wstring& name) {
    std::string out;
    iconv_t cd = ::iconv_open(LocaleCodePage(), "UTF-8");
    for (size_t i = 0; i < name.size(); i++) {
        std::wstring one(1, name[i]);
        if ((name[i] & 0xFC00) == 0xD800 && i + 1 < name.size()) one += name[++i];
        std::string utf8 = WideToUtf8(one);
        if (utf8.size() == 1) {
            out += utf8;
            continue;
        }
        char buf[8];
        char* in = utf8.data();
        size_t inLeft = utf8.size();
        char* to = buf;
        size_t toLeft = sizeof buf;
        if (cd != reinterpret_cast<iconv_t>(-1) && ::iconv(cd, &in, &inLeft, &to, &toLeft) != static_cast<size_t>(-1) &&
            inLeft == 0)
            out.append(buf, to);
        else
            out += '?';
        if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    if (cd != reinterpret_cast<iconv_t>(-1)) ::iconv_close(cd);
    return out;
}
#endif

}  // namespace

Bytes CompileLuaFile(const std::wstring& path, const char* what) {
    const Bytes source = ReadWholeFile(path, what);
    const size_t slash = path.find_last_of(L"\\/");
    const std::wstring name = slash == std::wstring::npos ? path : path.substr(slash + 1);
    // The chunk name is the file name in the system code page, as luac gives it
    // and as the installer's script error box shows it.
    const std::string ansi = AnsiName(name);
    Bytes out;
    std::string error;
    if (!Compile(reinterpret_cast<const char*>(source.data()), source.size(), "@" + ansi, out, error)) {
        // Lua starts the message with the chunk name; the user wants the path they gave.
        if (error.compare(0, ansi.size() + 1, ansi + ":") == 0) error = error.substr(ansi.size());
        else error = ": " + error;
        throw PackError(kExitScript, WideToUtf8(path) + error);
    }
    return out;
}

Bytes CompileLuaText(const std::string& source, const std::string& chunkName) {
    Bytes out;
    std::string error;
    if (!Compile(source.data(), source.size(), "=" + chunkName, out, error))
        throw PackError(kExitScript, chunkName + ": " + error);
    return out;
}

bool ChunkMentions(const Bytes& bytecode, const std::string& text) {
    auto eq = [](uint8_t a, char b) {
        return std::toupper(a) == std::toupper(static_cast<unsigned char>(b));
    };
    return std::search(bytecode.begin(), bytecode.end(), text.begin(), text.end(), eq) != bytecode.end();
}

}  // namespace qvrpack
