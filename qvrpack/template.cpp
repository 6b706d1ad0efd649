/*
 * Writes a starter product for qvrpack --new. WriteTemplate refuses a path that is a file or a
 * folder that holds anything. It takes the product name from the folder's last path part and
 * derives a registry key from it, then substitutes both into each embedded template file. The
 * platform's WriteText writes each file, creating missing folders on the way and refusing to
 * overwrite. WriteTemplate returns the command line that packs the result.
 */
#include "template.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cctype>

#include "fileio.h"
#include "packerror.h"

namespace qvrpack {

namespace {

void ReplaceAll(std::string& text, const std::string& from, const std::string& to) {
    // The search resumes after the inserted text, so a replacement that contains the placeholder
    // is not expanded again: replacing @KEY@ with A@KEY@ leaves A@KEY@.
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

// Text for inside a double-quoted Lua string and an XML attribute alike.
std::string Quoted(const std::string& text) {
    // Drops characters rather than escaping them: My "App" <2> becomes My App 2. Control
    // characters below 32 go too, while bytes from 128 up are kept.
    std::string out;
    for (char c : text)
        if (c != '"' && c != '\\' && c != '<' && c != '>' && c != '&' && static_cast<unsigned char>(c) >= 32) out += c;
    return out;
}

#ifdef _WIN32
bool FolderIsEmpty(const std::wstring& folder) {
    WIN32_FIND_DATAW fd;
    const HANDLE find = ::FindFirstFileW((folder + L"\\*").c_str(), &fd);
    // A folder that cannot be listed, including one that does not exist, counts as empty.
    if (find == INVALID_HANDLE_VALUE) return true;
    bool empty = true;
    do {
        const std::wstring name = fd.cFileName;
        if (name != L"." && name != L"..") empty = false;
    } while (empty && ::FindNextFileW(find, &fd));
    ::FindClose(find);
    return empty;
}

// Each folder up to the file is created, including the template folder itself; the search starts
// at index 3 to pass a drive root such as C:\, and IsDirectory accepts folders that exist already.
// CREATE_NEW fails on an existing file, and a failed or short write deletes the partial file.
void WriteText(const std::wstring& path, const std::string& text) {
    // The folders on the way, parents first.
    for (size_t at = path.find(L'\\', 3); at != std::wstring::npos; at = path.find(L'\\', at + 1)) {
        const std::wstring dir = path.substr(0, at);
        if (!::CreateDirectoryW(dir.c_str(), nullptr) && !IsDirectory(dir))
            throw PackError(kExitOutput, "cannot create the folder " + WideToUtf8(dir));
    }
    const HANDLE file =
        ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) throw PackError(kExitOutput, "cannot create " + WideToUtf8(path));
    DWORD written = 0;
    const BOOL ok = ::WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    const BOOL closed = ::CloseHandle(file);
    if (!ok || !closed || written != text.size()) {
        ::DeleteFileW(path.c_str());
        throw PackError(kExitOutput, "cannot write " + WideToUtf8(path));
    }
}
#else
bool FolderIsEmpty(const std::wstring& folder) {
    DIR* d = ::opendir(WideToUtf8(folder).c_str());
    if (!d) return true;
    bool empty = true;
    while (const dirent* de = ::readdir(d)) {
        const std::string name = de->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(d);
    return empty;
}

// Keeps the same rules as the Windows version: the search starts at index 1 to pass the root
// slash, and O_EXCL refuses an existing file.
void WriteText(const std::wstring& path, const std::string& text) {
    // The folders on the way, parents first.
    for (size_t at = path.find(L'/', 1); at != std::wstring::npos; at = path.find(L'/', at + 1)) {
        const std::wstring dir = path.substr(0, at);
        if (::mkdir(WideToUtf8(dir).c_str(), 0777) != 0 && !IsDirectory(dir))
            throw PackError(kExitOutput, "cannot create the folder " + WideToUtf8(dir));
    }
    const std::string native = WideToUtf8(path);
    const int fd = ::open(native.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) throw PackError(kExitOutput, "cannot create " + WideToUtf8(path));
    size_t done = 0;
    bool ok = true;
    // write may take fewer bytes than asked, so the loop continues from done; a return of 0 or
    // less stops the loop and fails the file.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
    }
    const bool closed = ::close(fd) == 0;
    if (!ok || !closed) {
        ::unlink(native.c_str());
        throw PackError(kExitOutput, "cannot write " + WideToUtf8(path));
    }
}
#endif

}  // namespace

std::string TemplateProductName(const std::wstring& folder) {
    std::wstring name = folder;
    while (!name.empty() && (name.back() == L'\\' || name.back() == L'/')) name.pop_back();
    const size_t slash = name.find_last_of(L"\\/:");
    if (slash != std::wstring::npos) name = name.substr(slash + 1);
    const std::string product = Quoted(WideToUtf8(name));
    return product.empty() ? "Contoso Sample" : product;
}

// Keeps only letters, digits, '.', '-' and '_': My App 2.0 becomes MyApp2.0.
std::string TemplateKeyName(const std::string& product) {
    std::string key;
    for (char c : product)
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_') key += c;
    return key.empty() ? "ContosoSample" : key;
}

std::wstring WriteTemplate(const std::wstring& folderIn) {
    // The product name comes from the full path, not from the argument as typed.
    const std::wstring folder = FullPath(folderIn);
    if (PathExists(folder) && !IsDirectory(folder))
        throw PackError(kExitUsage, WideToUtf8(folder) + " is a file; --new wants a new folder");
    if (IsDirectory(folder) && !FolderIsEmpty(folder))
        throw PackError(kExitUsage, WideToUtf8(folder) + " holds files already; --new writes into a new or empty folder");
    const std::string product = TemplateProductName(folder);
    const std::string key = TemplateKeyName(product);
    for (size_t i = 0; i < kTemplateFileCount; ++i) {
        std::string text = kTemplateFiles[i].text;
        ReplaceAll(text, "@PRODUCT@", product);
        ReplaceAll(text, "@KEY@", key);
        std::wstring relative = Utf8ToWide(kTemplateFiles[i].path);
        for (wchar_t& c : relative)
            if (c == L'/') c = kSeparator;
        WriteText(folder + kSeparator + relative, text);
    }
    // Quoted has removed any double quote from product, so it cannot end the quoted --product-name
    // argument early.
    return L"qvrpack --config config.lua --install install.lua --uninstall uninstall.lua --payload files --skin skin "
           L"--product-name \"" + Utf8ToWide(product) + L"\" --version 1.0.0.0 --output Setup.exe";
}

}  // namespace qvrpack
