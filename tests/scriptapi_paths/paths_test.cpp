// Script functions for paths, resources, the 7z payload and the log, called
// from scripts run by the engine in this process.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nqpublic/nqbase/log/nqbaselog.h"
#include "utility/qvrscriptengine/qvrscriptglobals.h"
#include "tests/common/linkutil.h"
#include "tests/common/testutil.h"
#include "tests/common/treeutil.h"
#include "utility/qvrscriptengine/qvrmodulefile.h"
#include "utility/qvrscriptengine/qvrscriptengine.h"
#include "utility/qvrscriptengine/qvrrunresult.h"
#include "nqpublic/nqbase/nqhandle.h"

namespace {

using testutil::Utf8ToWide;
using testutil::WideToUtf8;

// Every line the debug sink receives during a test, in order. SetUp clears it, and so does each
// check that compares the whole output, so earlier lines never leak into it.
std::vector<std::wstring> g_lines;
// The sink that SetUp installs. It stores each line exactly as given, so the expected lines below
// carry their own "\r\n" endings.
void Capture(const wchar_t* line) { g_lines.push_back(line); }

// Lua string literal of a UTF-16 text.
std::string Lit(const std::wstring& text) {
    // Works on the UTF-8 bytes and escapes only backslash and quote. A multibyte character's bytes
    // never equal those two ASCII values, so it passes through unchanged. For example, C:\a'b
    // becomes 'C:\\a\'b'.
    std::string out = "'";
    for (char c : WideToUtf8(text)) {
        if (c == '\\' || c == '\'') out += '\\';
        out += c;
    }
    return out + "'";
}

// The tests' own reading of a shell folder, used as the expected value. FALSE means the folder is
// not created, and a failed call leaves the zeroed buffer, so the result is an empty text.
std::wstring Folder(int csidl) {
    wchar_t buf[MAX_PATH] = {};
    ::SHGetSpecialFolderPathW(nullptr, buf, csidl, FALSE);
    return buf;
}

// Matches a whole line anywhere in the capture. It is used where the number and order of the other
// lines are not fixed.
bool HasLine(const std::wstring& line) {
    for (const auto& l : g_lines)
        if (l == line) return true;
    return false;
}

// Each test gets the debug log in g_lines and the engine's single Lua state. It also gets a fresh
// temporary folder in dir_, and TearDown checks that the Lua stack was left balanced.
class Paths : public testing::Test {
protected:
    void SetUp() override {
        g_lines.clear();
        // The previous sink is kept in old_ and put back in TearDown. Without that, later code
        // would keep writing into g_lines.
        old_ = nqlog::SetDebugSink(&Capture);
        // The engine is one instance per process, so Lua globals survive from test to test. Each
        // test therefore sets every global it reads before reading it.
        L = QVRScriptEngine::Instance().GetState();
        // This height is recorded so TearDown can prove that Run and the readers below leave
        // nothing on the stack.
        top_ = lua_gettop(L);
        dir_ = testutil::MakeTempDir(L"paths");
        // A fatal assertion in SetUp stops the test before its body runs.
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override {
        // A helper that pushed without popping would show up here as a different height.
        EXPECT_EQ(lua_gettop(L), top_);
        nqlog::SetDebugSink(old_);
        // This runs even after a failed test, so no folder is left behind.
        testutil::RemoveTree(dir_);
    }
    void Run(const std::string& code) {
        // DoBuffer answers false when the chunk fails to load or run, and the failing code is then
        // printed. A fatal failure here returns only from Run, so the calling test carries on with
        // its next check.
        ASSERT_TRUE(QVRScriptEngine::Instance().DoBuffer(code.data(), code.size(), "paths")) << code;
    }
    std::wstring Text(const char* global) { return scriptglobals::GetText(L, global); }
    // Pushes the global, reads its Lua type and pops it again, keeping the stack height unchanged.
    // An unset global reads as LUA_TNIL.
    int Type(const char* global) {
        lua_getglobal(L, global);
        const int t = lua_type(L, -1);
        lua_pop(L, 1);
        return t;
    }
    bool Bool(const char* global) { return scriptglobals::GetBool(L, global); }
    // The archive file that the resource payloads are compared with, found under the current
    // directory's archives folder.
    std::wstring ArchivePath() const { return testutil::CurrentDir() + L"\\archives\\payload.7z"; }

    lua_State* L = nullptr;
    int top_ = 0;
    nqlog::DebugSink old_ = nullptr;
    std::wstring dir_;
};

// The files of payload.7z.
const std::vector<std::wstring> kPayloadTree = {L"app.exe", L"数据\\", L"数据\\config.txt", L"数据\\sub\\",
                                                L"数据\\sub\\deep.txt"};

// The Lua C++ literals need four backslashes: C++ turns them into two in the Lua source, and Lua
// turns those into the one backslash of the path.
TEST_F(Paths, ExpandEnvTakesTheLastArgument) {
    ::SetEnvironmentVariableW(L"QVR_PATHS_VAR", L"C:\\目录");
    struct Case {
        const char* args;
        std::wstring result;
    };
    // Only the last argument is expanded. A number is turned into its text. No argument, nil or a
    // table gives an empty string, and an undefined variable stays as written.
    const Case cases[] = {
        {"'%QVR_PATHS_VAR%\\\\x.txt'", L"C:\\目录\\x.txt"},
        {"'no variables here'", L"no variables here"},
        {"'%QVR_NOT_DEFINED_AT_ALL%\\\\y'", L"%QVR_NOT_DEFINED_AT_ALL%\\y"},
        {"'ignored', '%QVR_PATHS_VAR%'", L"C:\\目录"},
        {"12", L"12"},
        {"", L""},
        {"nil", L""},
        {"{}", L""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // For example, the chunk Lua_ExpandEnv('ignored', '%QVR_PATHS_VAR%') must give C:\目录.
        Run(std::string("qvr_r = Lua_ExpandEnv(") + c.args + ")");
        // The answer is a string in every case, the nil and table cases included.
        EXPECT_EQ(Type("qvr_r"), LUA_TSTRING);
        EXPECT_EQ(Text("qvr_r"), c.result);
    }
}

// Lua_RegVarByCSIDL writes the folder into the process environment under the given name, which
// Lua_ExpandEnv then expands. It is checked for four folder numbers, each against Folder.
TEST_F(Paths, RegVarByCsidlPublishesShellFolders) {
    struct Case {
        const char* name;
        int csidl;
    };
    const Case cases[] = {{"QVR_DESKTOP", 16}, {"QVR_APPDATA_USER", 26}, {"QVR_APPDATA_ALLUSER", 35},
                          {"QVR_COMMPROGRAMS", 23}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Both statements run in one chunk, so the expansion sees the variable that the first
        // statement set.
        Run(std::string("qvr_ok = Lua_RegVarByCSIDL('") + c.name + "', " + std::to_string(c.csidl) + ")\n" +
            "qvr_path = Lua_ExpandEnv('%" + c.name + "%\\\\a.lnk')");
        EXPECT_TRUE(Bool("qvr_ok"));
        wchar_t value[MAX_PATH] = {};
        ::GetEnvironmentVariableW(Utf8ToWide(c.name).c_str(), value, MAX_PATH);
        // The variable is also read straight from the process environment, not only through the
        // script.
        EXPECT_EQ(value, Folder(c.csidl));
        EXPECT_EQ(Text("qvr_path"), Folder(c.csidl) + L"\\a.lnk");
    }

    // A folder number the shell rejects makes the call answer false and log four lines. The first
    // names the number, the second begins with the file prefix and the fourth with the err prefix;
    // the third is not checked. No variable is created.
    g_lines.clear();
    Run("qvr_ok = Lua_RegVarByCSIDL('QVR_NOWHERE', 9999)");
    EXPECT_FALSE(Bool("qvr_ok"));
    ASSERT_EQ(g_lines.size(), 4u);
    EXPECT_EQ(g_lines[0], L"vq SHGetSpecialFolderPathW csidl=9999 failed!\r\n");
    EXPECT_EQ(g_lines[1].rfind(L"vq vq file:", 0), 0u);
    EXPECT_EQ(g_lines[3].rfind(L"vq vq err:", 0), 0u);
    EXPECT_EQ(::GetEnvironmentVariableW(L"QVR_NOWHERE", nullptr, 0), 0u);

    g_lines.clear();
    // The name check is left to SetEnvironmentVariableW, which fails, so three lines are logged
    // and the first starts with its failure text.
    Run("qvr_ok = Lua_RegVarByCSIDL('', 16)");  // no variable name: the system refuses
    EXPECT_FALSE(Bool("qvr_ok"));
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0].rfind(L"vq SetEnvironmentVariableW failed!vq file:", 0), 0u);
}

// Two calls with the same folder and prefix must give two different names, and each must leave an
// empty file behind. A folder that does not exist gives nil.
TEST_F(Paths, GetTempFileNameLeavesAnEmptyFile) {
    ::SetEnvironmentVariableW(L"QVR_PATHS_TMP", dir_.c_str());
    Run("qvr_a = Lua_GetTempFileName('%QVR_PATHS_TMP%', 'qvrtemp')\n"
        "qvr_b = Lua_GetTempFileName('%QVR_PATHS_TMP%', 'qvrtemp')\n"
        "qvr_c = Lua_GetTempFileName('%QVR_PATHS_TMP%\\\\missing', 'x')");
    const std::wstring a = Text("qvr_a"), b = Text("qvr_b");
    EXPECT_NE(a, b);
    for (const std::wstring& p : {a, b}) {
        SCOPED_TRACE(WideToUtf8(p));
        // GetTempFileNameW uses only the first three characters of the prefix, so 'qvrtemp' shows
        // up as "qvr" in the name.
        EXPECT_EQ(p.rfind(dir_ + L"\\qvr", 0), 0u) << "the first three characters of the prefix";
        EXPECT_EQ(p.substr(p.size() - 4), L".tmp");
        // The buffer starts non-empty, so an empty result proves the read really replaced it.
        std::string bytes = "x";
        EXPECT_TRUE(testutil::ReadFileBytes(p, bytes));
        EXPECT_TRUE(bytes.empty());
    }
    EXPECT_EQ(Type("qvr_c"), LUA_TNIL);
}

// The answer is the local application data folder, not the system temp folder, and it has no
// trailing backslash.
TEST_F(Paths, GetTempPathAnswersTheLocalAppDataFolder) {
    Run("qvr_t = Lua_GetTempPath()");
    const std::wstring t = Text("qvr_t");
    EXPECT_EQ(t, Folder(CSIDL_LOCAL_APPDATA));
    ASSERT_FALSE(t.empty());
    EXPECT_NE(t.back(), L'\\');
}

// The resource is found by name and by numeric id, and the _7Z one is written with its two
// exchanged bytes restored. All three files are compared byte for byte.
TEST_F(Paths, ExtractResourceWritesTheBytes) {
    std::string archive;
    ASSERT_TRUE(testutil::ReadFileBytes(ArchivePath(), archive));
    ::SetEnvironmentVariableW(L"QVR_PATHS_OUT", dir_.c_str());

    Run("qvr_a = Lua_ExtractResource('LUA', 'PLAIN.BIN', '%QVR_PATHS_OUT%\\\\plain.out')\n"
        "qvr_b = Lua_ExtractResource('LUA', 302, '%QVR_PATHS_OUT%\\\\byid.out')\n"
        "qvr_c = Lua_ExtractResource('_7Z', 'EXTRACT.7Z', '%QVR_PATHS_OUT%\\\\App.7z')");
    EXPECT_TRUE(Bool("qvr_a"));
    EXPECT_TRUE(Bool("qvr_b"));
    EXPECT_TRUE(Bool("qvr_c"));
    const std::string a = testutil::ReadFileOr(dir_ + L"\\plain.out", "<none>");
    // The length is given explicitly because the text holds a NUL: "plain resource bytes" has 20
    // characters, the line end adds 2, the four bytes add 4 and " end\n" adds 5, which makes 31.
    EXPECT_EQ(a, std::string("plain resource bytes\r\n\x00\x01\x02\xff end\n", 31));
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\byid.out", "<none>"), a);
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\App.7z", "<none>"), archive) << "the two bytes are exchanged back";

    struct Failure {
        std::string call;
        std::wstring line;
    };
    // A missing name and a missing type give the same LoadResource line. A folder that does not
    // exist gives the CreateFileW line with the path already expanded.
    const Failure failures[] = {
        {"Lua_ExtractResource('LUA', 'NO.SUCH', '%QVR_PATHS_OUT%\\\\x')", L"vq Fun:Lua_ExtractResource ,LoadResource failed!\r\n"},
        {"Lua_ExtractResource('NOTYPE', 'PLAIN.BIN', '%QVR_PATHS_OUT%\\\\x')",
         L"vq Fun:Lua_ExtractResource ,LoadResource failed!\r\n"},
        {"Lua_ExtractResource('LUA', 'PLAIN.BIN', '%QVR_PATHS_OUT%\\\\missing\\\\x')",
         L"vq Fun:Lua_ExtractResource ,CreateFileW " + dir_ + L"\\missing\\x failed!\r\n"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.call);
        g_lines.clear();
        Run("qvr_r = " + f.call);
        // A failure answers the boolean false, not nil.
        EXPECT_EQ(Type("qvr_r"), LUA_TBOOLEAN);
        EXPECT_FALSE(Bool("qvr_r"));
        // Each failure logs exactly this one line.
        EXPECT_EQ(g_lines, std::vector<std::wstring>{f.line});
    }
    // None of the failures leaves a file named x in the output folder.
    EXPECT_FALSE(testutil::FileExists(dir_ + L"\\x"));
}

// A link where the resource's file should be (made in a folder others may
// write) is never written through: the call fails and what the link leads to
// is left as it was.
TEST_F(Paths, ExtractResourceRefusesALinkInPlaceOfTheFile) {
    // A folder with a file inside stands for what the link leads to. Its content is checked
    // afterwards to prove nothing was written through the link.
    const std::wstring victim = dir_ + L"\\victim";
    ASSERT_TRUE(::CreateDirectoryW(victim.c_str(), nullptr));
    ASSERT_TRUE(testutil::WriteFileBytes(victim + L"\\keep.txt", "kept"));
    const std::wstring link = dir_ + L"\\Uninst.dar1";
    std::string why;
    // Making a directory link can be refused on some systems; the test is then skipped with the
    // reason given.
    if (!testutil::MakeDirectoryLink(link, victim, &why)) GTEST_SKIP() << "no link can be made here: " << why;
    // Its destructor removes the link, not its target, on every way out of the test, failed
    // assertions included.
    struct Unlink {
        std::wstring path;
        ~Unlink() { testutil::RemoveLink(path); }
    } unlink{link};
    g_lines.clear();
    // Lit escapes the backslashes of the link's path for the Lua literal.
    Run("qvr_r = Lua_ExtractResource('LUA', 'PLAIN.BIN', " + Lit(link) + ")");
    EXPECT_FALSE(Bool("qvr_r"));
    EXPECT_EQ(g_lines, std::vector<std::wstring>{L"vq Fun:Lua_ExtractResource ," + link +
                                                  L" is a link; not written through\r\n"});
    EXPECT_EQ(testutil::ReadFileOr(victim + L"\\keep.txt"), "kept");
    // The link itself is also left in place.
    EXPECT_TRUE(testutil::IsLink(link));
}

// The third callback argument receives the path of each extracted file; folders are not reported,
// so there are three calls. The failure callback is never called because nothing fails.
TEST_F(Paths, UnCompressFromAResourceWithBothCallbacks) {
    Run("qvr_done = {} qvr_failed = 0\n"
        "qvr_ok = Lua_UnCompress7z('PAYLOAD.7Z', " + Lit(dir_) + ", false,\n"
        "  function(path) qvr_done[#qvr_done + 1] = path end,\n"
        "  function(path, code) qvr_failed = qvr_failed + 1 return 2 end)\n"
        "qvr_list = table.concat(qvr_done, '|')");
    EXPECT_TRUE(Bool("qvr_ok"));
    EXPECT_EQ(testutil::ListTree(dir_), kPayloadTree);
    // The files are reported in archive order, with the destination joined to each relative name.
    EXPECT_EQ(Text("qvr_list"),
              dir_ + L"\\app.exe|" + dir_ + L"\\数据\\config.txt|" + dir_ + L"\\数据\\sub\\deep.txt");
    EXPECT_EQ(scriptglobals::GetInt(L, "qvr_failed"), 0);
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\数据\\config.txt"), "\xE9\x85\x8D\xE7\xBD\xAE=1\r\n");
    // Only the presence of the start line is checked, because the other lines in between are not
    // fixed.
    EXPECT_TRUE(HasLine(L"vq UnCompress PAYLOAD.7Z to " + dir_ + L" .\r\n"));
    EXPECT_EQ(g_lines.back(), L"vq UnCompress successful.\r\n");

    // By resource id.
    testutil::RemoveTree(dir_);
    ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
    // Resource 301 is used without the source flag or any callback, and it gives the same tree as
    // PAYLOAD.7Z.
    Run("qvr_ok = Lua_UnCompress7z(301, " + Lit(dir_) + ")");
    EXPECT_TRUE(Bool("qvr_ok"));
    EXPECT_EQ(testutil::ListTree(dir_), kPayloadTree);
}

TEST_F(Paths, UnCompressFromAFile) {
    std::string archive;
    ASSERT_TRUE(testutil::ReadFileBytes(ArchivePath(), archive));
    // The boolean true makes the first argument a file path; the callback counts the three files.
    Run("qvr_n = 0\n"
        "qvr_ok = Lua_UnCompress7z(" + Lit(ArchivePath()) + ", " + Lit(dir_) +
        ", true, function(p) qvr_n = qvr_n + 1 end)");
    EXPECT_TRUE(Bool("qvr_ok"));
    EXPECT_EQ(scriptglobals::GetInt(L, "qvr_n"), 3);
    EXPECT_EQ(testutil::ListTree(dir_), kPayloadTree);
    // Extracting from a file leaves the archive unchanged, unlike a resource, whose bytes get
    // exchanged.
    EXPECT_EQ(testutil::ReadFileOr(ArchivePath()), archive) << "the file is only read";
    EXPECT_TRUE(HasLine(L"vq UnCompress " + ArchivePath() + L" to " + dir_ + L" .\r\n"));

    // A missing archive file: false with the not-exists line.
    g_lines.clear();
    // A missing archive file gives false and exactly one line naming the path.
    Run("qvr_ok = Lua_UnCompress7z(" + Lit(dir_ + L"\\none.7z") + ", " + Lit(dir_) + ", true)");
    EXPECT_FALSE(Bool("qvr_ok"));
    EXPECT_EQ(g_lines, std::vector<std::wstring>{L"vq Fun:Lua_UnCompress7z, Description:" + dir_ +
                                                 L"\\none.7z it's not exists!\r\n"});
    // A file that is no archive.
    g_lines.clear();
    // A file that is not an archive gives false; only the last line is fixed.
    ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\text.7z", "not an archive"));
    Run("qvr_ok = Lua_UnCompress7z(" + Lit(dir_ + L"\\text.7z") + ", " + Lit(dir_) + ", true)");
    EXPECT_FALSE(Bool("qvr_ok"));
    EXPECT_EQ(g_lines.back(), L"vq Fun:Lua_UnCompress7z, Description: UnCompress failed.!\r\n");
}

// The extraction callback is taken only if argument 4 is a function and no argument 5 is given, or
// argument 5 is a function as well. Every row still extracts the full tree and answers true.
TEST_F(Paths, UnCompressArgumentRules) {
    // Which callbacks are taken, by argument count and types (file source).
    struct Case {
        const char* tail;  // arguments after archive, destination
        int extracted;     // calls of qvr_e
        bool result;
    };
    const Case cases[] = {
        {", true", 0, true},
        {", true, qvr_e", 3, true},
        {", true, qvr_e, qvr_f", 3, true},
        {", true, qvr_e, nil", 0, true},   // argument 5 no function: argument 4 is not looked at
        {", true, qvr_e, 7", 0, true},
        {", true, nil, qvr_f", 0, true},
        {", true, 'x', qvr_f", 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        testutil::RemoveTree(dir_);
        ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
        // Each row resets both counters and defines both callbacks again, because the globals
        // persist in the shared state.
        Run("qvr_en = 0 qvr_fn = 0\n"
            "qvr_e = function(p) qvr_en = qvr_en + 1 end\n"
            "qvr_f = function(p, c) qvr_fn = qvr_fn + 1 return 2 end\n"
            "qvr_ok = Lua_UnCompress7z(" + Lit(ArchivePath()) + ", " + Lit(dir_) + c.tail + ")");
        EXPECT_EQ(Bool("qvr_ok"), c.result);
        EXPECT_EQ(scriptglobals::GetInt(L, "qvr_en"), c.extracted);
        // The failure callback stays uncalled in every row, since no file fails.
        EXPECT_EQ(scriptglobals::GetInt(L, "qvr_fn"), 0);
        EXPECT_EQ(testutil::ListTree(dir_), kPayloadTree);
    }

    // Too few or too many arguments: nothing happens and the answer is true.
    const std::string noArgs[] = {"Lua_UnCompress7z()", "Lua_UnCompress7z('PAYLOAD.7Z')",
                                  "Lua_UnCompress7z('a', " + Lit(dir_ + L"\\none") + ", true, nil, nil, 6)"};
    for (const std::string& call : noArgs) {
        SCOPED_TRACE(call);
        g_lines.clear();
        Run("qvr_ok = " + call);
        EXPECT_TRUE(Bool("qvr_ok"));
        EXPECT_EQ(g_lines, std::vector<std::wstring>{L"vq UnCompress successful.\r\n"});
    }

    // "from file" only for the boolean true: the text "true" means a resource.
    g_lines.clear();
    // The text 'true' makes the archive path be taken as a resource name. No such resource exists,
    // so LoadResource fails.
    Run("qvr_ok = Lua_UnCompress7z(" + Lit(ArchivePath()) + ", " + Lit(dir_) + ", 'true')");
    EXPECT_FALSE(Bool("qvr_ok"));
    EXPECT_EQ(g_lines, std::vector<std::wstring>{L"vq Fun:Lua_UnCompress7z ,LoadResource failed!\r\n"});
}

// The destination is checked before the resource's bytes are touched. That is why the second call,
// with a folder that exists, still finds a valid archive.
TEST_F(Paths, MissingDestinationLeavesTheResourceAlone) {
    g_lines.clear();
    Run("qvr_ok = Lua_UnCompress7z('NODEST.7Z', " + Lit(dir_ + L"\\missing") + ", false)");
    EXPECT_FALSE(Bool("qvr_ok"));
    EXPECT_EQ(g_lines, std::vector<std::wstring>{L"vq Fun:Lua_UnCompress7z, Description:" + dir_ +
                                                 L"\\missing it's not exists!\r\n"});
    // The resource was not touched: its bytes are still exchanged once only.
    Run("qvr_ok = Lua_UnCompress7z('NODEST.7Z', " + Lit(dir_) + ", false)");
    EXPECT_TRUE(Bool("qvr_ok"));
    EXPECT_EQ(testutil::ListTree(dir_), kPayloadTree);
}

// Bytes, times and attributes of every file under `dir`, one line each.
std::vector<std::string> FilesUnder(const std::wstring& dir) {
    // Folders give their name only. Files add the last-write time (high:low), the attributes and
    // the content, so two trees compare equal only if the extraction gave the same times and
    // attributes both ways.
    std::vector<std::string> lines;
    for (const std::wstring& rel : testutil::ListTree(dir)) {
        WIN32_FILE_ATTRIBUTE_DATA data = {};
        ::GetFileAttributesExW((dir + L"\\" + rel).c_str(), GetFileExInfoStandard, &data);
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            lines.push_back(WideToUtf8(rel));
            continue;
        }
        lines.push_back(WideToUtf8(rel) + " " + std::to_string(data.ftLastWriteTime.dwHighDateTime) + ":" +
                        std::to_string(data.ftLastWriteTime.dwLowDateTime) + " " +
                        std::to_string(data.dwFileAttributes) + " " + testutil::ReadFileOr(dir + L"\\" + rel));
    }
    return lines;
}

// The many-block payload extracted from a resource of the test program.
class PayloadBlocks : public Paths {
protected:
    // The tree under dir_ is the one the same archive gives when extracted
    // from its file (into dir_\\from-file).
    void ExpectSameAsFromArchiveFile() {
        // This folder lies inside dir_, so its own lines are filtered out of the resource side
        // below by their "from-file" prefix.
        const std::wstring fromFile = dir_ + L"\\from-file";
        ASSERT_TRUE(::CreateDirectoryW(fromFile.c_str(), nullptr));
        const std::wstring archive = testutil::CurrentDir() + L"\\archives\\payload_blocks.7z";
        Run("qvr_ok = Lua_UnCompress7z(" + Lit(archive) + ", " + Lit(fromFile) + ", true)");
        ASSERT_TRUE(Bool("qvr_ok"));
        std::vector<std::string> fromResource = FilesUnder(dir_);
        fromResource.erase(std::remove_if(fromResource.begin(), fromResource.end(),
                                          [](const std::string& l) { return l.rfind("from-file", 0) == 0; }),
                           fromResource.end());
        // The resource extraction and the file extraction must give the same names, times,
        // attributes and contents.
        EXPECT_EQ(fromResource, FilesUnder(fromFile));
        EXPECT_EQ(fromResource.size(), 6u + 36u + 1u);  // folders d0..d5 and d0\\empty, 36 files
    }
};

TEST_F(PayloadBlocks, UnCompressAResourceOfManyBlocksReadFromTheProgramFile) {
    // The resource as the program carries it, its first two bytes exchanged.
    HMODULE self = ::GetModuleHandleW(nullptr);
    // The resource is looked up in the program's own image, and the stored .swapped file holds the
    // same bytes.
    HRSRC info = ::FindResourceW(self, L"BLOCKS.7Z", L"_7Z");
    ASSERT_NE(info, nullptr);
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(self, info)));
    const DWORD size = ::SizeofResource(self, info);
    std::string stored;
    ASSERT_TRUE(testutil::ReadFileBytes(testutil::CurrentDir() + L"\\archives\\payload_blocks.7z.swapped", stored));
    // Over 400000 bytes, so the payload spans many blocks.
    ASSERT_GT(stored.size(), 400000u);
    ASSERT_EQ(std::string(bytes, size), stored);

    // It is found in the program's file, where the payload is read from.
    ModuleFileRange range;
    // Locating the resource gives an open handle to the program file and the offset of the
    // resource's bytes within it.
    ASSERT_TRUE(LocateInModuleFile(self, bytes, size, &range));
    std::string inFile(size, '\0');
    OVERLAPPED at = {};
    // The position is passed through OVERLAPPED for this synchronous read; only the low 32 bits of
    // the offset are set.
    at.Offset = static_cast<DWORD>(range.offset);
    DWORD got = 0;
    ASSERT_TRUE(::ReadFile(range.file.get(), &inFile[0], size, &got, &at));
    ASSERT_EQ(got, size);
    EXPECT_EQ(inFile, stored);
    // This closes the file handle that the range owns, before the script extracts from the same
    // resource.
    range.file.reset();

    Run("qvr_n = 0\n"
        "qvr_ok = Lua_UnCompress7z('BLOCKS.7Z', " + Lit(dir_) + ", false, function(p) qvr_n = qvr_n + 1 end)");
    EXPECT_TRUE(Bool("qvr_ok"));
    EXPECT_EQ(g_lines.back(), L"vq UnCompress successful.\r\n");
    // One callback call for each of the 36 files.
    EXPECT_EQ(scriptglobals::GetInt(L, "qvr_n"), 36);
    // The image holds the exchange for the rest of the process, as before.
    EXPECT_EQ(std::string(bytes, 2), "7z");

    // The same files as from the archive file itself.
    ExpectSameAsFromArchiveFile();
}

// When the program's file cannot be opened (here: renamed while it runs), the
// payload is read from the mapped resource in place, with the same result.
TEST_F(PayloadBlocks, UnCompressReadsTheMappedResourceWhenTheProgramFileIsGone) {
    // A running program's file can be renamed. After the rename, the path the image was loaded
    // from no longer exists.
    wchar_t exe[MAX_PATH] = {};
    ASSERT_GT(::GetModuleFileNameW(nullptr, exe, MAX_PATH), 0u);
    const std::wstring moved = std::wstring(exe) + L".moved";
    ASSERT_TRUE(::MoveFileExW(exe, moved.c_str(), 0));
    // It renames the file back on any way out of the test. It holds a reference to moved, which is
    // declared before it and so outlives it.
    struct PutBack {
        const wchar_t* exe;
        const std::wstring& moved;
        ~PutBack() { ::MoveFileExW(moved.c_str(), exe, 0); }
    } putBack{exe, moved};

    HMODULE self = ::GetModuleHandleW(nullptr);
    HRSRC info = ::FindResourceW(self, L"FALLBACK.7Z", L"_7Z");
    ASSERT_NE(info, nullptr);
    const void* bytes = ::LockResource(::LoadResource(self, info));
    ModuleFileRange range;
    // With the file gone, locating the resource fails.
    ASSERT_FALSE(LocateInModuleFile(self, bytes, ::SizeofResource(self, info), &range)) << "the file is gone";

    // The extraction still succeeds, reading from the mapped resource instead.
    Run("qvr_ok = Lua_UnCompress7z('FALLBACK.7Z', " + Lit(dir_) + ", false)");
    EXPECT_TRUE(Bool("qvr_ok"));
    ExpectSameAsFromArchiveFile();
}

// Blocks that are not file data of the program's image are not looked for
// in its file.
TEST(ModuleFile, OnlyFileDataOfTheImageIsFound) {
    HMODULE self = ::GetModuleHandleW(nullptr);
    // The image headers are read to get SizeOfImage, so the test can point just past the image's
    // end.
    const auto* base = reinterpret_cast<const BYTE*>(self);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const DWORD imageSize = nt->OptionalHeader.SizeOfImage;
    std::string heap(64, 'h');
    struct Case {
        const char* what;
        const void* bytes;
        size_t size;
    };
    // A heap block, the headers (which are not section data), the first byte past the image, and
    // null: none of them is file data of a section.
    const Case cases[] = {
        {"a heap block", heap.data(), heap.size()},
        {"the image's headers", base, 64},
        {"past the image", base + imageSize, 16},
        {"a null pointer", nullptr, 16},
    };
    for (const Case& c : cases) {
        ModuleFileRange range;
        // A sentinel value. After a failure the offset must still read 77 and the file must stay
        // unset, proving the range is untouched.
        range.offset = 77;
        EXPECT_FALSE(LocateInModuleFile(self, c.bytes, c.size, &range)) << c.what;
        EXPECT_FALSE(range.file) << c.what;
        EXPECT_EQ(range.offset, 77u) << c.what;
    }
    // A resource runs to the end of its section's file data at most.
    HRSRC info = ::FindResourceW(self, L"PLAIN.BIN", L"LUA");
    ASSERT_NE(info, nullptr);
    const void* plain = ::LockResource(::LoadResource(self, info));
    ModuleFileRange range;
    EXPECT_TRUE(LocateInModuleFile(self, plain, ::SizeofResource(self, info), &range));
    // 64u << 20 is 67108864 bytes, which runs past the end of the section's file data.
    EXPECT_FALSE(LocateInModuleFile(self, plain, 64u << 20, &range)) << "beyond its section";
}

// The first use exchanges the two bytes back in the image. The second use exchanges them again, so
// the data is no longer an archive.
TEST_F(Paths, SecondUseOfAResourceFails) {
    Run("qvr_first = Lua_UnCompress7z('TWICE.7Z', " + Lit(dir_) + ", false)");
    EXPECT_TRUE(Bool("qvr_first"));
    testutil::RemoveTree(dir_);
    ASSERT_TRUE(::CreateDirectoryW(dir_.c_str(), nullptr));
    g_lines.clear();
    Run("qvr_second = Lua_UnCompress7z('TWICE.7Z', " + Lit(dir_) + ", false)");
    EXPECT_FALSE(Bool("qvr_second")) << "the bytes are exchanged once more: no archive";
    EXPECT_EQ(g_lines.back(), L"vq Fun:Lua_UnCompress7z, Description: UnCompress failed.!\r\n");
    // A failed extraction leaves the destination empty.
    EXPECT_TRUE(testutil::ListTree(dir_).empty());

    // A resource stored without the exchange fails the same way; so does a
    // resource that does not exist.
    Run("qvr_plain = Lua_UnCompress7z('PLAINARCH.7Z', " + Lit(dir_) + ", false)");
    EXPECT_FALSE(Bool("qvr_plain"));
    g_lines.clear();
    Run("qvr_none = Lua_UnCompress7z('NO.SUCH', " + Lit(dir_) + ", false)");
    EXPECT_FALSE(Bool("qvr_none"));
    EXPECT_EQ(g_lines, std::vector<std::wstring>{L"vq Fun:Lua_UnCompress7z ,LoadResource failed!\r\n"});
}

TEST_F(Paths, CreateFailureCallbackDecides) {
    // app.exe of the destination is held like a running program: it can be
    // renamed but not written. The callback answers as the install script
    // does: 0 after moving it away, 2 when that failed.
    ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\app.exe", "running"));
    // Read and delete sharing allow a rename but no writing, so extracting app.exe over it fails.
    HANDLE running = ::CreateFileW((dir_ + L"\\app.exe").c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    Run("qvr_calls = {}\n"
        "qvr_ok = Lua_UnCompress7z('LOCKED.7Z', " + Lit(dir_) + ", false, nil, function(path, code)\n"
        "  qvr_calls[#qvr_calls + 1] = path .. '=' .. tostring(code)\n"
        "  return os.rename(path, path .. '.old') and 0 or 2\n"
        "end)\n"
        "qvr_list = table.concat(qvr_calls, '|')");
    EXPECT_TRUE(Bool("qvr_ok"));
    // The callback is called once, only for app.exe, with the path and code 32. Returning 0 after
    // the rename lets the extraction write the file anew.
    EXPECT_EQ(Text("qvr_list"), dir_ + L"\\app.exe=32");
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\app.exe.old"), "running");
    // The new app.exe holds the archive's 30000 bytes.
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\app.exe").size(), 30000u);
    ::CloseHandle(running);

    // Held without any sharing: the move fails, the callback answers 2.
    running = ::CreateFileW((dir_ + L"\\app.exe").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(running, INVALID_HANDLE_VALUE);
    Run("qvr_calls = {}\n"
        "qvr_ok = Lua_UnCompress7z('LOCKED2.7Z', " + Lit(dir_) + ", false, nil, function(path, code)\n"
        "  qvr_calls[#qvr_calls + 1] = code\n"
        "  return os.rename(path, path .. '.old2') and 0 or 2\n"
        "end)\n"
        "qvr_list = table.concat(qvr_calls, '|')");
    EXPECT_FALSE(Bool("qvr_ok"));
    EXPECT_EQ(Text("qvr_list"), L"32");
    ::CloseHandle(running);
}

// Without the script's own callback, a file of the destination that a running
// program holds open (renaming allowed) is moved aside in its folder, deleted
// at the next restart, and written anew; the run then needs a restart.
TEST_F(Paths, HeldOpenFileIsMovedAsideWithoutACallback) {
    // The restart flag persists for the whole process, so it is cleared before the run and again
    // at the end.
    qvrrun::ResetRestartNeeded();
    ASSERT_TRUE(testutil::WriteFileBytes(dir_ + L"\\app.exe", "running"));
    nq::unique_hfile running(::CreateFileW((dir_ + L"\\app.exe").c_str(), GENERIC_READ,
                                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(running);
    Run("qvr_ok = Lua_UnCompress7z(" + Lit(ArchivePath()) + ", " + Lit(dir_) + ", true)");
    EXPECT_TRUE(Bool("qvr_ok"));
    // This closes the handle so the old file can be read and later removed by TearDown.
    running.reset();
    EXPECT_TRUE(qvrrun::RestartNeeded());
    std::vector<std::wstring> tree = testutil::ListTree(dir_);
    ASSERT_EQ(tree.size(), kPayloadTree.size() + 1) << "the payload and the old file beside it";
    const auto aside = std::find_if(tree.begin(), tree.end(), [](const std::wstring& n) {
        // The old file keeps the "app.exe.~" prefix and ends in ".old". The size check comes
        // before the compare, so compare never runs on a shorter name.
        return n.rfind(L"app.exe.~", 0) == 0 && n.size() > 4 && n.compare(n.size() - 4, 4, L".old") == 0;
    });
    ASSERT_NE(aside, tree.end());
    // The moved file keeps its old content, and the new app.exe holds the archive's 30000 bytes.
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\" + *aside), "running");
    EXPECT_EQ(testutil::ReadFileOr(dir_ + L"\\app.exe").size(), 30000u);
    tree.erase(aside);
    EXPECT_EQ(tree, kPayloadTree);
    qvrrun::ResetRestartNeeded();
}

TEST_F(Paths, LogoutWritesTheDebugLine) {
    // Each call logs one line, prefixed "vq " and without an added line end. select('#') counts
    // the call's return values, and there are none.
    Run("Lua_Logout('安装进度 50%') qvr_n = select('#', Lua_Logout('x'))");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], L"vq 安装进度 50%");
    EXPECT_EQ(scriptglobals::GetInt(L, "qvr_n"), 0);
}

}  // namespace
