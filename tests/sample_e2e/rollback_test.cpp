// A failed or abandoned installation of the sample product leaves the machine
// as it found it. Each case fails a silent installation at one of its major
// steps, on a clean machine and on one with an earlier installation, and
// compares what the machine holds before and after: the files beside and in
// the install folder (names, sizes, checksums), the product's registry keys in
// both views of HKLM and in HKCU, the Run values, the shell extension's keys,
// the shortcuts, the service and the deletions pending at restart.
#include <windows.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <sstream>

#include "nqpublic/nqbase/nqhandle.h"
#include "tests/common/procutil.h"
#include "tests/common/testutil.h"
#include "tests/sample_e2e/contoso_testutil.h"

using namespace contoso_test;

namespace {

const wchar_t kSetup[] = L"ContosoTranslatorSetup.exe";
const wchar_t kSetupFault[] = L"ContosoTranslatorSetupFault.exe";
const wchar_t kSetupCorrupt[] = L"ContosoTranslatorSetupCorrupt.exe";
const wchar_t kSetupCorruptNoRollback[] = L"ContosoTranslatorSetupCorruptNoRollback.exe";
const wchar_t kRoot[] = L"D:\\RB";
const wchar_t kDir[] = L"D:\\RB\\Contoso 翻译";
const wchar_t kEngineKey[] = L"Software\\QVR Installer";

using testutil::Quote;
std::string U8(const std::wstring& s) { return testutil::WideToUtf8(s); }
std::string Ansi(const std::wstring& s) { return testutil::WideToAnsi(s); }

// What the machine holds, as "kind path" -> description.
using Snapshot = std::map<std::string, std::string>;

void AddFiles(Snapshot& snap, const std::wstring& dir) {
    WIN32_FIND_DATAW fd;
    nq::unique_hfind find(::FindFirstFileW((dir + L"\\*").c_str(), &fd));
    if (!find) return;
    do {
        const std::wstring name = fd.cFileName;
        if (name == L"." || name == L"..") continue;
        const std::wstring path = dir + L"\\" + name;
        if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            snap["dir " + U8(path)] = "";
            AddFiles(snap, path);
        } else {
            uint32_t crc = 0;
            uint64_t size = 0;
            const bool read = FileCrc32(path, crc, size);
            std::ostringstream text;
            text << size << " bytes, crc " << std::hex << crc << (read ? "" : " (unreadable)");
            snap["file " + U8(path)] = text.str();
        }
    } while (::FindNextFileW(find.get(), &fd));
}

void AddKey(Snapshot& snap, HKEY root, const char* rootName, REGSAM view, const std::wstring& key) {
    nq::unique_hkey handle;
    if (::RegOpenKeyExW(root, key.c_str(), 0, KEY_READ | view, handle.put()) != ERROR_SUCCESS) return;
    const std::string at = std::string(rootName) + (view == KEY_WOW64_64KEY ? "/64 " : view ? "/32 " : " ") + U8(key);
    snap["key " + at] = "";
    for (DWORD i = 0;; ++i) {
        wchar_t name[16384];
        DWORD nameLen = 16384, type = 0, size = 0;
        if (::RegEnumValueW(handle.get(), i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
        std::vector<BYTE> data(size + 2);
        nameLen = 16384;
        ::RegEnumValueW(handle.get(), i, name, &nameLen, nullptr, &type, data.data(), &size);
        std::ostringstream text;
        text << "type " << type << ":";
        for (DWORD b = 0; b < size; ++b) text << ' ' << std::hex << static_cast<int>(data[b]);
        snap["value " + at + " : " + U8(std::wstring(name, nameLen))] = text.str();
    }
    for (DWORD i = 0;; ++i) {
        wchar_t child[256];
        DWORD len = 256;
        if (::RegEnumKeyExW(handle.get(), i, child, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
        AddKey(snap, root, rootName, view, key + L"\\" + std::wstring(child, len));
    }
}

// `tmp`: the test's temporary folder (the runs' %TEMP%).
Snapshot TakeSnapshot(const std::wstring& tmp) {
    Snapshot snap;
    AddFiles(snap, kRoot);
    const std::wstring clsid = std::wstring(L"Software\\Classes\\CLSID\\") + kShellClsid;
    for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)}) {
        for (const std::wstring& key : {std::wstring(kProductKey), std::wstring(kUninstallKey), clsid,
                                        std::wstring(kRunKey), std::wstring(kEngineKey)})
            AddKey(snap, HKEY_LOCAL_MACHINE, "HKLM", view, key);
    }
    for (const std::wstring& key : {std::wstring(kProductKey), std::wstring(kRunKey), std::wstring(kEngineKey)})
        AddKey(snap, HKEY_CURRENT_USER, "HKCU", 0, key);
    AddFiles(snap, SpecialFolder(CSIDL_COMMON_PROGRAMS) + L"\\" + kProductName);
    for (int csidl : {CSIDL_DESKTOPDIRECTORY, CSIDL_COMMON_DESKTOPDIRECTORY})
        for (const auto& lnk : FilesMatching(SpecialFolder(csidl) + L"\\*.lnk")) snap["shortcut " + U8(lnk)] = "";
    // The shell's list of approved extensions (the registration's /i writes it).
    for (REGSAM view : {static_cast<REGSAM>(KEY_WOW64_32KEY), static_cast<REGSAM>(KEY_WOW64_64KEY)})
        AddKey(snap, HKEY_LOCAL_MACHINE, "HKLM", view,
               L"Software\\Microsoft\\Windows\\CurrentVersion\\Shell Extensions\\Approved");
    // The service with its whole configuration and state.
    const ServiceInfo service = QueryService(kServiceName);
    if (service.exists) {
        snap["service " + U8(kServiceName)] = U8(service.binaryPath);
        snap["service state " + U8(kServiceName)] = std::to_string(service.state == SERVICE_STOPPED ? 0 : 1);
        nq::unique_schandle scm(::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        nq::unique_schandle svc(scm ? ::OpenServiceW(scm.get(), kServiceName, SERVICE_QUERY_CONFIG) : nullptr);
        std::vector<BYTE> buf(8192);
        DWORD needed = 0;
        if (svc && ::QueryServiceConfigW(svc.get(), reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data()),
                                         static_cast<DWORD>(buf.size()), &needed)) {
            const auto* c = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(buf.data());
            snap["service config " + U8(kServiceName)] =
                std::to_string(c->dwServiceType) + " " + std::to_string(c->dwStartType) + " " +
                std::to_string(c->dwErrorControl) + " " + U8(c->lpServiceStartName ? c->lpServiceStartName : L"") + " " +
                U8(c->lpDisplayName ? c->lpDisplayName : L"");
        }
        if (svc && ::QueryServiceConfig2W(svc.get(), SERVICE_CONFIG_DESCRIPTION, buf.data(),
                                          static_cast<DWORD>(buf.size()), &needed)) {
            const auto* d = reinterpret_cast<SERVICE_DESCRIPTIONW*>(buf.data());
            snap["service description " + U8(kServiceName)] = U8(d->lpDescription ? d->lpDescription : L"");
        }
        AddKey(snap, HKEY_LOCAL_MACHINE, "HKLM", 0,
               std::wstring(L"SYSTEM\\CurrentControlSet\\Services\\") + kServiceName + L"\\Parameters");
    }
    // The machine's journal key is made by the first installation that keeps
    // a journal and stays: the engine's, not the product's.
    for (auto it = snap.begin(); it != snap.end();)
        it = it->first.find("QVR Installer\\Journal") != std::string::npos ? snap.erase(it) : std::next(it);
    for (const char* view : {"HKLM/32 ", "HKLM/64 ", "HKLM "}) {
        const std::string engine = std::string("key ") + view + U8(kEngineKey);
        bool more = false;
        for (const auto& [k, v] : snap)
            if (k != engine && k.find(view + U8(kEngineKey)) != std::string::npos) more = true;
        if (!more) snap.erase(engine);
    }
    // The installer's own log and the uninstaller's copy of itself in the
    // temporary folder go at the restart after every run: not the product's.
    for (const auto& pending : PendingDeletes())
        if (tmp.empty() || _wcsnicmp(pending.c_str(), tmp.c_str(), tmp.size()) != 0) snap["pending " + U8(pending)] = "";
    return snap;
}

// The differences, one per line ("-" only before, "+" only after, "~" changed).
std::string Diff(const Snapshot& before, const Snapshot& after) {
    std::string out;
    for (const auto& [k, v] : before) {
        auto it = after.find(k);
        if (it == after.end())
            out += "- " + k + "\n";
        else if (it->second != v)
            out += "~ " + k + ": " + v + " -> " + it->second + "\n";
    }
    for (const auto& [k, v] : after)
        if (!before.count(k)) out += "+ " + k + "\n";
    return out;
}

enum class Machine { kClean, kPrevious };
enum class Fault { kScriptErrorAfterFiles, kScriptErrorAfterRegistry, kScriptErrorAfterShortcuts,
                   kScriptErrorAfterService, kScriptExit,
                   kCorruptBlock, kUnwritableFile, kKilled, kSupportDllMissing };

struct Case {
    const char* name;
    Fault fault;
    Machine machine;
    DWORD exitCode;
};

class ContosoRollback : public testing::Test {
protected:
    void SetUp() override {
        tmp_ = testutil::MakeTempDir(L"contoso");
        ASSERT_FALSE(tmp_.empty());
        Reset();
        ASSERT_TRUE(::CreateDirectoryW(kRoot, nullptr));
    }
    void TearDown() override {
        Reset();
        testutil::RemoveTree(tmp_);
    }
    void Reset() {
        ResetProduct({DefaultInstallDir(), kRoot});
        for (HKEY root : {HKEY_LOCAL_MACHINE, HKEY_CURRENT_USER}) DeleteKeyTree(root, 0, kEngineKey);
    }

    std::map<std::wstring, std::wstring> Env(const wchar_t* fault = nullptr, bool exit = false) const {
        std::map<std::wstring, std::wstring> env{{L"TMP", tmp_}, {L"TEMP", tmp_}};
        if (fault) env[L"CONTOSO_FAULT"] = fault;
        if (exit) env[L"CONTOSO_FAULT_EXIT"] = L"1";
        return env;
    }
    std::wstring Installer(const wchar_t* name) const { return testutil::ExeDir() + L"\\" + name; }
    // The fault variant under a name whose marker turns the desktop shortcut
    // off: the support DLL makes it, and what a script's DLL does is not
    // undone (the log says so).
    std::wstring FaultInstaller() const {
        const std::wstring to = tmp_ + L"\\ContosoTranslatorSetupFault@dtc.exe";
        return testutil::FileExists(to) || CopyTo(Installer(kSetupFault), to) ? to : L"";
    }
    static std::wstring Args() { return L"/InstallSlience true /SuppressMsgBoxes \"/path:" + std::wstring(kDir) + L"\""; }
    DWORD Install(const std::wstring& exe, const std::map<std::wstring, std::wstring>& env) {
        ::DeleteFileW(LogPath().c_str());
        return testutil::Run(Quote(exe) + L" " + Args(), env, 300000);
    }
    std::wstring LogPath() const { return tmp_ + L"\\" + Today(L"Install_%d-%02d-%02d.log"); }
    std::vector<std::string> Log() const { return ReadLines(LogPath()); }

    // An earlier installation: installed, then made to differ from this
    // version (a program's bytes, the version in the uninstall entry), so
    // that a rollback that loses it shows.
    void InstallPrevious() {
        ASSERT_EQ(Install(Installer(kSetup), Env()), 0u);
        ASSERT_TRUE(QueryService(kServiceName).exists) << "the earlier installation's service";
        const std::wstring exe = std::wstring(kDir) + L"\\ContosoTranslator.exe";
        nq::unique_hfile f(::CreateFileW(exe.c_str(), FILE_APPEND_DATA, 0, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f);
        DWORD written = 0;
        ASSERT_TRUE(::WriteFile(f.get(), "older", 5, &written, nullptr));
        f.reset();
        nq::unique_hkey key;
        ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, kUninstallKey, 0, KEY_SET_VALUE | KEY_WOW64_32KEY, key.put()),
                  ERROR_SUCCESS);
        const wchar_t old[] = L"1.0.0.9";
        ASSERT_EQ(::RegSetValueExW(key.get(), L"DisplayVersion", 0, REG_SZ, reinterpret_cast<const BYTE*>(old),
                                   sizeof old),
                  ERROR_SUCCESS);
    }

    // Starts the installation and kills it once the payload's files are
    // being written (its journal is then on disk); the next start of the
    // installer, refused a folder so that it installs nothing, rolls it back.
    void KillMidInstallThenRecover(bool overEarlier) {
        testutil::Child child;
        ASSERT_TRUE(child.Start(Quote(Installer(kSetup)) + L" " + Args(), Env()));
        // A new file of the payload, or over an earlier installation a file
        // it replaced, kept aside in the run's journal.
        const std::wstring probe = std::wstring(kDir) + L"\\qmnet.dll";
        auto writing = [&] {
            if (!overEarlier) return testutil::FileExists(probe);
            for (const auto& journal : FilesMatching(std::wstring(kRoot) + L"\\~Contoso 翻译.rollback.*"))
                if (!FilesMatching(journal + L"\\k*").empty()) return true;
            return false;
        };
        bool seen = false;
        for (int i = 0; i < 12000 && !seen && child.Running(); ++i) {
            seen = writing();
            if (!seen) ::Sleep(5);
        }
        ASSERT_TRUE(seen) << "the payload was being written";
        ASSERT_TRUE(child.Running()) << "the run had ended before it could be killed";
        child.Kill(77);
        ASSERT_TRUE(child.Wait(30000));
        EXPECT_TRUE(writing()) << "the killed run left its changes (no rollback yet)";
        ::DeleteFileW(LogPath().c_str());
        EXPECT_EQ(testutil::Run(Quote(Installer(kSetup)) + L" /InstallSlience true /SuppressMsgBoxes /path:C:\\Windows",
                                Env(), 300000),
                  5u)
            << "the recovering start refuses the folder it was given";
        EXPECT_TRUE(Contains(Log(), "an earlier installation was interrupted: rolling back its journal"));
    }

    // Fails the installation as the case says; returns the exit code.
    DWORD RunFault(Fault fault, bool previous) {
        switch (fault) {
            case Fault::kScriptErrorAfterFiles: return Install(FaultInstaller(), Env(L"files"));
            case Fault::kScriptErrorAfterRegistry: return Install(FaultInstaller(), Env(L"registry"));
            case Fault::kScriptErrorAfterShortcuts: return Install(FaultInstaller(), Env(L"shortcuts"));
            case Fault::kScriptErrorAfterService: return Install(FaultInstaller(), Env(L"service"));
            case Fault::kScriptExit: return Install(FaultInstaller(), Env(L"registry", true));
            case Fault::kSupportDllMissing: {
                const DWORD code = Install(FaultInstaller(), Env(L"support"));
                // (The error text is compared on its ASCII parts: how the
                // folder's Chinese name reaches the log is not this case's.)
                bool named = false;
                std::string suppressed;
                for (const std::string& line : Log()) {
                    if (line.find("msgbox suppressed") == std::string::npos) continue;
                    suppressed += line + "\n";
                    named = named || (line.find("LoadLibrary D:\\RB\\Contoso ") != std::string::npos &&
                                      line.find("\\ContosoSupport.dll failed") != std::string::npos);
                }
                EXPECT_TRUE(named) << "the script error names the missing DLL:\n" << suppressed;
                return code;
            }
            case Fault::kCorruptBlock: return Install(Installer(kSetupCorrupt), Env());
            case Fault::kUnwritableFile: {
                // A payload file held without sharing by another program: it
                // can be neither moved aside nor replaced. (A held uninstall
                // chunk is no failure: it is replaced at the restart, 3010.)
                nq::unique_hfile held(::CreateFileW((std::wstring(kDir) + L"\\licence.txt").c_str(), GENERIC_READ, 0,
                                                    nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
                EXPECT_TRUE(held);
                return Install(Installer(kSetup), Env());
            }
            case Fault::kKilled:
                KillMidInstallThenRecover(previous);
                return 77;
        }
        return 0;
    }

    std::wstring tmp_;
};

const Case kCases[] = {
    {"script error after the payload, clean", Fault::kScriptErrorAfterFiles, Machine::kClean, 3},
    {"script error after the registry, clean", Fault::kScriptErrorAfterRegistry, Machine::kClean, 3},
    {"script error after the shortcuts, clean", Fault::kScriptErrorAfterShortcuts, Machine::kClean, 3},
    {"os.exit(9) after the registry, clean", Fault::kScriptExit, Machine::kClean, 9},
    {"corrupt later block, clean", Fault::kCorruptBlock, Machine::kClean, 4},
    {"killed while writing the payload, clean", Fault::kKilled, Machine::kClean, 77},
    // The support DLL (certificate, the folder's rights, the desktop
    // shortcut) missing from the payload: a script error, not a silent skip.
    {"support DLL missing, clean", Fault::kSupportDllMissing, Machine::kClean, 3},
    {"script error after the payload, earlier version", Fault::kScriptErrorAfterFiles, Machine::kPrevious, 3},
    {"script error after the registry, earlier version", Fault::kScriptErrorAfterRegistry, Machine::kPrevious, 3},
    {"script error after the shortcuts, earlier version", Fault::kScriptErrorAfterShortcuts, Machine::kPrevious, 3},
    {"script error after the service is created, earlier version", Fault::kScriptErrorAfterService, Machine::kPrevious, 3},
    {"os.exit(9) after the registry, earlier version", Fault::kScriptExit, Machine::kPrevious, 9},
    {"corrupt later block, earlier version", Fault::kCorruptBlock, Machine::kPrevious, 4},
    {"file that cannot be written, earlier version", Fault::kUnwritableFile, Machine::kPrevious, 6},
    {"killed while writing the payload, earlier version", Fault::kKilled, Machine::kPrevious, 77},
};

TEST_F(ContosoRollback, EveryFailureLeavesTheMachineAsItWas) {
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.name);
        Reset();
        ASSERT_TRUE(::CreateDirectoryW(kRoot, nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS);
        if (c.machine == Machine::kPrevious) ASSERT_NO_FATAL_FAILURE(InstallPrevious());
        const Snapshot before = TakeSnapshot(tmp_);
        EXPECT_EQ(RunFault(c.fault, c.machine == Machine::kPrevious), c.exitCode);
        // The service the run removes comes back asynchronously under Wine's
        // service manager; the rest is back when the installer ends.
        Snapshot after = TakeSnapshot(tmp_);
        if (c.fault == Fault::kScriptErrorAfterShortcuts && c.machine == Machine::kClean) {
            // The desktop shortcut is made by the product's support DLL, whose
            // doings the journal cannot see: it stays, and the log says that
            // the calls into that library were not undone.
            const std::string lnk = "shortcut " + U8(SpecialFolder(CSIDL_DESKTOPDIRECTORY)) + "\\" + U8(kProductName) + ".lnk";
            EXPECT_EQ(after.erase(lnk), 1u) << "the support DLL's shortcut";
            EXPECT_TRUE(Contains(Log(), Ansi(L"rollback: not undone: calls into the script's library " +
                                              std::wstring(kDir) + L"\\ContosoSupport.dll")));
        }
        EXPECT_EQ(Diff(before, after), "") << "what the failed run left changed";
        if (c.fault != Fault::kKilled) {
            const auto log = Log();
            EXPECT_TRUE(Contains(log, "rolling back the installation")) << c.name;
        }
    }
}

// Without the rollback (the configuration turns it off) the same failure
// leaves the payload's first files behind: the comparison above sees it.
TEST_F(ContosoRollback, WithoutTheRollbackAFailureLeavesFilesBehind) {
    const Snapshot before = TakeSnapshot(tmp_);
    EXPECT_EQ(Install(Installer(kSetupCorruptNoRollback), Env()), 4u);
    const std::string diff = Diff(before, TakeSnapshot(tmp_));
    EXPECT_NE(diff.find("+ file " + U8(kDir) + "\\"), std::string::npos) << diff;
    EXPECT_TRUE(Contains(Log(), "rollback turned off by the configuration: no change journal"));
    // The same payload with the rollback leaves nothing.
    Reset();
    ASSERT_TRUE(::CreateDirectoryW(kRoot, nullptr));
    const Snapshot clean = TakeSnapshot(tmp_);
    EXPECT_EQ(Install(Installer(kSetupCorrupt), Env()), 4u);
    EXPECT_EQ(Diff(clean, TakeSnapshot(tmp_)), "");
}

// A file the rollback finds held open (here the main program, replaced by
// the run, open in another program without delete sharing): everything else
// is undone, the file is removed and the earlier one put back at the next
// restart (in that order), the log says so, and the exit code stays the
// script error's.
TEST_F(ContosoRollback, AFileHeldOpenDuringTheRollbackIsPutBackAtTheNextRestart) {
    ASSERT_NO_FATAL_FAILURE(InstallPrevious());
    const Snapshot before = TakeSnapshot(tmp_);
    const std::wstring exe = std::wstring(kDir) + L"\\ContosoTranslator.exe";
    const std::wstring go = tmp_ + L"\\go";
    auto env = Env(L"registry");
    env[L"CONTOSO_FAULT_WAIT"] = go;
    ::DeleteFileW(LogPath().c_str());
    testutil::Child child;
    ASSERT_TRUE(child.Start(Quote(FaultInstaller()) + L" " + Args(), env));
    ASSERT_TRUE(testutil::WaitUntil([&] { return Contains(Log(), "log:fault injected at registry"); }, 180000));
    nq::unique_hfile held(::CreateFileW(exe.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    ASSERT_TRUE(held) << "the new main program, held open";
    ASSERT_TRUE(testutil::WriteFileBytes(go, "go"));
    ASSERT_TRUE(child.Wait(180000));
    EXPECT_EQ(child.ExitCode(), 3u) << "the script error's code, unchanged";
    held.reset();

    const auto log = Log();
    EXPECT_TRUE(Contains(log, Ansi(L"rollback: " + exe + L" is in use; it is put back at the next restart")));
    // Only the held file differs now, and the restart is set to fix it: its
    // deletion, then the kept one renamed back, then the journal's folder.
    const Snapshot after = TakeSnapshot(tmp_);
    const std::string journal = "D:\\RB\\~" + U8(L"Contoso 翻译") + ".rollback.";
    std::istringstream diff(Diff(before, after));
    for (std::string line; std::getline(diff, line);) {
        const bool expected = line.rfind("~ file " + U8(exe) + ":", 0) == 0 || line == "+ pending " + U8(exe) ||
                              line.find(journal) != std::string::npos;
        EXPECT_TRUE(expected) << "unexpected difference: " << line;
    }
    nq::unique_hkey key;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0, KEY_READ,
                              key.put()),
              ERROR_SUCCESS);
    DWORD size = 0;
    ASSERT_EQ(::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr, nullptr, &size),
              ERROR_SUCCESS);
    std::vector<wchar_t> data(size / 2 + 2, L'\0');
    ASSERT_EQ(::RegQueryValueExW(key.get(), L"PendingFileRenameOperations", nullptr, nullptr,
                                 reinterpret_cast<BYTE*>(data.data()), &size),
              ERROR_SUCCESS);
    std::vector<std::wstring> list;
    for (const wchar_t* p = data.data(); p < data.data() + size / 2; p += wcslen(p) + 1) list.emplace_back(p);
    size_t deleted = list.size(), restored = list.size();
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        if (_wcsicmp(list[i].c_str(), (L"\\??\\" + exe).c_str()) == 0 && list[i + 1].empty()) deleted = i;
        if (list[i + 1].size() > 1 && _wcsicmp(list[i + 1].c_str() + (list[i + 1][0] == L'!' ? 1 : 0),
                                                (L"\\??\\" + exe).c_str()) == 0)
            restored = i;
    }
    EXPECT_LT(deleted, list.size()) << "the new program is deleted at the restart";
    EXPECT_LT(restored, list.size()) << "the kept program is renamed back at the restart";
    EXPECT_LT(deleted, restored) << "deleted first";
    // The kept program is the earlier one (with its changed bytes).
    if (restored < list.size()) {
        const std::wstring kept = list[restored].substr(4);
        uint32_t crc = 0;
        uint64_t bytes = 0;
        ASSERT_TRUE(FileCrc32(kept, crc, bytes)) << U8(kept);
        std::ostringstream text;
        text << bytes << " bytes, crc " << std::hex << crc;
        EXPECT_EQ(text.str(), before.at("file " + U8(exe)));
    }
    // What this test scheduled is taken off the list again.
    std::wstring rest;
    for (size_t i = 0; i + 1 < list.size(); i += 2) {
        if (list[i].find(L"\\RB\\") != std::wstring::npos) continue;
        rest += list[i] + L'\0' + list[i + 1] + L'\0';
    }
    rest += L'\0';
    nq::unique_hkey writable;
    ASSERT_EQ(::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Control\\Session Manager", 0,
                              KEY_SET_VALUE, writable.put()),
              ERROR_SUCCESS);
    if (rest.size() <= 1)
        ::RegDeleteValueW(writable.get(), L"PendingFileRenameOperations");
    else
        ::RegSetValueExW(writable.get(), L"PendingFileRenameOperations", 0, REG_MULTI_SZ,
                         reinterpret_cast<const BYTE*>(rest.data()), static_cast<DWORD>(rest.size() * 2));
}

// After a killed run the next installation into the same folder completes,
// and one uninstallation leaves nothing of the product.
TEST_F(ContosoRollback, AfterAKilledRunTheNextInstallCompletesAndOneUninstallLeavesNothing) {
    const Snapshot before = TakeSnapshot(tmp_);
    ASSERT_NO_FATAL_FAILURE(KillMidInstallThenRecover(false));
    ASSERT_EQ(Install(Installer(kSetup), Env()), 0u);
    EXPECT_TRUE(testutil::FileExists(std::wstring(kDir) + L"\\ContosoTranslator.exe"));
    EXPECT_TRUE(ReadValue(HKEY_LOCAL_MACHINE, KEY_WOW64_32KEY, kUninstallKey, L"UninstallString").found);
    EXPECT_EQ(testutil::Run(Quote(std::wstring(kDir) + L"\\ContosoUninst.exe") + L" /s", Env(), 60000), 0u);
    EXPECT_TRUE(WaitNoProcess(L"ContosoUninst.exe", 180000));
    EXPECT_TRUE(testutil::WaitUntil([] { return !QueryService(kServiceName).exists; }, 30000));
    Snapshot after = TakeSnapshot(tmp_);
    // The uninstaller leaves its own log and its copy in the temporary folder
    // only; the desktop shortcut of the completed installation is gone too.
    EXPECT_EQ(Diff(before, after), "");
}

}  // namespace
