// qvrpack: turns a product's scripts, skin and files into its installer.
//
//   qvrpack --install install.lua [--config config.lua] [--uninstall uninstall.lua]
//           [--payload <folder>|<archive.7z>] [--skin <folder>|<package.zip>] [--icon app.ico]
//           [--product-name N] [--company C] [--version 1.2.3.4] [--description D] [--copyright C]
//           [--as-invoker] [--solid-block-mib N] [--dictionary-mib N] [--keep-7z] [--engine qvrengine.exe]
//           [--sign cert.pfx|cert.pem [--sign-key key.pem] [--sign-password P]]
//           --output Setup.exe
#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <map>
#include <memory>
#include <utility>

#include "fileio.h"
#include "luachunk.h"
#include "packerror.h"
#include "payload7z.h"
#include "payloadlimits.h"
#include "peresources.h"
#include "productres.h"
#include "progress.h"
#include "scriptcheck.h"
#include "signing.h"
#include "skincheck.h"
#include "skinzip.h"
#include "template.h"

namespace qvrpack {

namespace {

// Printed for --help or -h, and again after every usage error (kExitUsage) in Main's handler,
// below the error line.
constexpr const wchar_t* kUsage =
    L"usage: qvrpack --install <install.lua> --output <Setup.exe>\n"
    L"               [--config <config.lua>] [--uninstall <uninstall.lua>]\n"
    L"               [--payload <folder>|<archive.7z>] [--skin <folder>|<package.zip>] [--icon <file.ico>]\n"
    L"               [--product-name <text>] [--company <text>] [--version <1.2.3.4>]\n"
    L"               [--description <text>] [--copyright <text>]\n"
    L"               [--as-invoker] [--solid-block-mib <1..256>] [--dictionary-mib <1..256>] [--keep-7z]\n"
    L"               [--engine <qvrengine.exe>]\n"
    L"               [--sign <cert.pfx>|<cert.pem> [--sign-key <key.pem>] [--sign-password <text>]]\n"
    L"       qvrpack --new <folder>   (a new product to start from: scripts, skin, payload folder)\n";

// Sends the text to PrintText, saying only whether the stream is stderr; any stream other than
// stderr is treated as stdout.
void Print(FILE* stream, const std::wstring& text) { PrintText(text, stream == stderr); }

// The parsed command line: each valued option maps from its exact spelling (such as "--install")
// to its text, and the two switches are plain flags. Pack reads it only through Get and Has.
struct Options {
    std::map<std::wstring, std::wstring> values;
    bool asInvoker = false;
    bool keep7z = false;
    // An absent option reads as an empty string, so a caller that must tell "absent" from "given
    // empty" uses Has instead.
    std::wstring Get(const wchar_t* key) const {
        auto it = values.find(key);
        return it == values.end() ? std::wstring() : it->second;
    }
    bool Has(const wchar_t* key) const { return values.count(key) != 0; }
};

// Walks argv from index 1. Each argument must be a switch, or a known valued option followed by
// its value; anything else is an error. Required options and option pairing are checked only after
// the whole line is read.
Options ParseArguments(int argc, wchar_t** argv) {
    static const wchar_t* const kValued[] = {L"--install", L"--config", L"--uninstall", L"--payload", L"--skin",
                                             L"--icon", L"--product-name", L"--company", L"--version",
                                             L"--description", L"--copyright", L"--solid-block-mib",
                                             L"--dictionary-mib", L"--engine", L"--sign", L"--sign-key",
                                             L"--sign-password", L"--output"};
    Options o;
    for (int i = 1; i < argc; i++) {
        std::wstring arg = argv[i];
        // "-o" is the one short alias. It is rewritten before anything else, so the duplicate
        // check also treats "-o x --output y" as given twice.
        if (arg == L"-o") arg = L"--output";
        if (arg == L"--as-invoker") {
            o.asInvoker = true;
            continue;
        }
        if (arg == L"--keep-7z") {
            o.keep7z = true;
            continue;
        }
        bool known = false;
        // A linear scan of kValued. Anything not listed, including a stray value or a misspelt
        // option, is an unknown argument.
        for (const wchar_t* k : kValued) known = known || arg == k;
        if (!known) throw PackError(kExitUsage, "unknown argument " + WideToUtf8(arg));
        // The value is simply the next argument, whatever it looks like, so "--config --install"
        // takes "--install" as the configuration path.
        if (i + 1 >= argc) throw PackError(kExitUsage, WideToUtf8(arg) + " needs a value");
        if (o.Has(arg.c_str())) throw PackError(kExitUsage, WideToUtf8(arg) + " is given twice");
        // Advancing i here consumes the value, so the loop resumes at the argument after it.
        o.values[arg] = argv[++i];
    }
    if (!o.Has(L"--install")) throw PackError(kExitUsage, "--install <install.lua> is required");
    if (!o.Has(L"--output")) throw PackError(kExitUsage, "--output <Setup.exe> is required");
    // A key or password without a certificate would go unused, so the combination is refused.
    if ((o.Has(L"--sign-key") || o.Has(L"--sign-password")) && !o.Has(L"--sign"))
        throw PackError(kExitUsage, "--sign-key and --sign-password go with --sign");
    return o;
}

// SOURCE_DATE_EPOCH, when set: the installer's link time and the latest file time.
long long SourceDateEpoch() {
    // Returns -1 when the variable is unset, empty, or 32 or more characters long; Pack treats any
    // negative value as "no fixed time".
    std::wstring text;
    if (!GetEnv("SOURCE_DATE_EPOCH", text) || text.empty() || text.size() >= 32) return -1;
    wchar_t* end = nullptr;
    // wcstoll stops at the first non-digit, and end must then point at the terminator. So
    // "1700000000x" or a trailing space is refused rather than cut short. The upper bound keeps
    // the value within a 32-bit PE timestamp.
    const long long v = std::wcstoll(text.c_str(), &end, 10);
    if (*end || v < 315532800 || v > 0xFFFFFFFFLL)  // 1980 .. 2106
        throw PackError(kExitUsage, "SOURCE_DATE_EPOCH must be seconds since 1970 between 1980 and 2106");
    return v;
}

// Packs a Unix time, read as UTC, into the DOS date-time word that ZIP uses: the year since 1980
// in bits 25-31, month in 21-24, day in 16-20, hour in 11-15, minute in 5-10 and halved seconds in
// 0-4. For example, 315532800 gives year 0, month 1 and day 1 with zero time, which is 0x00210000,
// the same word the negative case returns.
uint32_t DosTime(long long unixTime) {
    if (unixTime < 0) return 0x00210000;  // 1980-01-01 00:00
    const time_t t = static_cast<time_t>(unixTime);
    tm u{};
#ifdef _WIN32
    gmtime_s(&u, &t);
#else
    gmtime_r(&t, &u);
#endif
    // Seconds are stored halved, so an odd second rounds down to the even one below it.
    return (static_cast<uint32_t>(u.tm_year - 80) << 25) | (static_cast<uint32_t>(u.tm_mon + 1) << 21) |
           (static_cast<uint32_t>(u.tm_mday) << 16) | (static_cast<uint32_t>(u.tm_hour) << 11) |
           (static_cast<uint32_t>(u.tm_min) << 5) | static_cast<uint32_t>(u.tm_sec / 2);
}

#ifdef _WIN32
// Windows build: the default icon is an RCDATA resource named DEFAULTICON in the packager's own
// image. If it is missing, the error asks for --icon.
Bytes DefaultIcon() {
    const HRSRC res = ::FindResourceW(nullptr, L"DEFAULTICON", MAKEINTRESOURCEW(10) /* RT_RCDATA */);
    const HGLOBAL mem = res ? ::LoadResource(nullptr, res) : nullptr;
    const auto* data = mem ? static_cast<const uint8_t*>(::LockResource(mem)) : nullptr;
    if (!data) throw PackError(kExitInput, "the packager's own default icon is missing; give --icon");
    // The bytes are copied out because the resource memory belongs to the loaded module.
    return Bytes(data, data + ::SizeofResource(nullptr, res));
}
#else
}  // namespace
// The engine's icon, built into the program (defaulticon.cpp, made by the build).
extern const unsigned char kDefaultIcon[];
extern const size_t kDefaultIconSize;
namespace {
// Linux build: the icon is a linked-in byte array, copied whole.
Bytes DefaultIcon() { return Bytes(kDefaultIcon, kDefaultIcon + kDefaultIconSize); }
#endif

// Works through the inputs from cheapest to costliest: output checks, scripts, describing
// resources and engine, skin, then payload. It then builds the installer in memory, writes it
// through a PendingFile, optionally signs it and commits. A PackError thrown before Commit leaves
// the target as it was, since PendingFile's destructor deletes its temporary file.
int Pack(const Options& o) {
    const long long epoch = SourceDateEpoch();
    const std::wstring output = FullPath(o.Get(L"--output"));
    // Without --engine, qvrengine.exe is looked for beside the running packager.
    const std::wstring engine = o.Has(L"--engine") ? FullPath(o.Get(L"--engine")) : ProgramFolder() + kSeparator + L"qvrengine.exe";
    // SameFile compares the file on disk, so another spelling of the engine's path, or another
    // name for it, is still caught before the engine could be overwritten.
    if (SameFile(output, engine))
        throw PackError(kExitOutput, "the output " + WideToUtf8(output) + " is the engine itself; choose another file");
    if (IsDirectory(output)) throw PackError(kExitOutput, "the output " + WideToUtf8(output) + " is a folder");
    // PendingFile creates its temporary file beside the output, so the output's folder must
    // already exist.
    const std::wstring outDir = ParentFolder(output);
    if (!IsDirectory(outDir))
        throw PackError(kExitOutput, "the output folder " + WideToUtf8(outDir) + " does not exist");

    // Scripts: compiled first, they are the quickest to get wrong.
    const Bytes install = CompileLuaFile(o.Get(L"--install"), "install script");
    // Without --config, a compiled empty chunk named global_var takes its place, so
    // GLOBAL_VAR.LUAC is always present in the installer.
    const Bytes config = o.Has(L"--config") ? CompileLuaFile(o.Get(L"--config"), "configuration script")
                                            : CompileLuaText("", "global_var");
    Bytes uninstall;
    if (o.Has(L"--uninstall")) uninstall = CompileLuaFile(o.Get(L"--uninstall"), "uninstall script");
    // Every Lua_ name the scripts call must be one the engine has (or theirs).
    std::vector<ScriptSource> sources;
    // The given scripts are read again as text, in config, install, uninstall order, for the name
    // check; options not given are skipped.
    for (const wchar_t* option : {L"--config", L"--install", L"--uninstall"}) {
        if (!o.Has(option)) continue;
        const Bytes text = ReadWholeFile(o.Get(option), "script");
        sources.push_back(ScriptSource{WideToUtf8(o.Get(option)), std::string(text.begin(), text.end())});
    }
    CheckLuaNames(sources);
    // ChunkMentions searches the whole bytecode and ignores ASCII case, so these resource names
    // anywhere among the install script's strings count as use.
    if (!o.Has(L"--uninstall") && ChunkMentions(install, "UNINSTSCRIPT.LUAC"))
        throw PackError(kExitInput, "the install script extracts UNINSTSCRIPT.LUAC, but no --uninstall script was given");
    if (!o.Has(L"--payload") && ChunkMentions(install, "APP.7Z"))
        throw PackError(kExitInput, "the install script extracts App.7z, but no --payload was given");

    // What describes the installer to Windows: quick to check, so checked before the payload.
    const Bytes icon = o.Has(L"--icon") ? ReadWholeFile(o.Get(L"--icon"), "icon") : DefaultIcon();
    // The label names the icon file for IconResources' error messages; with the default icon the
    // name part is empty.
    std::vector<Resource> describing = IconResources(icon, "icon " + WideToUtf8(o.Get(L"--icon")));
    VersionFields fields;
    fields.productName = o.Get(L"--product-name");
    fields.company = o.Get(L"--company");
    fields.version = o.Has(L"--version") ? o.Get(L"--version") : L"1.0.0.0";
    fields.description = o.Get(L"--description");
    fields.copyright = o.Get(L"--copyright");
    // OriginalFilename is the output's own file name as the user wrote it.
    fields.originalFilename = LastPart(output);
    describing.push_back(VersionResource(fields));
    describing.push_back(ManifestResource(o.asInvoker));
    // The engine is the stub that every resource below is attached to.
    const Bytes stub = ReadWholeFile(engine, "engine");

    Bytes skin;
    if (o.Has(L"--skin")) {
        const std::wstring path = o.Get(L"--skin");
        const std::string what = "skin " + WideToUtf8(path);
        // A skin folder is zipped with DosTime(epoch) as its time, which is 1980-01-01 when no
        // epoch is set. A skin file is taken as a ready package.
        if (IsDirectory(path)) skin = ZipFolder(path, DosTime(epoch));
        else skin = ReadWholeFile(path, "skin package");
        // The layout must load; what the window would miss is a warning.
        for (const std::string& warning : CheckSkin(skin, what))
            Print(stderr, L"qvrpack: warning: " + Utf8ToWide(warning) + L"\n");
    }

    Bytes payload;
    if (o.Has(L"--payload")) {
        const std::wstring path = o.Get(L"--payload");
        const std::string what = "payload " + WideToUtf8(path);
        PayloadOptions po;
        // A size in MiB, from 1 to the largest block the installer takes.
        auto mibOption = [&o](const wchar_t* name, uint32_t& bytes) {
            if (!o.Has(name)) return;
            const long mib = std::wcstol(o.Get(name).c_str(), nullptr, 10);
            // The shift is done in 64 bits, so a huge count cannot wrap before the comparison. For
            // example, 64 becomes 67108864 bytes and is accepted if that does not exceed
            // kMaxBlockUnpacked.
            if (mib < 1 || static_cast<uint64_t>(mib) << 20 > kMaxBlockUnpacked)
                throw PackError(kExitUsage, WideToUtf8(name) + " must be between 1 and " +
                                                std::to_string(kMaxBlockUnpacked >> 20));
            bytes = static_cast<uint32_t>(mib) << 20;
        };
        mibOption(L"--solid-block-mib", po.solidBlockBytes);
        mibOption(L"--dictionary-mib", po.dictionaryBytes);
        // What is packed, then how far it is: a line rewritten on a
        // console, a line per tenth in a log.
        struct Context {
            std::wstring path;
            std::unique_ptr<ProgressLine> line;
        } context{path, nullptr};
        po.progressContext = &context;
        // Its state comes through progressContext, not a capture. It prints a summary line, in MiB
        // from 10 MiB up and otherwise in KiB rounded up (1536 bytes prints "2 KiB"). Below 1 MiB
        // it returns null, so no progress line is shown. Otherwise the context owns the
        // ProgressLine, so the line outlives this call.
        po.makeProgress = [](uint64_t total, size_t files, void* c) -> ProgressLine* {
            auto* ctx = static_cast<Context*>(c);
            Print(stdout, L"packing payload " + ctx->path + L": " + std::to_wstring(files) + L" files, " +
                              (total >= (10u << 20) ? std::to_wstring(total >> 20) + L" MiB"
                                                    : std::to_wstring((total + 1023) / 1024) + L" KiB") +
                              L"\n");
            if (total < (1u << 20)) return nullptr;  // done before a line would show
            ctx->line = std::make_unique<ProgressLine>(L"packing payload", total, OutputIsConsole());
            return ctx->line.get();
        };
        if (IsDirectory(path)) {
            // A FILETIME counts 100 ns intervals from 1601. Adding 11644473600 seconds moves a
            // Unix time onto that base, and multiplying by 10000000 gives the count, used as the
            // latest file time. Only a folder takes it.
            if (epoch >= 0) po.latestTime = (static_cast<uint64_t>(epoch) + 11644473600ull) * 10000000ull;
            payload = PackFolder(path, po);
        } else {
            payload = ReadWholeFile(path, "payload archive");
            // A block decoded whole, or holding a larger dictionary than the
            // packer's own blocks, costs the installer that much more memory
            // while it installs: such an archive is packed again, as a folder
            // would be, unless the product team keeps it.
            const ArchiveSummary ready = CheckArchive(payload, what);
            // CostlierBlock is given the dictionary size the packer itself would use. A non-null
            // result describes a block that costs more than that.
            if (const BlockCost* cost = CostlierBlock(ready, po.dictionaryBytes)) {
                const std::wstring facts = Utf8ToWide(DescribeCost(*cost, po.dictionaryBytes));
                if (o.keep7z) {
                    Print(stderr, L"qvrpack: warning: " + Utf8ToWide(what) + L": " + facts +
                                      L"; kept as it is (--keep-7z)\n");
                } else {
                    Print(stdout, L"re-encoding " + Utf8ToWide(what) + L" into the packer's own blocks: " + facts +
                                      L" (--keep-7z keeps it as it is)\n");
                    // The archive is packed again with the same options, including block size,
                    // dictionary and progress.
                    payload = RepackArchive(payload, what, po);
                }
            }
        }
        // This check runs after any repacking, so the printed summary describes the archive that
        // is actually stored.
        const ArchiveSummary summary = CheckArchive(payload, what);
        Print(stdout, L"payload: " + std::to_wstring(summary.entries) + L" entries in " +
                          std::to_wstring(summary.blocks) + L" blocks (largest " +
                          std::to_wstring((summary.largestBlock + 1023) / 1024) + L" KiB), " +
                          std::to_wstring(payload.size()) + L" bytes packed\n");
        // Stored with its first two bytes exchanged; the installer exchanges them back.
        if (payload.size() >= 2) std::swap(payload[0], payload[1]);
    }

    // Resource order: the Lua chunks under type LUA, then the payload, the skin, and finally the
    // icon, version and manifest resources.
    std::vector<Resource> resources;
    const ResId lua = ResId::Text(L"LUA");
    resources.push_back(Resource{lua, ResId::Text(L"GLOBAL_VAR.LUAC"), 0, config});
    resources.push_back(Resource{lua, ResId::Text(L"INSTSCRIPT.LUAC"), 0, install});
    // UNINSTSCRIPT.LUAC exists only when a script was given, which is why the install script's
    // mention of it was checked earlier.
    if (!uninstall.empty()) resources.push_back(Resource{lua, ResId::Text(L"UNINSTSCRIPT.LUAC"), 0, uninstall});
    // Moved, not copied: a payload near its limit is held only by the resource
    // list, the resource section and the installer.
    if (!payload.empty())
        resources.push_back(Resource{ResId::Text(L"_7Z"), ResId::Text(L"APP.7Z"), 0, std::move(payload)});
    // The skin is stored under type ZIP with the numeric name 249.
    if (!skin.empty()) resources.push_back(Resource{ResId::Text(L"ZIP"), ResId::Number(249), 0, skin});
    for (Resource& r : describing) resources.push_back(std::move(r));

    // The link time is the epoch when one is set, otherwise 0 is passed to AttachResources.
    const Bytes installer = AttachResources(stub, resources, epoch >= 0 ? static_cast<uint32_t>(epoch) : 0);
    // Swapping with an empty vector frees the resources' memory, payload included, before the
    // installer is written; clear() alone would keep the capacity.
    std::vector<Resource>().swap(resources);

    // From here on, any throw deletes the temporary file through PendingFile's destructor.
    PendingFile pending(output);
    pending.Write(installer);
    if (o.Has(L"--sign")) {
        SignOptions so;
        so.certificate = o.Get(L"--sign");
        so.key = o.Get(L"--sign-key");
        so.password = o.Get(L"--sign-password");
        so.signingTime = epoch;
        // Signed into a second temporary file beside the first one.
        const std::wstring signedPath = pending.path() + L".signed";
        SignFile(pending.path(), signedPath, so);
        // The signed copy takes the first temporary file's place, so Commit renames the signed
        // installer. On failure the second file is removed here and the first by PendingFile.
        if (!ReplaceWith(signedPath, pending.path())) {
            RemoveFile(signedPath);
            throw PackError(kExitSign, "cannot replace the unsigned installer with the signed one");
        }
    }
    // The size is measured after any signing; when it cannot be read, the unsigned size is
    // reported.
    const uint64_t written = FileSize(pending.path(), installer.size());
    pending.Commit();
    Print(stdout, L"wrote " + output + L" (" + std::to_wstring(written) + L" bytes" +
                      (o.Has(L"--sign") ? L", signed" : L"") + L")\n");
    return kExitOk;
}

}  // namespace

// --help or -h counts only as the sole argument, and --new only as the first. Everything else is
// packing. Each failure becomes an exit code: a PackError's own code, kExitPayload when memory
// runs out, and kExitInternal for anything else.
int Main(int argc, wchar_t** argv) {
    if (argc == 2 && (std::wstring(argv[1]) == L"--help" || std::wstring(argv[1]) == L"-h")) {
        Print(stdout, kUsage);
        return kExitOk;
    }
    try {
        if (argc >= 2 && std::wstring(argv[1]) == L"--new") {
            // "--new" alone, or with extra arguments, is a usage error, so the usage text follows
            // the message.
            if (argc != 3) throw PackError(kExitUsage, "--new takes one folder: qvrpack --new <folder>");
            const std::wstring command = WriteTemplate(argv[2]);
            Print(stdout, L"wrote a new product into " + FullPath(argv[2]) +
                              L": config.lua, install.lua, uninstall.lua, skin" + kSeparator + L", files" + kSeparator + L"\n"
                              L"pack it there with:\n  " + command + L"\n");
            return kExitOk;
        }
        return Pack(ParseArguments(argc, argv));
    } catch (const PackError& e) {
        Print(stderr, L"qvrpack: " + Utf8ToWide(e.what()) + L"\n");
        if (e.code() == kExitUsage) Print(stderr, kUsage);
        return e.code();
    } catch (const std::bad_alloc&) {
        Print(stderr, L"qvrpack: out of memory\n");
        return kExitPayload;
    } catch (const std::exception& e) {
        // The last resort: a fault of the packer, reported instead of ending
        // in the runtime's terminate handler (a crash dialog on Windows).
        Print(stderr, L"qvrpack: internal error: " + Utf8ToWide(e.what()) + L"\n");
        return kExitInternal;
    } catch (...) {
        Print(stderr, L"qvrpack: internal error: an unknown exception\n");
        return kExitInternal;
    }
}

}  // namespace qvrpack

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) { return qvrpack::Main(argc, argv); }
#else
// Arguments in UTF-8, as a Linux shell passes them.
int main(int argc, char** argv) {
    // The UTF-16 copies live in args for the whole run, and wide points into them. args is filled
    // completely before any pointer is taken, so no later growth moves a string. The final null
    // entry mirrors argv's terminator.
    std::vector<std::wstring> args;
    for (int i = 0; i < argc; i++) args.push_back(qvrpack::Utf8ToWide(argv[i]));
    std::vector<wchar_t*> wide;
    for (std::wstring& a : args) wide.push_back(a.data());
    wide.push_back(nullptr);
    return qvrpack::Main(argc, wide.data());
}
#endif
