// The installer of the sample product and its uninstaller, run as a user's
// program or another program would run them, under Wine. What each run left on
// the machine is read back: files and their times, registry values in the
// right hive and view, shortcuts, the service, the shell extension's keys,
// the statistics journal, the reports the test server received, the log.
#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/linkutil.h"
#include "tests/common/procutil.h"
#include "tests/common/testutil.h"
#include "tests/common/treeutil.h"
#include "tests/sample_e2e/contoso_testutil.h"

using namespace contoso_test;

// Names and sizes of every file below a folder (defined with the security tests).
std::map<std::wstring, uint64_t> TreeOf(const std::wstring& dir);

namespace {

const wchar_t kSetup[] = L"ContosoTranslatorSetup.exe";
const wchar_t kSetupNoSS[] = L"ContosoTranslatorSetupNoSS.exe";
const wchar_t kSetupCover[] = L"ContosoTranslatorSetupCover.exe";
const wchar_t kSetupCorrupt[] = L"ContosoTranslatorSetupCorrupt.exe";
const wchar_t kOtherDrive[] = L"D:\\Tools\\App";
// A folder with spaces and Chinese characters, given quoted on the command line.
const wchar_t kQuotedDir[] = L"D:\\Program Files (x86)\\Contoso 翻译 A B";

using testutil::Quote;
std::string U8(const std::wstring& s) { return testutil::WideToUtf8(s); }
// Log lines are written in the ANSI code page.
std::string Ansi(const std::wstring& s) { return testutil::WideToAnsi(s); }

std::wstring ManifestFile() {
    std::wstring f = testutil::Utf8ToWide(CONTOSO_MANIFEST_FILE);
    std::replace(f.begin(), f.end(), L'/', L'\\');
    return L"Z:" + f;
}

const ManifestEntry* Find(const std::vector<ManifestEntry>& m, const wchar_t* path) {
    for (const auto& e : m)
        if (_wcsicmp(e.path.c_str(), path) == 0) return &e;
    return nullptr;
}

// The publisher certificate the installer imports (SHA-1 of data/ContosoRoot.cer).
CRYPT_HASH_BLOB CertificateHash() {
    static BYTE sha1[20] = {0xD1, 0x64, 0xD0, 0x7E, 0xF9, 0x1C, 0x44, 0x8F, 0xDC, 0xD7,
                            0x48, 0x57, 0xA5, 0x88, 0xFA, 0x3D, 0x2F, 0xE2, 0xEC, 0xDF};
    return CRYPT_HASH_BLOB{sizeof sha1, sha1};
}

// Finds (and with `remove`, deletes) the certificate in the machine's Trusted Publishers.
bool PublisherCertificate(bool remove) {
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE,
                                       L"TrustedPublisher");
    if (!store) return false;
    CRYPT_HASH_BLOB hash = CertificateHash();
    PCCERT_CONTEXT cert = ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &hash, nullptr);
    const bool found = cert != nullptr;
    if (cert && remove)
        ::CertDeleteCertificateFromStore(cert);  // frees the context
    else if (cert)
        ::CertFreeCertificateContext(cert);
    ::CertCloseStore(store, 0);
    return found;
}

bool ResourceEqualsFile(const std::wstring& exe, const wchar_t* name, const std::wstring& file) {
    HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module) return false;
    bool same = false;
    if (HRSRC res = ::FindResourceW(module, name, L"LUA")) {
        const DWORD size = ::SizeofResource(module, res);
        const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, res)));
        same = bytes && size > 0 && testutil::ReadFileOr(file, "-") == std::string(bytes, size);
    }
    ::FreeLibrary(module);
    return same;
}

// The files the run's change journal kept aside beside `installDir` (in
// "~<folder name>.rollback.<n>" next to it).
std::vector<std::wstring> KeptFiles(const std::wstring& installDir) {
    const size_t slash = installDir.find_last_of(L'\\');
    const std::wstring parent = installDir.substr(0, slash);
    std::vector<std::wstring> out;
    for (const auto& folder : FilesMatching(parent + L"\\~" + installDir.substr(slash + 1) + L".rollback.*"))
        for (const auto& f : FilesMatching(folder + L"\\k*")) out.push_back(f);
    return out;
}

class ContosoInstall : public testing::Test {
protected:
    void SetUp() override {
        tmp_ = testutil::MakeTempDir(L"contoso");
        ASSERT_FALSE(tmp_.empty());
        Reset();
        seen_ = Requests().size();
    }
    void TearDown() override {
        for (HMODULE m : locked_) ::FreeLibrary(m);
        Reset();
        testutil::RemoveTree(tmp_);
    }
    void Reset() { ResetProduct({DefaultInstallDir(), L"D:\\Tools", kQuotedDir}); }

    std::map<std::wstring, std::wstring> RunEnv() const { return {{L"TMP", tmp_}, {L"TEMP", tmp_}}; }
    std::wstring Installer(const wchar_t* name) const { return testutil::ExeDir() + L"\\" + name; }
    // A copy of an installer under another file name (for file-name markers).
    std::wstring InstallerNamed(const wchar_t* from, const std::wstring& name) const {
        const std::wstring to = tmp_ + L"\\" + name;
        return CopyTo(Installer(from), to) ? to : L"";
    }
    DWORD RunInstaller(const std::wstring& exe, const std::wstring& args, DWORD timeoutMs = 300000) {
        ::DeleteFileW(LogPath().c_str());
        testutil::Child child;
        if (!child.Start(Quote(exe) + (args.empty() ? L"" : L" " + args), RunEnv())) return ~0u;
        lastInstaller_ = child.Pid();
        if (!child.Wait(timeoutMs)) {
            child.Kill();
            return ~0u;
        }
        return child.ExitCode();
    }
    // After the last installer's end: the shell processes it asked to start a
    // program (Lua_ExplorerExec: explorer.exe starts the program and ends)
    // have ended too, so that a program the installer had started runs by now.
    bool ShellStartsEnded(DWORD timeoutMs = 60000) {
        return testutil::WaitUntil([&] { return testutil::ChildProcesses(lastInstaller_, L"explorer.exe").empty(); },
                                   timeoutMs);
    }
    std::wstring LogPath() const { return tmp_ + L"\\" + Today(L"Install_%d-%02d-%02d.log"); }
    std::vector<std::string> Log() const { return ReadLines(LogPath()); }
    std::vector<Request> NewRequests(const std::string& path) const {
        std::vector<Request> out;
        const auto all = Requests();
        for (size_t i = seen_; i < all.size(); ++i)
            if (all[i].path == path) out.push_back(all[i]);
        return out;
    }
    void MarkRequestsSeen() { seen_ = Requests().size(); }
    // Keeps a payload DLL mapped in this process, as a running program would:
    // it can be renamed but neither replaced nor deleted.
    void Lock(const std::wstring& dll) {
        HMODULE m = ::LoadLibraryW(dll.c_str());
        ASSERT_TRUE(m) << U8(dll);
        locked_.push_back(m);
    }
    void UnlockAll() {
        for (HMODULE m : locked_) ::FreeLibrary(m);
        locked_.clear();
    }
    // The files of the payload are in `dir` with their sizes, contents and times.
    void ExpectPayloadIn(const std::wstring& dir) {
        const auto manifest = ReadManifest(ManifestFile());
        ASSERT_GE(manifest.size(), 10u);
        for (const auto& e : manifest) {
            const std::wstring path = dir + L"\\" + e.path;
            if (e.path == L"ContosoRoot.cer") {
                EXPECT_FALSE(testutil::FileExists(path)) << "the certificate is deleted after its import";
                continue;
            }
            uint32_t crc = 0;
            uint64_t size = 0;
            ASSERT_TRUE(FileCrc32(path, crc, size)) << U8(path);
            EXPECT_EQ(size, e.size) << U8(path);
            EXPECT_EQ(crc, e.crc) << U8(path);
            EXPECT_EQ(LastWriteTime(path), e.filetime) << U8(path);
        }
    }
    bool WaitForLaunch(const std::string& program, size_t count, DWORD timeoutMs = 30000) {
        return testutil::WaitUntil([&] { return LaunchRecords(program).size() >= count; }, timeoutMs);
    }

    std::wstring tmp_;
    DWORD lastInstaller_ = 0;
    size_t seen_ = 0;
    std::vector<HMODULE> locked_;
};

// ------------------------------------------------------------------------
TEST_F(ContosoInstall, SilentInstallBySwitchPlacesEverything) {
    PublisherCertificate(true);
    testutil::RecordingWindow listener;
    ASSERT_TRUE(listener.hwnd());
    const std::wstring setup = Installer(kSetup);
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true /InstallListenWnd " +
                                      std::to_wstring(reinterpret_cast<ULONG_PTR>(listener.hwnd()))),
              0u);
    const std::wstring dir = DefaultInstallDir();
    const std::wstring exe = dir + L"\\ContosoTranslator.exe";

    // The listener learns that the installation is complete.
    EXPECT_EQ(listener.Count(3014), 1);

    // Files, with the times they have in the payload; the uninstaller's chunks
    // are the installer's own resources, byte for byte.
    ExpectPayloadIn(dir);
    EXPECT_TRUE(ResourceEqualsFile(setup, L"GLOBAL_VAR.LUAC", dir + L"\\Uninst.dar0"));
    EXPECT_TRUE(ResourceEqualsFile(setup, L"UNINSTSCRIPT.LUAC", dir + L"\\Uninst.dar1"));
    EXPECT_FALSE(testutil::FileExists(dir + L"\\log")) << "no log folder with the shipped settings";

    // Registry: HKLM in the 32-bit view (the installer is a 32-bit program).
    struct Row {
        HKEY root;
        const wchar_t* key;
        const wchar_t* name;
        DWORD type;
        std::wstring text;
        DWORD number;
    };
    const std::wstring today = Today(L"%d%02d%02d");
    const Row rows[] = {
        {HKEY_LOCAL_MACHINE, kProductKey, L"AppPath", REG_SZ, dir, 0},
        {HKEY_LOCAL_MACHINE, kProductKey, L"UnionId", REG_DWORD, L"", 31007},
        {HKEY_LOCAL_MACHINE, kProductKey, L"OEMUnionId", REG_DWORD, L"", 13000},
        {HKEY_LOCAL_MACHINE, kProductKey, L"OemID", REG_DWORD, L"", 1},
        {HKEY_LOCAL_MACHINE, kProductKey, L"UserID", REG_BINARY, L"", 0},
        {HKEY_CURRENT_USER, kProductKey, L"AppPath", REG_SZ, dir, 0},
        {HKEY_CURRENT_USER, kProductKey, L"UnionId", REG_DWORD, L"", 31007},
        {HKEY_CURRENT_USER, kProductKey, L"OEMUnionId", REG_DWORD, L"", 13000},
        {HKEY_CURRENT_USER, kProductKey, L"OemID", REG_DWORD, L"", 1},
        {HKEY_CURRENT_USER, kProductKey, L"UserID", REG_BINARY, L"", 0},
        {HKEY_CURRENT_USER, kProductKey, L"DisplayVersion", REG_SZ, L"1.0.3.0", 0},
        {HKEY_CURRENT_USER, kProductKey, L"Version", REG_DWORD, L"", 100030000},
        {HKEY_CURRENT_USER, kProductKey, L"MerchantID", REG_SZ, L"20240317", 0},
        {HKEY_CURRENT_USER, kProductKey, L"StartMenuShortcutChk", REG_DWORD, L"", 1},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayIcon", REG_SZ, exe, 0},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayName", REG_SZ, kProductName, 0},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"DisplayVersion", REG_SZ, L"1.0.3.0", 0},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"EstimatedSize", REG_DWORD, L"", 246528511 / 1024},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"NoModify", REG_DWORD, L"", 1},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"NoRepair", REG_DWORD, L"", 1},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"Publisher", REG_SZ, L"Contoso Ltd", 0},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"UninstallString", REG_SZ, Quote(dir + L"\\ContosoUninst.exe"), 0},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallLocation", REG_SZ, dir, 0},
        {HKEY_LOCAL_MACHINE, kUninstallKey, L"InstallDate", REG_SZ, today, 0},
        {HKEY_CURRENT_USER, kRunKey, L"ContosoTranslator", REG_SZ, Quote(exe) + L" /auto", 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(U8(std::wstring(r.root == HKEY_LOCAL_MACHINE ? L"HKLM\\" : L"HKCU\\") + r.key + L" " + r.name));
        const RegValue v = ReadValue(r.root, r.root == HKEY_LOCAL_MACHINE ? KEY_WOW64_32KEY : 0, r.key, r.name);
        ASSERT_TRUE(v.found);
        EXPECT_EQ(v.type, r.type);
        if (r.type == REG_SZ) { EXPECT_EQ(v.Text(), r.text); }
        if (r.type == REG_DWORD) { EXPECT_EQ(v.Dword(), r.number); }
        if (r.type == REG_BINARY) { EXPECT_EQ(v.data, std::vector<BYTE>{0}); }
    }
    EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, kProductKey)) << "not in the 64-bit view";
    EXPECT_FALSE(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"RunToTray").found);

    // Shortcuts: the start-menu folder (main program with /menu, uninstaller)
    // and the desktop shortcut made by the support DLL.
    const std::wstring menu = SpecialFolder(CSIDL_COMMON_PROGRAMS) + L"\\" + kProductName + L"\\";
    Shortcut s = ReadShortcut(menu + kProductName + L".lnk");
    ASSERT_TRUE(s.loaded);
    EXPECT_EQ(s.target, exe);
    EXPECT_EQ(s.arguments, L"/menu");
    EXPECT_EQ(s.workingDir, dir);
    s = ReadShortcut(menu + L"卸载" + kProductName + L".lnk");
    ASSERT_TRUE(s.loaded);
    EXPECT_EQ(s.target, dir + L"\\ContosoUninst.exe");
    EXPECT_EQ(s.arguments, L"");
    s = ReadShortcut(SpecialFolder(CSIDL_DESKTOPDIRECTORY) + L"\\" + kProductName + L".lnk");
    ASSERT_TRUE(s.loaded);
    EXPECT_EQ(s.target, exe);

    // The search service runs from the install folder.
    const ServiceInfo svc = QueryService(kServiceName);
    ASSERT_TRUE(svc.exists);
    EXPECT_EQ(svc.binaryPath, Quote(dir + L"\\ContosoSearchSvc.exe"));
    EXPECT_EQ(svc.state, static_cast<DWORD>(SERVICE_RUNNING));

    // The shell extensions registered themselves (regsvr32 runs on its own).
    const std::wstring server = std::wstring(L"Software\\Classes\\CLSID\\") + kShellClsid + L"\\InprocServer32";
    EXPECT_TRUE(testutil::WaitUntil(
        [&] {
            return ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, server, L"").Text() ==
                       dir + L"\\ContosoShellExt64.dll" &&
                   ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, server, L"").Text() == dir + L"\\shell\\ContosoShell.dll";
        },
        60000));

    // The support DLL imported the publisher certificate.
    EXPECT_TRUE(PublisherCertificate(false));

    // The statistics DLL of the install folder was called in this order ...
    const std::vector<std::string> journal = {
        "stat_unionid(31007)",
        "stat_appid(123)",
        "stat_level(2)",
        "stat_version_ex(1, 0, 3, 0)",
        "stat_install_addr(\"127.0.0.1\", 8100)",
        "stat_init() = 1",
        "stat_install(1) = 1",
        "stat_http_post(\"http://127.0.0.1:8100/stat/install\", null, 0, 1) = 1",
        "stat_close(50)",
    };
    EXPECT_EQ(ReadLines(dir + L"\\qmstat_journal.log"), journal);
    // ... and its report reached the statistics gateway.
    const auto reports = NewRequests("/stat/install");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].validJson) << reports[0].body;
    for (const char* field : {"\"event\":\"install\"", "\"install_type\":1", "\"appid\":123", "\"unionid\":31007",
                              "\"version\":\"1.0.3.0\"", "\"server\":\"127.0.0.1:8100\""})
        EXPECT_NE(reports[0].body.find(field), std::string::npos) << field;

    // Not started: InstallSlience alone does not ask for it (and whatever the
    // installer started has started by now).
    ASSERT_TRUE(ShellStartsEnded()) << "the shell's start of a program did not end";
    EXPECT_TRUE(ProcessesNamed(L"ContosoTranslator.exe").empty()) << "the product was started";
    EXPECT_TRUE(LaunchRecords("ContosoTranslator.exe").empty()) << "the product was started";

    // The log: the script's steps and the firewall commands.
    const auto log = Log();
    const std::string program = Ansi(exe);
    for (const std::string& line :
         {std::string("log:script_version:1.0.11.18"), std::string("log:InstallPath:") + Ansi(dir),
          std::string("log:ImportCert OK"), std::string("log:QVRSE_OnInstall_8"), std::string("log:add_firewall_rule"),
          std::string("log:netsh advfirewall firewall delete rule name=\"ContosoTranslator\""),
          "log:netsh advfirewall firewall add rule name=\"ContosoTranslator\" dir=in program=\"" + program +
              "\" action=allow",
          "log:netsh advfirewall firewall add rule name=\"ContosoTranslator\" dir=out program=\"" + program +
              "\" action=allow",
          std::string("log:add_firewall_rule end"), std::string("log:start install report info"),
          std::string("log:http://127.0.0.1:8100/stat/install")})
        EXPECT_TRUE(Contains(log, line)) << line;
    EXPECT_FALSE(Contains(log, Ansi(L"创建文件出错"))) << "nothing stood in the way of the payload";
    EXPECT_FALSE(Contains(log, "cover install!!!"));
}

// ------------------------------------------------------------------------
TEST_F(ContosoInstall, SwitchesAndFileNameMarkers) {
    enum class Start { No, Plain, Tray };
    struct Case {
        const char* what;
        const wchar_t* installer;
        const wchar_t* runAs;  // file name of the copy that runs, or null
        const wchar_t* args;
        bool installs;
        const wchar_t* dir;  // null: the default folder
        Start start;
        DWORD unionId;
        bool desktop, startMenu;
    };
    const Case cases[] = {
        {"/s", kSetup, nullptr, L"/s", true, nullptr, Start::Plain, 31007, true, true},
        {"@stt", kSetup, L"ContosoTranslatorSetup@stt.exe", L"", true, nullptr, Start::No, 31007, true, true},
        {"/sUpdate", kSetup, nullptr, L"/sUpdate", true, nullptr, Start::Tray, 31007, true, true},
        {"/ForceUpdate", kSetup, nullptr, L"/InstallSlience true /ForceUpdate", true, nullptr, Start::Plain, 31007,
         true, true},
        // The installer's own switches run to the next '/': -uid= goes first.
        {"-uid=", kSetup, nullptr, L"-uid=31055 /InstallSlience true", true, nullptr, Start::No, 31055, true, true},
        {"/path:", kSetup, nullptr, L"/InstallSlience true /path:D:\\Tools\\App", true, kOtherDrive, Start::No, 31007,
         true, true},
        // Launchers quote a value with spaces around the value or around the
        // whole argument: the same silent install into the same folder.
        {"/path:\"...\"", kSetup, nullptr,
         L"/InstallSlience true /path:\"D:\\Program Files (x86)\\Contoso 翻译 A B\"", true, kQuotedDir, Start::No,
         31007, true, true},
        {"\"/path:...\"", kSetup, nullptr,
         L"/InstallSlience true \"/path:D:\\Program Files (x86)\\Contoso 翻译 A B\"", true, kQuotedDir, Start::No,
         31007, true, true},
        {"@dto@smc", kSetup, L"ContosoTranslatorSetup@stt@dto@smc.exe", L"", true, nullptr, Start::No, 31007, true,
         false},
        {"@dtc@smo", kSetup, L"ContosoTranslatorSetup@stt@dtc@smo.exe", L"", true, nullptr, Start::No, 31007, false,
         true},
        {"/s, silence disabled", kSetupNoSS, nullptr, L"/s", false, nullptr, Start::No, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Reset();
        MarkRequestsSeen();
        const std::wstring dir = c.dir ? c.dir : DefaultInstallDir();
        const std::wstring exe = c.runAs ? InstallerNamed(c.installer, c.runAs) : Installer(c.installer);
        ASSERT_FALSE(exe.empty());

        if (!c.installs) {
            // Not silent: the installer goes its interactive way and shows its
            // window, which is closed before anything is installed: the run
            // ends with exit code 0.
            testutil::Child child;
            ASSERT_TRUE(child.Start(Quote(exe) + L" " + c.args, RunEnv()));
            HWND window = nullptr;
            testutil::WaitUntil(
                [&] { return WaitForTopWindowOfClass(L"CDlgInstall", child.Pid(), 0, &window) || !child.Running(); },
                120000);
            if (!window) {
                const bool running = child.Running();
                if (running) child.Kill();
                FAIL() << "no installer window (the installer "
                       << (running ? "runs without one)" : "ended with exit code " + std::to_string(child.ExitCode()) + ")");
            }
            EXPECT_TRUE(testutil::WaitUntil([&] { return ::IsWindowVisible(window) != FALSE; }, 30000))
                << "the window is shown";
            ::PostMessageW(window, WM_CLOSE, 0, 0);
            ASSERT_TRUE(child.Wait(60000)) << "the window closes";
            EXPECT_EQ(child.ExitCode(), 0u) << "closed on its first page";
            EXPECT_FALSE(testutil::FileExists(dir + L"\\ContosoTranslator.exe"));
            EXPECT_FALSE(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"AppPath").found);
            EXPECT_TRUE(NewRequests("/stat/install").empty());
            continue;
        }

        ASSERT_EQ(RunInstaller(exe, c.args), 0u);
        EXPECT_TRUE(testutil::FileExists(dir + L"\\ContosoTranslator.exe"));
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"AppPath").Text(), dir);
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kUninstallKey, L"InstallLocation").Text(), dir);
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"UnionId").Dword(), c.unionId);
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"UnionId").Dword(), c.unionId);
        if (!c.dir) { EXPECT_FALSE(testutil::FileExists(kOtherDrive)); }
        if (c.dir) {
            EXPECT_FALSE(testutil::FileExists(DefaultInstallDir())) << "the given folder is used as it is";
        }

        const auto reports = NewRequests("/stat/install");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_NE(reports[0].body.find("\"unionid\":" + std::to_string(c.unionId)), std::string::npos)
            << reports[0].body;

        EXPECT_EQ(testutil::FileExists(SpecialFolder(CSIDL_DESKTOPDIRECTORY) + L"\\" + kProductName + L".lnk"),
                  c.desktop);
        EXPECT_EQ(testutil::FileExists(SpecialFolder(CSIDL_COMMON_PROGRAMS) + L"\\" + kProductName), c.startMenu);
        EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"StartMenuShortcutChk").Dword(), c.startMenu ? 1u : 0u);

        const bool tray = ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"RunToTray").found;
        EXPECT_EQ(tray, c.start == Start::Tray);
        if (c.start == Start::No) {
            // Whatever the installer started has started by now: no product.
            ASSERT_TRUE(ShellStartsEnded()) << "the shell's start of a program did not end";
            EXPECT_TRUE(ProcessesNamed(L"ContosoTranslator.exe").empty()) << "the product was started";
            EXPECT_TRUE(LaunchRecords("ContosoTranslator.exe").empty()) << "the product was started";
        } else {
            ASSERT_TRUE(WaitForLaunch("ContosoTranslator.exe", 1));
            const auto launches = LaunchRecords("ContosoTranslator.exe");
            EXPECT_EQ(launches.size(), 1u);
            // Started without arguments, to the tray when RunToTray asks for it.
            EXPECT_NE(launches[0].find(c.start == Start::Tray ? "\ttray=1\t" : "\ttray=0\t"), std::string::npos)
                << launches[0];
            EXPECT_EQ(launches[0].find("/auto"), std::string::npos) << launches[0];
            EXPECT_EQ(launches[0].find("/menu"), std::string::npos) << launches[0];
        }
    }
}

// ------------------------------------------------------------------------
TEST_F(ContosoInstall, OverAnExistingInstallationKeepsItsIdsAndEndsItsPrograms) {
    const std::wstring setup = Installer(kSetup);
    const std::wstring dir = DefaultInstallDir();
    ASSERT_EQ(RunInstaller(setup, L"-uid=31055 /InstallSlience true"), 0u);
    ASSERT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"MerchantID").Text(), L"20240317");
    DeleteValue(HKEY_CURRENT_USER, 0, kProductKey, L"MerchantID");

    // The product runs: the main program, its helpers and its update checker.
    testutil::Child main, helper, helper64, updater;
    ASSERT_TRUE(main.Start(Quote(dir + L"\\ContosoTranslator.exe")));
    ASSERT_TRUE(helper.Start(Quote(dir + L"\\ContosoHelper.exe")));
    ASSERT_TRUE(helper64.Start(Quote(dir + L"\\ContosoHelper64.exe")));
    ASSERT_TRUE(updater.Start(Quote(dir + L"\\Tools\\Updater\\ContosoUpdater.exe")));
    ASSERT_TRUE(WaitForTopWindowOfClass(L"ContosoTranslatorMainWnd", main.Pid(), 30000, nullptr));
    ASSERT_TRUE(WaitForLaunch("ContosoHelper.exe", 1));
    ASSERT_TRUE(WaitForLaunch("ContosoHelper64.exe", 1));
    ASSERT_TRUE(WaitForLaunch("ContosoUpdater.exe", 1));
    // And a file of the payload is held by a running program.
    Lock(dir + L"\\qmnet.dll");
    MarkRequestsSeen();

    // Files left for the next restart: 3010.
    ASSERT_EQ(RunInstaller(setup, L"-uid=31066 /InstallSlience true"), 3010u);

    // The programs were ended before their files were replaced.
    EXPECT_FALSE(main.Running());
    EXPECT_FALSE(helper.Running());
    EXPECT_FALSE(helper64.Running());
    EXPECT_FALSE(updater.Running());
    EXPECT_EQ(updater.ExitCode(), 10000u) << "ended by the install manager's Tools clean-up";
    const auto log = Log();
    for (const wchar_t* name : {L"ContosoTranslator.exe  创建文件出错", L"ContosoHelper.exe  创建文件出错",
                                L"ContosoHelper64.exe  创建文件出错", L"ContosoUpdater.exe  创建文件出错"})
        EXPECT_FALSE(Contains(log, Ansi(name))) << U8(name);

    // An existing installation keeps its channel ids and merchant id.
    EXPECT_FALSE(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"MerchantID").found);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"UnionId").Dword(), 31055u);
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"UnionId").Dword(), 31055u);
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"OEMUnionId").Dword(), 13000u);
    const auto journal = ReadLines(dir + L"\\qmstat_journal.log");
    ASSERT_FALSE(journal.empty());
    EXPECT_TRUE(Contains(journal, "stat_install(3) = 1"));
    EXPECT_EQ(std::count(journal.begin(), journal.end(), "stat_unionid(31055)"), 2);
    EXPECT_TRUE(Contains(log, "log:cover install!!!"));
    const auto reports = NewRequests("/stat/install");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_NE(reports[0].body.find("\"install_type\":3"), std::string::npos) << reports[0].body;

    // The locked file was moved aside (renamed: it is mapped, not open for
    // writing) into the run's journal beside the folder before the new one
    // was written; the run completed, so it is deleted at the next restart,
    // with the journal's folder. The script's own move-aside was not needed.
    EXPECT_FALSE(Contains(log, Ansi(dir + L"\\qmnet.dll  创建文件出错:32")));
    EXPECT_TRUE(FilesMatching(tmp_ + L"\\JsZ*").empty()) << "no leftover placeholder";
    const auto moved = KeptFiles(dir);
    ASSERT_EQ(moved.size(), 1u) << "the locked file, kept aside";
    EXPECT_TRUE(PendingDeleteOf(moved[0])) << U8(moved[0]);
    EXPECT_TRUE(PendingDeleteOf(moved[0].substr(0, moved[0].find_last_of(L'\\'))));
    const auto manifest = ReadManifest(ManifestFile());
    uint32_t crc = 0;
    uint64_t size = 0;
    ASSERT_TRUE(FileCrc32(moved[0], crc, size));
    EXPECT_EQ(crc, Find(manifest, L"qmnet.dll")->crc);
    ExpectPayloadIn(dir);
}

TEST_F(ContosoInstall, CoverUnionIdSettingOverwritesTheIds) {
    ASSERT_EQ(RunInstaller(Installer(kSetup), L"-uid=31055 /InstallSlience true"), 0u);
    MarkRequestsSeen();
    ASSERT_EQ(RunInstaller(Installer(kSetupCover), L"-uid=31066 /InstallSlience true"), 0u);
    EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"UnionId").Dword(), 31066u);
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"UnionId").Dword(), 31066u);
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"OEMUnionId").Dword(), 13000u);
    const auto reports = NewRequests("/stat/install");
    ASSERT_EQ(reports.size(), 1u);
    // The report names the installation that was covered.
    EXPECT_NE(reports[0].body.find("\"install_type\":3"), std::string::npos) << reports[0].body;
    EXPECT_NE(reports[0].body.find("\"unionid\":31055"), std::string::npos) << reports[0].body;
}

TEST_F(ContosoInstall, LockedFileOnAnotherDriveIsKeptAsideOnItsDriveAndDeletedAtRestart) {
    const std::wstring setup = Installer(kSetup);
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true /path:D:\\Tools\\App"), 0u);
    Lock(std::wstring(kOtherDrive) + L"\\qmnet.dll");
    MarkRequestsSeen();
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true /path:D:\\Tools\\App"), 3010u);

    // Kept aside on the install folder's own drive, in the run's journal
    // beside the folder, and deleted with it at the next restart.
    const auto moved = KeptFiles(kOtherDrive);
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(PendingDeleteOf(moved[0])) << U8(moved[0]);
    EXPECT_EQ(moved[0].compare(0, 9, L"D:\\Tools\\"), 0) << U8(moved[0]);
    // The script's own move-aside folder was made and removed at once (it
    // stayed empty).
    EXPECT_FALSE(testutil::FileExists(L"D:\\Tools\\del_reboot"));
    EXPECT_TRUE(FilesMatching(tmp_ + L"\\JsZ*").empty());
    ExpectPayloadIn(kOtherDrive);
    EXPECT_EQ(NewRequests("/stat/install").size(), 1u);
}

// A reinstall over a running product whose files are all held open, the
// uninstall chunks included: every file is replaced (the old one moved aside
// and deleted at the next restart), the run completes with 3010, or with 0
// when the caller opts out.
TEST_F(ContosoInstall, LockedFilesEverywhereAreReplacedAndTheRunEndsWith3010) {
    const std::wstring setup = Installer(kSetup);
    const std::wstring dir = DefaultInstallDir();
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true"), 0u);
    const auto manifest = ReadManifest(ManifestFile());
    ASSERT_GE(manifest.size(), 10u);
    std::vector<std::wstring> files = {dir + L"\\Uninst.dar0", dir + L"\\Uninst.dar1"};
    for (const auto& e : manifest)
        if (testutil::FileExists(dir + L"\\" + e.path)) files.push_back(dir + L"\\" + e.path);

    const std::pair<const wchar_t*, DWORD> runs[] = {{L"/InstallSlience true", 3010},
                                                     {L"/InstallSlience true /NoRestartCode", 0}};
    for (const auto& run : runs) {
        SCOPED_TRACE(U8(run.first));
        // An older version of every file, held open by the running product
        // (readers that let the file be renamed, as a loaded program does).
        // The product's own processes are ended first so that the older
        // version can be written; this test holds the files instead.
        StopAndDeleteService(kServiceName);
        for (const auto& e : manifest)
            if (e.path.size() > 4 && _wcsicmp(e.path.c_str() + e.path.size() - 4, L".exe") == 0)
                KillProcessesNamed(e.path.substr(e.path.find_last_of(L'\\') + 1));
        std::vector<nq::unique_hfile> holds;
        for (const std::wstring& f : files) {
            ::SetFileAttributesW(f.c_str(), FILE_ATTRIBUTE_NORMAL);
            std::string bytes;
            ASSERT_TRUE(testutil::ReadFileBytes(f, bytes)) << U8(f);
            ASSERT_TRUE(testutil::WriteFileBytes(f, bytes + "older version")) << U8(f);
            holds.emplace_back(::CreateFileW(f.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                             OPEN_EXISTING, 0, nullptr));
            ASSERT_TRUE(holds.back()) << U8(f);
        }
        EXPECT_EQ(RunInstaller(setup, run.first), run.second);
        holds.clear();

        // The new version everywhere.
        ExpectPayloadIn(dir);
        EXPECT_TRUE(ResourceEqualsFile(setup, L"GLOBAL_VAR.LUAC", dir + L"\\Uninst.dar0"));
        EXPECT_TRUE(ResourceEqualsFile(setup, L"UNINSTSCRIPT.LUAC", dir + L"\\Uninst.dar1"));
        EXPECT_FALSE(Contains(Log(), Ansi(L"写入文件时出现错误"))) << "no stop on the uninstall chunks";
        EXPECT_TRUE(Contains(Log(), "silent run ends with exit code " + std::to_string(run.second)));
        // The old ones were kept aside on the same volume (the run's journal
        // keeps them until the run ends), then deleted: at once when the
        // holder lets a file be deleted while it is open (gone when it closes
        // it), else at the next restart. None is left in the install folder.
        for (const std::wstring& p : PendingDeletes()) {
            std::string old;
            if (!testutil::ReadFileBytes(p, old) || old.find("older version") == std::string::npos) continue;
            EXPECT_EQ(towupper(p[0]), towupper(dir[0])) << "on the install folder's volume: " << U8(p);
            ::SetFileAttributesW(p.c_str(), FILE_ATTRIBUTE_NORMAL);
            ::DeleteFileW(p.c_str());
        }
        for (const auto& [rel, size] : TreeOf(dir)) {
            std::string bytes;
            if (testutil::ReadFileBytes(dir + rel, bytes))
                EXPECT_EQ(bytes.find("older version"), std::string::npos) << "an old file left: " << U8(dir + rel);
        }
    }
}

// What an installation left: every file below the install folder with its
// size and CRC, and every value (name, type; data unless it tells the time of
// the run) of the product's keys.
std::vector<std::string> InstallationSnapshot(const std::wstring& dir) {
    std::vector<std::string> out;
    std::vector<std::wstring> folders = {dir};
    while (!folders.empty()) {
        const std::wstring folder = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW fd;
        nq::unique_hfind find(::FindFirstFileW((folder + L"\\*").c_str(), &fd));
        if (!find) continue;
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring path = folder + L"\\" + name;
            if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                folders.push_back(path);
                out.push_back("dir " + U8(path));
                continue;
            }
            uint32_t crc = 0;
            uint64_t size = 0;
            FileCrc32(path, crc, size);
            // The statistics journal records each run's own moments.
            if (name == L"qmstat_journal.log") size = crc = 0;
            out.push_back("file " + U8(path) + " " + std::to_string(size) + " " + std::to_string(crc));
        } while (::FindNextFileW(find.get(), &fd));
    }
    struct Key {
        HKEY root;
        REGSAM view;
        const wchar_t* key;
    };
    for (const Key& k : {Key{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey}, Key{HKEY_CURRENT_USER, 0, kProductKey},
                         Key{HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kUninstallKey}}) {
        nq::unique_hkey key;
        if (::RegOpenKeyExW(k.root, k.key, 0, KEY_READ | k.view, key.put()) != ERROR_SUCCESS) {
            out.push_back("no key " + U8(k.key));
            continue;
        }
        for (DWORD i = 0;; ++i) {
            wchar_t name[256];
            DWORD nameLength = 256, type = 0, size = 4096;
            BYTE data[4096];
            if (::RegEnumValueW(key.get(), i, name, &nameLength, nullptr, &type, data, &size) != ERROR_SUCCESS) break;
            std::string line = "value " + U8(k.key) + "\\" + U8(name) + " type " + std::to_string(type);
            const std::wstring n = name;
            const bool timed = n.find(L"Time") != std::wstring::npos || n.find(L"Date") != std::wstring::npos;
            if (!timed) line += " data " + std::string(reinterpret_cast<const char*>(data), size);
            out.push_back(line);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Two silent installs started 0.5 s apart (an updater and a deployment
// push): the second waits for the first, both complete, and what they leave
// is what one clean install leaves.
TEST_F(ContosoInstall, ConcurrentSilentInstallsRunOneAfterTheOther) {
    const std::wstring setup = Installer(kSetup);
    const std::wstring dir = DefaultInstallDir();
    const std::wstring tmp2 = tmp_ + L"\\second";
    ASSERT_TRUE(::CreateDirectoryW(tmp2.c_str(), nullptr));
    testutil::Child first, second;
    ASSERT_TRUE(first.Start(Quote(setup) + L" /InstallSlience true", RunEnv()));
    ::Sleep(500);
    ASSERT_TRUE(second.Start(Quote(setup) + L" /InstallSlience true", {{L"TMP", tmp2}, {L"TEMP", tmp2}}));
    ASSERT_TRUE(first.Wait(300000));
    ASSERT_TRUE(second.Wait(300000));
    EXPECT_EQ(first.ExitCode(), 0u);
    EXPECT_EQ(second.ExitCode(), 0u);
    const auto log2 = ReadLines(tmp2 + L"\\" + Today(L"Install_%d-%02d-%02d.log"));
    EXPECT_TRUE(Contains(log2, "run lock: another run of this product is running; waiting for it to end"));
    EXPECT_TRUE(Contains(log2, "run lock: the other run ended; going on after "));
    EXPECT_FALSE(Contains(Log(), "waiting for it to end")) << "the first did not wait";
    ExpectPayloadIn(dir);
    KillProcessesNamed(L"ContosoTranslator.exe");
    const auto both = InstallationSnapshot(dir);

    Reset();
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true"), 0u);
    KillProcessesNamed(L"ContosoTranslator.exe");
    const auto clean = InstallationSnapshot(dir);
    EXPECT_EQ(both, clean);
}

TEST_F(ContosoInstall, CorruptPayloadStopsWithAMessageAndReportsNothing) {
    testutil::Child child;
    ASSERT_TRUE(child.Start(Quote(Installer(kSetupCorrupt)) + L" /InstallSlience true", RunEnv()));
    HWND box = testutil::WaitForTopWindow(kInstallerTitle, child.Pid(), 180000);
    ASSERT_TRUE(box) << "the installer's message box";
    EXPECT_NE(testutil::DialogText(box).find(L"释放文件时出现错误，安装程序将终止！"), std::wstring::npos)
        << U8(testutil::DialogText(box));
    ASSERT_TRUE(testutil::PressDialogButton(box, IDOK));
    ASSERT_TRUE(child.Wait(60000));
    EXPECT_EQ(child.ExitCode(), 4u) << "the payload failed";
    EXPECT_TRUE(NewRequests("/stat/install").empty());
    EXPECT_FALSE(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"AppPath").found);
    EXPECT_FALSE(testutil::FileExists(DefaultInstallDir() + L"\\Uninst.dar1"));
}

TEST_F(ContosoInstall, CorruptPayloadUnattendedEndsByItselfWithItsExitCode) {
    testutil::Child child;
    ASSERT_TRUE(child.Start(Quote(Installer(kSetupCorrupt)) + L" /InstallSlience true /SuppressMsgBoxes", RunEnv()));
    ASSERT_TRUE(child.Wait(180000)) << "the run waits for somebody";
    EXPECT_EQ(child.ExitCode(), 4u);
    const auto log = Log();
    EXPECT_TRUE(Contains(log, Ansi(std::wstring(L"msgbox suppressed, answered 1: [") + kInstallerTitle +
                                   L"] 释放文件时出现错误，安装程序将终止！")));
    EXPECT_TRUE(Contains(log, "extraction to " + Ansi(DefaultInstallDir()) + " failed with code "));
    EXPECT_TRUE(Contains(log, "run failure recorded: payload failed (exit code 4)"));
    EXPECT_TRUE(NewRequests("/stat/install").empty());
    EXPECT_FALSE(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"AppPath").found);
}

// A drive too small for the payload (3 MB, mapped for this test): the run
// ends by itself with the write-failure code and is rolled back: nothing of
// it is left on the drive, neither whole files nor one cut short, nor its
// journal.
TEST_F(ContosoInstall, FullDriveLeavesNoTruncatedFileAndEndsWithItsExitCode) {
    const std::wstring drive = contoso_test::Env(L"QVR_SMALL_DRIVE");
    if (drive.empty()) GTEST_SKIP() << "no small drive could be mounted on this machine";
    const std::wstring dir = drive + L"\\Contoso 翻译";
    testutil::Child child;
    ASSERT_TRUE(child.Start(Quote(Installer(kSetup)) + L" /InstallSlience true /SuppressMsgBoxes \"/path:" + dir + L"\"",
                            RunEnv()));
    ASSERT_TRUE(child.Wait(180000)) << "the run waits for somebody";
    EXPECT_EQ(child.ExitCode(), 6u) << "a file could not be written whole";

    std::vector<std::wstring> left;
    std::function<void(const std::wstring&)> walk = [&](const std::wstring& folder) {
        for (const auto& f : FilesMatching(folder + L"\\*")) {
            left.push_back(f);
            if (::GetFileAttributesW(f.c_str()) & FILE_ATTRIBUTE_DIRECTORY) walk(f);
        }
    };
    walk(drive);
    EXPECT_TRUE(left.empty()) << "left on the drive: " << U8(left.empty() ? L"" : left[0]);

    const auto log = Log();
    EXPECT_TRUE(Contains(log, "failed with code 11"));
    EXPECT_TRUE(Contains(log, "run failure recorded: write failed (exit code 6)"));
    EXPECT_TRUE(Contains(log, Ansi(L"释放文件时出现错误，安装程序将终止！")));
    std::string journalLines;
    for (const std::string& line : log)
        if (line.find("journal") != std::string::npos || line.find("rollback") != std::string::npos) journalLines += line + "\n";
    EXPECT_TRUE(Contains(log, "rolling back the installation")) << journalLines;
    EXPECT_FALSE(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kProductKey, L"AppPath").found);
    EXPECT_TRUE(NewRequests("/stat/install").empty());
    testutil::RemoveTree(dir);
}

// ------------------------------------------------------------------------
class ContosoUninstall : public ContosoInstall {
protected:
    // Runs the uninstaller of `dir` and waits for its copy in %TEMP% to finish.
    DWORD RunUninstaller(const std::wstring& dir, const std::wstring& args) {
        const DWORD code = testutil::Run(Quote(dir + L"\\ContosoUninst.exe") + L" " + args, RunEnv(), 60000);
        EXPECT_TRUE(WaitNoProcess(L"ContosoUninst.exe", 180000));
        return code;
    }
    std::vector<std::string> UninstallLog() const {
        return ReadLines(tmp_ + L"\\" + Today(L"Uninstall_%d-%02d-%02d.log"));
    }
};

TEST_F(ContosoUninstall, RemovesEverythingReportsAndSendsTheFeedback) {
    const std::wstring dir = DefaultInstallDir();
    ASSERT_EQ(RunInstaller(Installer(kSetup), L"/s"), 0u);
    ASSERT_TRUE(WaitForLaunch("ContosoTranslator.exe", 1)) << "the product runs";
    const std::wstring server = std::wstring(L"Software\\Classes\\CLSID\\") + kShellClsid;
    ASSERT_TRUE(testutil::WaitUntil([&] { return KeyExists(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY, server); }, 60000));
    ASSERT_TRUE(QueryService(kServiceName).exists);
    // A DLL of the install folder is held by a running program.
    Lock(dir + L"\\ContosoSupport.dll");
    MarkRequestsSeen();

    ASSERT_EQ(RunUninstaller(dir, L"/s /reason:2,5 \"/contact:im 12345/r/n\" \"/suggest:请 加上 \\\"离线\\\" 词典\\ 谢谢\""),
              0u);

    // Programs, service, files, keys and shortcuts are gone.
    EXPECT_TRUE(ProcessesNamed(L"ContosoTranslator.exe").empty());
    EXPECT_TRUE(testutil::WaitUntil([] { return !QueryService(kServiceName).exists; }, 30000));
    EXPECT_FALSE(testutil::FileExists(dir));
    for (REGSAM view : {KEY_WOW64_32KEY, KEY_WOW64_64KEY}) {
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, view, kProductKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, view, kUninstallKey));
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, view, server)) << "shell extension unregistered";
    }
    EXPECT_FALSE(KeyExists(HKEY_CURRENT_USER, 0, kProductKey));
    EXPECT_FALSE(ReadValue(HKEY_CURRENT_USER, 0, kRunKey, L"ContosoTranslator").found);
    EXPECT_FALSE(testutil::FileExists(SpecialFolder(CSIDL_COMMON_PROGRAMS) + L"\\" + kProductName));
    EXPECT_FALSE(testutil::FileExists(SpecialFolder(CSIDL_DESKTOPDIRECTORY) + L"\\" + kProductName + L".lnk"));
    EXPECT_TRUE(testutil::FileExists(LaunchLogPath())) << "the user's data stays without /clear";

    // The locked DLL was moved to the temporary folder and is deleted at the next restart.
    const auto moved = FilesMatching(tmp_ + L"\\JsZ*");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(PendingDeleteOf(moved[0])) << U8(moved[0]);

    // The uninstall report and the feedback, its texts squeezed and escaped.
    const auto reports = NewRequests("/stat/uninstall");
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_TRUE(reports[0].validJson) << reports[0].body;
    for (const char* field : {"\"event\":\"uninstall\"", "\"install_type\":2", "\"unionid\":31007", "\"appid\":123"})
        EXPECT_NE(reports[0].body.find(field), std::string::npos) << field << " in " << reports[0].body;
    const auto feedback = NewRequests("/stat/uninstall_reason");
    ASSERT_EQ(feedback.size(), 1u);
    EXPECT_TRUE(feedback[0].validJson) << feedback[0].body;
    EXPECT_EQ(feedback[0].body,
              u8"{\"come_from\":32772, \"content_ids\":\"2,5\", \"uninstsuggest\":\"请加上\\\"离线\\\"词典\\\\谢谢\","
              u8"\"contact\":\"im12345\"}");

    // The uninstaller's copy worked in its own folder under %TEMP%: the
    // statistics journal is there, and the folder goes at the next restart.
    const auto work = FilesMatching(tmp_ + L"\\ContosoUninst_*");
    ASSERT_EQ(work.size(), 1u);
    EXPECT_TRUE(PendingDeleteOf(work[0]));
    const auto journal = ReadLines(work[0] + L"\\qmstat_journal.log");
    const std::string body = feedback[0].body;
    const std::vector<std::string> expected = {
        "stat_init() = 1",
        "stat_level(2)",
        "stat_unionid(31007)",
        "stat_appid(123)",
        "stat_install_addr(\"127.0.0.1\", 8100)",
        "stat_version_ex(1, 0, 3, 0)",
        "stat_install(2) = 1",
        "stat_http_post(\"http://127.0.0.1:8100/stat/uninstall\", null, 0, 1) = 1",
        "stat_install(2) = 1",
    };
    ASSERT_GE(journal.size(), expected.size() + 2);
    EXPECT_EQ(std::vector<std::string>(journal.begin(), journal.begin() + expected.size()), expected);
    EXPECT_EQ(journal[expected.size()].rfind("stat_http_post(\"http://127.0.0.1:8100/stat/uninstall_reason\", ", 0), 0u)
        << journal[expected.size()];
    EXPECT_EQ(journal.back(), "stat_close(50)");

    const auto log = UninstallLog();
    for (const char* line : {"log:script_version:1.0.2.55", "log:global_union_id:31007", "log:-----QVRSE_FeedBack----",
                             "log:report reasonhttp://127.0.0.1:8100/stat/uninstall_reason", "log:-----install----",
                             "delete file failed:5"})
        EXPECT_TRUE(Contains(log, line)) << line;
}

TEST_F(ContosoUninstall, FromAnotherDriveMovesLockedFilesBesideTheFolderAndClearsUserData) {
    ASSERT_EQ(RunInstaller(Installer(kSetup), L"/InstallSlience true /path:D:\\Tools\\App"), 0u);
    Lock(std::wstring(kOtherDrive) + L"\\qmnet.dll");
    MarkRequestsSeen();
    ASSERT_TRUE(testutil::WriteFileBytes(LaunchLogPath(), "user data\r\n"));

    // The caller also names the log it collects, in a folder it made (an
    // elevated run makes none).
    const std::wstring logCopy = tmp_ + L"\\部署 日志\\uninstall run.log";
    ASSERT_TRUE(::CreateDirectoryW((tmp_ + L"\\部署 日志").c_str(), nullptr));
    ASSERT_EQ(RunUninstaller(kOtherDrive, L"/s /clear \"/LOG=" + logCopy + L"\""), 0u);

    EXPECT_FALSE(testutil::FileExists(std::wstring(kOtherDrive) + L"\\ContosoTranslator.exe"));
    // The copy that did the work ended with 3010: the held file goes at the
    // next restart. Its log says so, in the dated file and in the caller's.
    const std::string copy = testutil::ReadFileOr(logCopy, "<none>");
    EXPECT_NE(copy.find("uninstall ends with exit code 3010: a restart completes it"), std::string::npos) << copy;
    EXPECT_TRUE(Contains(UninstallLog(), "uninstall ends with exit code 3010: a restart completes it"));
    const auto moved = FilesMatching(L"D:\\Tools\\del_reboot\\JsZ*");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_TRUE(PendingDeleteOf(moved[0])) << U8(moved[0]);
    EXPECT_TRUE(PendingDeleteOf(L"D:\\Tools\\del_reboot"));
    EXPECT_FALSE(testutil::FileExists(LaunchLogPath())) << "/clear removes the user's data";
    EXPECT_EQ(NewRequests("/stat/uninstall").size(), 1u);
    EXPECT_TRUE(NewRequests("/stat/uninstall_reason").empty()) << "no feedback given";
}

}  // namespace

// ------------------------------------------------------------------------
// What a standard user could do to the installed product, or through links.

// Names and sizes of every file below `dir` (links are not entered).
std::map<std::wstring, uint64_t> TreeOf(const std::wstring& dir) {
    std::map<std::wstring, uint64_t> out;
    std::vector<std::wstring> folders{L""};
    while (!folders.empty()) {
        const std::wstring rel = folders.back();
        folders.pop_back();
        WIN32_FIND_DATAW fd;
        HANDLE find = ::FindFirstFileW((dir + rel + L"\\*").c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE) continue;
        do {
            const std::wstring name = fd.cFileName;
            if (name == L"." || name == L"..") continue;
            if ((fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(fd.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
                folders.push_back(rel + L"\\" + name);
            else
                out[rel + L"\\" + name] = (static_cast<uint64_t>(fd.nFileSizeHigh) << 32) | fd.nFileSizeLow;
        } while (::FindNextFileW(find, &fd));
        ::FindClose(find);
    }
    return out;
}

// The product's service runs as SYSTEM and its shell extension in every
// user's Explorer; later upgrades and uninstalls load its DLLs elevated: no
// folder or file that holds its code may be changed by a standard user. Only
// the data folder the support DLL makes is open to every user.
TEST_F(ContosoInstall, NoStandardUserMayChangeTheProductsCode) {
    ASSERT_EQ(RunInstaller(Installer(kSetup), L"/InstallSlience true"), 0u);
    const std::wstring dir = DefaultInstallDir();
    size_t code = 0;
    EXPECT_EQ(testutil::StandardUserWriteEntry(dir), L"") << "the install folder";
    for (const auto& [rel, size] : TreeOf(dir)) {
        const std::wstring path = dir + rel;
        const std::wstring ext = path.substr(path.size() - std::min<size_t>(4, path.size()));
        if (_wcsicmp(ext.c_str(), L".exe") != 0 && _wcsicmp(ext.c_str(), L".dll") != 0) continue;
        ++code;
        EXPECT_EQ(testutil::StandardUserWriteEntry(path), L"") << U8(path);
        EXPECT_EQ(testutil::StandardUserWriteEntry(path.substr(0, path.rfind(L'\\'))), L"") << U8(path);
    }
    EXPECT_GE(code, 10u) << "the product's programs and libraries were found";
    EXPECT_EQ(testutil::StandardUserWriteEntry(dir + L"\\ContosoSearchSvc.exe"), L"") << "the SYSTEM service";
    // The one folder users may write holds no code.
    const DWORD data = ::GetFileAttributesW((dir + L"\\UserData").c_str());
    EXPECT_TRUE(data != INVALID_FILE_ATTRIBUTES && (data & FILE_ATTRIBUTE_DIRECTORY)) << "the data folder is made";
    EXPECT_TRUE(TreeOf(dir + L"\\UserData").empty()) << "and holds nothing of the payload";
}

// A link where the installer or uninstaller writes or deletes, made by
// someone who may create folders there: "del_reboot" at the root of the
// install folder's drive (any user may make a folder at a drive's root), and
// a folder of the payload inside an earlier installation. The folder the
// links lead to keeps every file through install, upgrade and uninstall; the
// extraction that meets a link ends with the payload's exit code.
TEST_F(ContosoUninstall, LinksNeverCarryAWriteOrADeleteElsewhere) {
    const std::wstring victim = tmp_ + L"\\victim";
    ASSERT_TRUE(::CreateDirectoryW(victim.c_str(), nullptr));
    ASSERT_TRUE(::CreateDirectoryW((victim + L"\\sub").c_str(), nullptr));
    ASSERT_TRUE(testutil::WriteFileBytes(victim + L"\\a.txt", "another product's file"));
    ASSERT_TRUE(testutil::WriteFileBytes(victim + L"\\sub\\b.dll", "another product's library"));
    const auto before = TreeOf(victim);
    ASSERT_EQ(before.size(), 2u);

    std::string why;
    ASSERT_TRUE(::CreateDirectoryW(L"D:\\Tools", nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
    const std::wstring delReboot = L"D:\\Tools\\del_reboot";
    ASSERT_TRUE(testutil::MakeDirectoryLink(delReboot, victim, &why)) << why;
    struct Unlink {
        std::wstring path;
        ~Unlink() { testutil::RemoveLink(path); }
    } unlink{delReboot};

    // Install, then an upgrade with a file held (it is moved aside: not into
    // the link), then an uninstall with a file held.
    const std::wstring setup = Installer(kSetup);
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true /path:D:\\Tools\\App"), 0u);
    Lock(std::wstring(kOtherDrive) + L"\\qmnet.dll");
    EXPECT_EQ(RunInstaller(setup, L"/InstallSlience true /path:D:\\Tools\\App"), 3010u)
        << "the held file is replaced at the next restart";
    EXPECT_EQ(TreeOf(victim), before) << "after install and upgrade";
    UnlockAll();
    Lock(std::wstring(kOtherDrive) + L"\\ContosoSupport.dll");
    EXPECT_EQ(RunUninstaller(kOtherDrive, L"/s"), 0u);
    UnlockAll();
    EXPECT_EQ(TreeOf(victim), before) << "after uninstall";
    EXPECT_TRUE(testutil::IsLink(delReboot)) << "the link itself is not deleted through either";

    // A folder of the payload replaced by a link inside an earlier installation.
    const std::wstring app2 = L"D:\\Tools\\App2";
    ASSERT_EQ(RunInstaller(setup, L"/InstallSlience true /SuppressMsgBoxes /path:" + app2), 0u);
    testutil::RemoveTree(app2 + L"\\data");
    ASSERT_TRUE(testutil::MakeDirectoryLink(app2 + L"\\data", victim, &why)) << why;
    struct Unlink2 {
        std::wstring path;
        ~Unlink2() { testutil::RemoveLink(path); }
    } unlink2{app2 + L"\\data"};
    EXPECT_EQ(RunInstaller(setup, L"/InstallSlience true /SuppressMsgBoxes /path:" + app2), 4u)
        << "the payload's exit code";
    EXPECT_EQ(TreeOf(victim), before) << "nothing was written through the link";
    EXPECT_FALSE(testutil::FileExists(victim + L"\\dict")) << "the payload's folder did not land there";
}

// Any program of the user may write HKCU: an elevated installation takes an
// install folder recorded there only when HKLM records the same one. Alone, the
// HKCU value is ignored (and logged); the product goes to its default folder.
TEST_F(ContosoInstall, ElevatedRunIgnoresAnInstallFolderFoundOnlyInHkcu) {
    const std::wstring planted = L"C:\\ContosoFromHkcu";
    testutil::RemoveTree(planted);
    nq::unique_hkey key;
    ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr, key.put(),
                                nullptr),
              ERROR_SUCCESS);
    ASSERT_EQ(::RegSetValueExW(key.get(), L"AppPath", 0, REG_SZ, reinterpret_cast<const BYTE*>(planted.c_str()),
                               static_cast<DWORD>((planted.size() + 1) * sizeof(wchar_t))),
              ERROR_SUCCESS);
    key.reset();
    ASSERT_EQ(RunInstaller(Installer(kSetup), L"/InstallSlience true"), 0u);
    EXPECT_FALSE(testutil::FileExists(planted + L"\\ContosoTranslator.exe")) << "not installed where HKCU said";
    EXPECT_TRUE(testutil::FileExists(DefaultInstallDir() + L"\\ContosoTranslator.exe"));
    EXPECT_TRUE(Contains(Log(), "install folder of HKCU ignored")) << "the log says why";
    EXPECT_EQ(ReadValue(HKEY_CURRENT_USER, 0, kProductKey, L"AppPath").Text(), DefaultInstallDir())
        << "the product's own record is written anew";
    testutil::RemoveTree(planted);
}
