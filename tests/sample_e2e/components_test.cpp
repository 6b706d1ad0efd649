// The programs and DLLs of the sample product on their own, run under Wine:
// the statistics DLL (exports, journal, HTTP reports to the test server), the
// support DLL, the shell extensions through regsvr32, the search service, the
// main program and the helpers.
#include <windows.h>
#include <shlobj.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/procutil.h"
#include "tests/common/testutil.h"
#include "tests/sample_e2e/contoso_testutil.h"

using namespace contoso_test;

namespace {

// Turns the build-time output folder into a Windows path as Wine sees it: slashes become
// backslashes and the Z: drive is put in front, so "/build/bin" becomes "Z:\build\bin".
std::wstring BinDir() {
    std::wstring dir = testutil::Utf8ToWide(CONTOSO_BIN_DIR);
    for (auto& c : dir)
        if (c == L'/') c = L'\\';
    return L"Z:" + dir;
}
using testutil::Quote;

// qmstat.dll writes its journal next to itself, so each test reads the journal from the temporary
// folder it copied the DLL into.
std::vector<std::string> Journal(const std::wstring& dir) { return ReadLines(dir + L"\\qmstat_journal.log"); }

// ---------------------------------------------------------------- qmstat.dll
using InitFn = BOOL(__stdcall*)();
using AddrFn = void(__stdcall*)(const char*, int);
using IdFn = void(__stdcall*)(unsigned);
using IntFn = void(__stdcall*)(int);
using VersionExFn = void(__stdcall*)(unsigned, unsigned, unsigned, unsigned);
using VoidFn = void(__stdcall*)();
using MultiFn = void(__stdcall*)(const unsigned*, int, unsigned);
using InstallFn = int(__stdcall*)(int);
using AppInstallFn = void(__stdcall*)(const char*, int);
using PostFn = int(__stdcall*)(const char*, const char*, int, BOOL);

// Each test works on its own copies of qmstat.dll and qmnet.dll in a fresh temporary folder. This
// lets a test delete or replace qmnet.dll without touching the build output, and the journal
// always starts empty.
class StatisticsDll : public testing::Test {
protected:
    void SetUp() override {
        dir_ = testutil::MakeTempDir(L"qmstat");
        ASSERT_FALSE(dir_.empty());
        ASSERT_TRUE(CopyTo(BinDir() + L"\\qmstat.dll", dir_ + L"\\qmstat.dll"));
        ASSERT_TRUE(CopyTo(BinDir() + L"\\qmnet.dll", dir_ + L"\\qmnet.dll"));
        // The server keeps every request it has ever received, so the count at setup marks where
        // this test's requests begin.
        seen_ = Requests().size();
    }
    void TearDown() override {
        // The DLL is unloaded before the folder is removed, because Windows will not delete a file
        // that is still mapped.
        if (dll_) ::FreeLibrary(dll_);
        testutil::RemoveTree(dir_);
    }
    // Loading is kept out of SetUp so a test can delete or swap qmnet.dll before qmstat.dll is
    // loaded.
    void Load() {
        dll_ = ::LoadLibraryW((dir_ + L"\\qmstat.dll").c_str());
        ASSERT_TRUE(dll_);
    }
    template <typename F>
    F Get(const char* name) {
        // The result is null when the export is missing. The first test checks that every name
        // used here resolves.
        return reinterpret_cast<F>(::GetProcAddress(dll_, name));
    }
    std::vector<Request> NewRequests() {
        auto all = Requests();
        // Returns only the requests that arrived after setup; with seen_ = 5 and 7 stored requests
        // it returns the last 2. The min keeps the start in range, so a shorter list gives an
        // empty result.
        return std::vector<Request>(all.begin() + std::min(seen_, all.size()), all.end());
    }

    std::wstring dir_;
    HMODULE dll_ = nullptr;
    size_t seen_ = 0;
};

// The names carry no stdcall decoration, so GetProcAddress must find each of the twenty exports by
// its bare name.
TEST_F(StatisticsDll, OffersAllTwentyExportsByTheirPlainNames) {
    Load();
    for (const char* name :
         {"stat_init", "stat_proxy", "stat_dispatch_addr", "stat_online_addr", "stat_action_addr", "stat_install_addr",
          "stat_loginout_addr", "stat_unionid", "stat_appid", "stat_level", "stat_version", "stat_version_ex",
          "stat_online", "stat_offline", "stat_action", "stat_mutilaction", "stat_install", "stat_close",
          "stat_app_install", "stat_http_post"})
        EXPECT_TRUE(::GetProcAddress(dll_, name)) << name;
}

TEST_F(StatisticsDll, JournalsEveryCallAndPostsTheReport) {
    Load();
    Get<IdFn>("stat_unionid")(70000);  // 16 bits: 4464
    Get<IdFn>("stat_appid")(300);      // 8 bits: 44
    Get<IntFn>("stat_level")(2);
    Get<VersionExFn>("stat_version_ex")(1, 0, 3, 0);
    Get<AddrFn>("stat_install_addr")("127.0.0.1", 8100);
    // Succeeds here only because qmnet.dll sits beside qmstat.dll. The tests below show that init
    // returns 0 without it.
    ASSERT_TRUE(Get<InitFn>("stat_init")());
    EXPECT_EQ(Get<InstallFn>("stat_install")(3), 1);
    // The null body with length 0 and TRUE (wait for the answer) still returns 1 once the server
    // has answered.
    EXPECT_EQ(Get<PostFn>("stat_http_post")("http://127.0.0.1:8100/stat/component", nullptr, 0, TRUE), 1);
    const unsigned actions[] = {25103};
    Get<MultiFn>("stat_mutilaction")(actions, 1, 0);
    // The dispatch address is given after the report calls. The check below allows exactly one
    // request, so online, offline and close must send nothing the server records.
    Get<AddrFn>("stat_dispatch_addr")("127.0.0.1", 8700);
    Get<VoidFn>("stat_online")();
    Get<VoidFn>("stat_offline")();
    Get<IntFn>("stat_close")(50);

    // Calls without a result are journaled as name and arguments. Calls with a result add " =
    // value". Strings are quoted, a null pointer shows as null, and the action list shows in
    // brackets.
    const std::vector<std::string> expected = {
        "stat_unionid(4464)",
        "stat_appid(44)",
        "stat_level(2)",
        "stat_version_ex(1, 0, 3, 0)",
        "stat_install_addr(\"127.0.0.1\", 8100)",
        "stat_init() = 1",
        "stat_install(3) = 1",
        "stat_http_post(\"http://127.0.0.1:8100/stat/component\", null, 0, 1) = 1",
        "stat_mutilaction([25103], 1, 0)",
        "stat_dispatch_addr(\"127.0.0.1\", 8700)",
        "stat_online()",
        "stat_offline()",
        "stat_close(50)",
    };
    // The whole vector is compared, so the order must match and the journal may hold no other
    // line.
    EXPECT_EQ(Journal(dir_), expected);

    const auto got = NewRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/stat/component");
    EXPECT_TRUE(got[0].validJson) << got[0].body;
    // The fields are matched as substrings, so their order and any extra fields do not matter. The
    // JSON must be compact, with no space after a colon, for these to match. The numbers are the
    // truncated unionid and appid from the calls above.
    for (const char* field : {"\"event\":\"cover_install\"", "\"install_type\":3", "\"appid\":44", "\"unionid\":4464",
                              "\"level\":2", "\"version\":\"1.0.3.0\"", "\"server\":\"127.0.0.1:8100\""})
        EXPECT_NE(got[0].body.find(field), std::string::npos) << field << " in " << got[0].body;

    // After stat_close and the unload both DLLs can be deleted (the
    // uninstaller deletes its copies this way).
    ::FreeLibrary(dll_);
    // Clearing the handle keeps TearDown from freeing the DLL a second time.
    dll_ = nullptr;
    // The deletes succeed only if stat_close and the unload left neither file loaded, including
    // qmnet.dll, which qmstat.dll loaded itself.
    EXPECT_TRUE(::DeleteFileW((dir_ + L"\\qmnet.dll").c_str()));
    EXPECT_TRUE(::DeleteFileW((dir_ + L"\\qmstat.dll").c_str()));
}

TEST_F(StatisticsDll, PostsAGivenBodyUnchangedAlsoWithoutWaiting) {
    Load();
    ASSERT_TRUE(Get<InitFn>("stat_init")());
    // The body holds an escaped quote, an escaped backslash and multi-byte UTF-8 text. Any
    // re-encoding or escaping on the way would break the exact comparison below.
    const std::string body = u8"{\"contact\":\"a\\\"b\\\\c\",\"text\":\"翻译\"}";
    // With FALSE the call returns 1 without waiting for the server, so only stat_close makes sure
    // the request has arrived before the check.
    EXPECT_EQ(Get<PostFn>("stat_http_post")("http://127.0.0.1:8100/stat/async", body.c_str(),
                                            static_cast<int>(body.size()), FALSE),
              1);
    Get<IntFn>("stat_close")(10000);  // waits for the post
    const auto got = NewRequests();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].path, "/stat/async");
    EXPECT_EQ(got[0].body, body);
    EXPECT_TRUE(got[0].validJson);
}

TEST_F(StatisticsDll, WithoutItsNetworkDllInitFailsAndNothingIsSent) {
    // qmnet.dll is removed before qmstat.dll loads, so init has no network DLL to find.
    ASSERT_TRUE(::DeleteFileW((dir_ + L"\\qmnet.dll").c_str()));
    Load();
    EXPECT_FALSE(Get<InitFn>("stat_init")());
    EXPECT_EQ(Get<PostFn>("stat_http_post")("http://127.0.0.1:8100/stat/none", nullptr, 0, TRUE), 0);
    // Failed calls are journaled too, with their result 0.
    EXPECT_EQ(Journal(dir_), (std::vector<std::string>{
                                 "stat_init() = 0", "stat_http_post(\"http://127.0.0.1:8100/stat/none\", null, 0, 1) = 0"}));
    // Nothing reaches the server when init has failed.
    EXPECT_TRUE(NewRequests().empty());
}

TEST_F(StatisticsDll, ANetworkDllWithoutItsExportIsLetGo) {
    // Any DLL without qmnet_post_json stands in for a damaged qmnet.dll.
    const std::wstring net = dir_ + L"\\qmnet.dll";
    // The support DLL is copied in under the network DLL's name. It lacks qmnet_post_json, so each
    // init finds the file but not the export.
    ASSERT_TRUE(CopyTo(BinDir() + L"\\ContosoSupport.dll", net));
    Load();
    // Three failed inits in a row. The handle check below shows that no failed attempt leaves the
    // library loaded behind.
    for (int i = 0; i < 3; ++i) EXPECT_FALSE(Get<InitFn>("stat_init")());
    Get<IntFn>("stat_close")(0);
    ::FreeLibrary(dll_);
    dll_ = nullptr;
    // Passing the full path makes this ask about the copied file in the test folder and no other
    // module.
    EXPECT_EQ(::GetModuleHandleW(net.c_str()), nullptr) << "qmnet.dll is still loaded";
    EXPECT_TRUE(::DeleteFileW(net.c_str()));
}

// No network DLL is present, so the post fails at once and only the journal is checked.
TEST_F(StatisticsDll, TheJournalShowsExactlyTheGivenBodyLength) {
    ASSERT_TRUE(::DeleteFileW((dir_ + L"\\qmnet.dll").c_str()));  // nothing is sent
    Load();
    EXPECT_FALSE(Get<InitFn>("stat_init")());
    // Only the first two bytes are the body; the rest must not be read.
    EXPECT_EQ(Get<PostFn>("stat_http_post")("http://127.0.0.1:8100/stat/none", "{}XYZ", 2, TRUE), 0);
    // The journal quotes exactly the two bytes given by the length; the trailing "XYZ" must not
    // appear.
    EXPECT_EQ(Journal(dir_), (std::vector<std::string>{
                                 "stat_init() = 0",
                                 "stat_http_post(\"http://127.0.0.1:8100/stat/none\", \"{}\", 2, 1) = 0"}));
}

TEST_F(StatisticsDll, AServerThatDoesNotAnswerGivesZero) {
    Load();
    ASSERT_TRUE(Get<InitFn>("stat_init")());
    // Port 1 on the local host is expected to have no listener. The post waits for an answer, gets
    // none, and returns 0 instead of 1.
    EXPECT_EQ(Get<PostFn>("stat_http_post")("http://127.0.0.1:1/stat/closed", nullptr, 0, TRUE), 0);
    Get<IntFn>("stat_close")(0);
}

// ------------------------------------------------------------ support DLL
class SupportDll : public testing::Test {
protected:
    void SetUp() override {
        // The support DLL is loaded straight from the build folder. dir_ is only scratch space for
        // the files the tests pass in.
        dll_ = ::LoadLibraryW((BinDir() + L"\\ContosoSupport.dll").c_str());
        ASSERT_TRUE(dll_);
        dir_ = testutil::MakeTempDir(L"support");
    }
    void TearDown() override {
        if (dll_) ::FreeLibrary(dll_);
        testutil::RemoveTree(dir_);
    }
    HMODULE dll_ = nullptr;
    std::wstring dir_;
};

TEST_F(SupportDll, IsOSWin7AnswersForTheRealVersion) {
    auto isWin7 = reinterpret_cast<BOOL(__stdcall*)()>(::GetProcAddress(dll_, "IsOSWin7"));
    ASSERT_TRUE(isWin7);
    // Only the size field is set; RtlGetVersion fills the rest.
    OSVERSIONINFOW info = {sizeof info};
    auto rtl = reinterpret_cast<LONG(WINAPI*)(OSVERSIONINFOW*)>(
        ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
    ASSERT_TRUE(rtl);
    // RtlGetVersion reports the real version even where compatibility settings change what
    // GetVersionEx returns. 0 is STATUS_SUCCESS.
    ASSERT_EQ(rtl(&info), 0);
    // The export's BOOL may be any nonzero value, so it is compared as true or false against
    // version 6.1.
    EXPECT_EQ(isWin7() != FALSE, info.dwMajorVersion == 6 && info.dwMinorVersion == 1);
}

TEST_F(SupportDll, ImportCertificateTrustsThePublisherAndRejectsOtherFiles) {
    auto import = reinterpret_cast<BOOL(__stdcall*)(const wchar_t*)>(::GetProcAddress(dll_, "ImportCertificate"));
    ASSERT_TRUE(import);
    const std::wstring cer = dir_ + L"\\ContosoRoot.cer";
    ASSERT_TRUE(CopyTo(testutil::Utf8ToWide(CONTOSO_SOURCE_DIR) + L"\\data\\ContosoRoot.cer", cer));
    // Three inputs must fail: a missing file, a text file and an empty path. Only then is a real
    // certificate imported.
    EXPECT_FALSE(import((dir_ + L"\\missing.cer").c_str()));
    const std::wstring text = dir_ + L"\\licence.txt";
    ASSERT_TRUE(testutil::WriteFileBytes(text, "not a certificate"));
    EXPECT_FALSE(import(text.c_str()));
    EXPECT_FALSE(import(L""));
    ASSERT_TRUE(import(cer.c_str()));

    // The store is opened read-only so the check cannot change it. The certificate must land in
    // the local machine's TrustedPublisher store.
    HCERTSTORE store = ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                       CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"TrustedPublisher");
    ASSERT_TRUE(store);
    BYTE sha1[20] = {0xD1, 0x64, 0xD0, 0x7E, 0xF9, 0x1C, 0x44, 0x8F, 0xDC, 0xD7,
                     0x48, 0x57, 0xA5, 0x88, 0xFA, 0x3D, 0x2F, 0xE2, 0xEC, 0xDF};
    CRYPT_HASH_BLOB blob = {sizeof sha1, sha1};
    // The certificate is found by its SHA-1 thumbprint. A found context must be freed before the
    // store is closed.
    PCCERT_CONTEXT found =
        ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    EXPECT_TRUE(found);
    if (found) ::CertFreeCertificateContext(found);
    ::CertCloseStore(store, 0);
}

TEST_F(SupportDll, AllowAccountPrivilegeAnswersForTheFolder) {
    auto allow = reinterpret_cast<BOOL(__stdcall*)(const wchar_t*)>(::GetProcAddress(dll_, "AllowAccountPrivilege"));
    ASSERT_TRUE(allow);
    // An empty path and a missing folder are both refused.
    EXPECT_FALSE(allow(L""));
    EXPECT_FALSE(allow((dir_ + L"\\missing").c_str()));
    // The grant goes to the data folder it makes inside, never to the folder
    // that holds the programs. (Wine keeps no access list on files: it maps
    // one to Unix permissions, where a right of Everyone shows and one of
    // Users is dropped, so the grant itself cannot be read back here.)
    EXPECT_TRUE(allow(dir_.c_str()));
    // On success the call creates a UserData folder inside the given folder.
    const DWORD data = ::GetFileAttributesW((dir_ + L"\\UserData").c_str());
    EXPECT_TRUE(data != INVALID_FILE_ATTRIBUTES && (data & FILE_ATTRIBUTE_DIRECTORY)) << "the data folder is made";
    // StandardUserWriteEntry must report nothing for the given folder itself.
    EXPECT_EQ(testutil::StandardUserWriteEntry(dir_), L"") << "the install folder itself stays closed";
}

TEST_F(SupportDll, CreateDesktopShortcutPointsAtTheTarget) {
    auto create = reinterpret_cast<void(__stdcall*)(const wchar_t*, const wchar_t*, const wchar_t*)>(
        ::GetProcAddress(dll_, "CreateDesktopShortcut"));
    ASSERT_TRUE(create);
    const std::wstring target = BinDir() + L"\\ContosoTranslator.exe";
    // The name mixes spaces and Chinese characters, so the shortcut file name is also a Unicode
    // check.
    const std::wstring name = L"Contoso 翻译 组件测试";
    const std::wstring lnk = SpecialFolder(CSIDL_DESKTOPDIRECTORY) + L"\\" + name + L".lnk";
    ::DeleteFileW(lnk.c_str());
    create(target.c_str(), L"ContosoTranslatorMainWnd", name.c_str());
    // The shortcut is read first and deleted before any assertion can end the test, so no shortcut
    // is left on the desktop. The deletion before the create call keeps an old shortcut from
    // passing.
    const Shortcut s = ReadShortcut(lnk);
    ::DeleteFileW(lnk.c_str());
    ASSERT_TRUE(s.loaded);
    EXPECT_EQ(_wcsicmp(s.target.c_str(), target.c_str()), 0) << testutil::WideToUtf8(s.target);
    // The working folder must be the target's own folder, compared without regard to case like the
    // target.
    EXPECT_EQ(_wcsicmp(s.workingDir.c_str(), BinDir().c_str()), 0) << testutil::WideToUtf8(s.workingDir);
}

// ------------------------------------------------------- shell extensions
TEST(ShellExtension, RegistersAndUnregistersThroughRegsvr32InItsOwnView) {
    const std::wstring dir = testutil::MakeTempDir(L"shellext");
    struct Case {
        const wchar_t* dll;
        REGSAM view;
    };
    // The 64-bit DLL is checked in the 64-bit registry view and the 32-bit DLL in the 32-bit view.
    // Each one's keys must appear only in its own view.
    const std::wstring classKey = std::wstring(L"Software\\Classes\\CLSID\\") + kShellClsid;
    const std::wstring approved = L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved";
    for (const Case& c : {Case{L"ContosoShellExt64.dll", KEY_WOW64_64KEY}, Case{L"ContosoShellExt.dll", KEY_WOW64_32KEY}}) {
        SCOPED_TRACE(testutil::WideToUtf8(c.dll));
        const std::wstring path = dir + L"\\" + c.dll;
        ASSERT_TRUE(CopyTo(BinDir() + L"\\" + c.dll, path));
        // Old keys are removed first so leftovers from earlier runs cannot satisfy the checks.
        DeleteKeyTree(HKEY_LOCAL_MACHINE, c.view, classKey);
        // /i makes regsvr32 call DllInstall as well as registering, and /s suppresses its message
        // boxes. The exit code must be 0.
        EXPECT_EQ(testutil::Run(L"regsvr32 /i /s " + Quote(path), {}, 60000), 0u);
        // The default value of InprocServer32 must be exactly the path of the copy that was
        // registered.
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, c.view, classKey + L"\\InprocServer32", L"").Text(), path);
        EXPECT_EQ(ReadValue(HKEY_LOCAL_MACHINE, c.view, classKey + L"\\InprocServer32", L"ThreadingModel").Text(),
                  L"Apartment");
        EXPECT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, c.view, approved, kShellClsid).found);

        EXPECT_EQ(testutil::Run(L"regsvr32 /u /s " + Quote(path), {}, 60000), 0u);
        // Unregistering must remove the whole class key and also the entry in the Approved list.
        EXPECT_FALSE(KeyExists(HKEY_LOCAL_MACHINE, c.view, classKey));
        EXPECT_FALSE(ReadValue(HKEY_LOCAL_MACHINE, c.view, approved, kShellClsid).found);
    }
    testutil::RemoveTree(dir);
}

// ---------------------------------------------------------- search service
TEST(SearchService, InstallsRunsAndUninstalls) {
    // A service left over from an earlier run is removed so the install starts from nothing.
    StopAndDeleteService(kServiceName);
    const std::wstring dir = testutil::MakeTempDir(L"service");
    const std::wstring exe = dir + L"\\ContosoSearchSvc.exe";
    ASSERT_TRUE(CopyTo(BinDir() + L"\\ContosoSearchSvc.exe", exe));

    // --install must both register the service and start it. The stored binary path is the quoted
    // exe path.
    ASSERT_EQ(testutil::Run(Quote(exe) + L" --install", {}, 60000), 0u);
    ServiceInfo s = QueryService(kServiceName);
    ASSERT_TRUE(s.exists);
    EXPECT_EQ(s.state, static_cast<DWORD>(SERVICE_RUNNING));
    EXPECT_EQ(s.binaryPath, Quote(exe));
    EXPECT_NE(s.pid, 0u);

    // Again over the running service: it is restarted from the same file.
    ASSERT_EQ(testutil::Run(Quote(exe) + L" --install", {}, 60000), 0u);
    // A second install over the running service must succeed and leave it running.
    EXPECT_EQ(QueryService(kServiceName).state, static_cast<DWORD>(SERVICE_RUNNING));

    EXPECT_EQ(testutil::Run(Quote(exe) + L" --uninstall", {}, 60000), 0u);
    EXPECT_FALSE(QueryService(kServiceName).exists);
    // The service process must end within 15 seconds of the uninstall, not only vanish from the
    // service list.
    EXPECT_TRUE(WaitNoProcess(L"ContosoSearchSvc.exe", 15000));
    testutil::RemoveTree(dir);
}

// ---------------------------------------------------- main program, helpers
class ProductPrograms : public testing::Test {
protected:
    // Every test starts with none of the three programs running, no launch log and no RunToTray
    // preference, so records and tray state come only from the test itself.
    void SetUp() override {
        for (const wchar_t* exe : {L"ContosoTranslator.exe", L"ContosoHelper.exe", L"ContosoHelper64.exe"})
            KillProcessesNamed(exe);
        ::DeleteFileW(LaunchLogPath().c_str());
        DeleteValue(HKEY_CURRENT_USER, 0, kProductKey, L"RunToTray");
    }
    void TearDown() override {
        for (const wchar_t* exe : {L"ContosoTranslator.exe", L"ContosoHelper.exe", L"ContosoHelper64.exe"})
            KillProcessesNamed(exe);
    }
};

TEST_F(ProductPrograms, MainProgramRecordsItsStartsAndKeepsOneWindow) {
    const std::wstring exe = BinDir() + L"\\ContosoTranslator.exe";
    testutil::Child first;
    ASSERT_TRUE(first.Start(Quote(exe) + L" \"#/translate?tab=dict\""));
    HWND window = nullptr;
    // The window class is looked up for the first process's own pid.
    ASSERT_TRUE(WaitForTopWindowOfClass(L"ContosoTranslatorMainWnd", first.Pid(), 30000, &window));

    // A second start hands its arguments over and ends.
    testutil::Child second;
    ASSERT_TRUE(second.Start(Quote(exe) + L" /menu"));
    // The second instance must end by itself with code 0 while the first keeps running.
    ASSERT_TRUE(second.Wait(30000));
    EXPECT_EQ(second.ExitCode(), 0u);
    EXPECT_TRUE(first.Running());

    const auto records = LaunchRecords("ContosoTranslator.exe");
    ASSERT_EQ(records.size(), 2u);
    // Each start writes a tab-separated record: program name, pid, tray flag and the command line
    // as given. Both starts are recorded in order, the second one too, although it ended at once.
    EXPECT_EQ(records[0], "ContosoTranslator.exe\tpid=" + std::to_string(first.Pid()) + "\ttray=0\tcmd=" +
                              testutil::WideToUtf8(Quote(exe) + L" \"#/translate?tab=dict\""));
    EXPECT_EQ(records[1], "ContosoTranslator.exe\tpid=" + std::to_string(second.Pid()) + "\ttray=0\tcmd=" +
                              testutil::WideToUtf8(Quote(exe) + L" /menu"));

    ::PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_TRUE(first.Wait(30000));
    EXPECT_EQ(first.ExitCode(), 0u);
}

TEST_F(ProductPrograms, StartToTrayWithAutoOrThePreference) {
    const std::wstring exe = BinDir() + L"\\ContosoTranslator.exe";
    struct Case {
        const wchar_t* args;
        bool preference;
    };
    // Two ways into the tray: /auto with no preference set, and no arguments with RunToTray = 1.
    for (const Case& c : {Case{L" /auto", false}, Case{L"", true}}) {
        ::DeleteFileW(LaunchLogPath().c_str());
        if (c.preference) {
            // unique_hkey closes the key at the end of the block, so the value is written before
            // the program starts.
            nq::unique_hkey key;
            ASSERT_EQ(::RegCreateKeyExW(HKEY_CURRENT_USER, kProductKey, 0, nullptr, 0, KEY_SET_VALUE, nullptr,
                                        key.put(), nullptr),
                      ERROR_SUCCESS);
            const DWORD one = 1;
            ::RegSetValueExW(key.get(), L"RunToTray", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), sizeof one);
        }
        testutil::Child child;
        ASSERT_TRUE(child.Start(Quote(exe) + c.args));
        // The main window is still created when starting to the tray.
        ASSERT_TRUE(WaitForTopWindowOfClass(L"ContosoTranslatorMainWnd", child.Pid(), 30000, nullptr));
        const auto records = LaunchRecords("ContosoTranslator.exe");
        ASSERT_EQ(records.size(), 1u);
        // The tab on each side keeps the match to the whole tray field.
        EXPECT_NE(records[0].find("\ttray=1\t"), std::string::npos) << records[0];
        child.Kill();
        // The preference is removed so it cannot carry into the next case.
        DeleteValue(HKEY_CURRENT_USER, 0, kProductKey, L"RunToTray");
    }
}

TEST_F(ProductPrograms, HelpersOfBothBitnessesRunUntilAskedToClose) {
    struct Case {
        const wchar_t* exe;
        const char* bits;
    };
    for (const Case& c : {Case{L"ContosoHelper.exe", "bits=32"}, Case{L"ContosoHelper64.exe", "bits=64"}}) {
        SCOPED_TRACE(testutil::WideToUtf8(c.exe));
        testutil::Child child;
        ASSERT_TRUE(child.Start(Quote(BinDir() + L"\\" + c.exe)));
        HWND window = nullptr;
        // Each helper's window class is "Contoso." followed by its file name, for example
        // "Contoso.ContosoHelper64.exe".
        ASSERT_TRUE(WaitForTopWindowOfClass(std::wstring(L"Contoso.") + c.exe, 0, 30000, &window));
        const auto records = LaunchRecords(testutil::WideToUtf8(c.exe));
        ASSERT_EQ(records.size(), 1u);
        // The record must name the helper's bitness, bounded by tabs so only the whole field
        // matches.
        EXPECT_NE(records[0].find(std::string("\t") + c.bits + "\t"), std::string::npos) << records[0];
        EXPECT_TRUE(child.Running());
        ::PostMessageW(window, WM_CLOSE, 0, 0);
        // The helper must end on WM_CLOSE within 30 seconds with exit code 0.
        ASSERT_TRUE(child.Wait(30000));
        EXPECT_EQ(child.ExitCode(), 0u);
    }
}

}  // namespace
