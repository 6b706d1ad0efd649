// The installer's command line, as a deployment tool or a parent program may
// write it: the table of "/key value" tokens, the switches written
// "/name=value", "/name:value" or "/name value" (/LOG, /WaitTimeout, /path)
// and the listener window's number.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzzutil.h"
#include "qvrinstaller/commandline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(data), static_cast<int>(size), nullptr, 0);
    std::wstring text(static_cast<size_t>(n), L'\0');
    if (n) MultiByteToWideChar(CP_UTF8, 0, reinterpret_cast<const char*>(data), static_cast<int>(size), &text[0], n);
    text = text.c_str();  // a command line ends at its first NUL
    const CCommandLine line(text);
    std::wstring value;
    for (const wchar_t* key : {L"InstallSlience", L"InstallListenWnd", L"SuppressMsgBoxes", L"NoRestartCode", L"path"}) {
        if (line.GetValue(key, value) != line.HasKey(key)) qvrfuzz::Broken("GetValue and HasKey disagree");
        if (key == std::wstring(L"InstallListenWnd")) ParseListenerHandle(value);
    }
    for (const auto& [key, v] : line.Values())
        if (key.find(L'/') != std::wstring::npos || v.find(L'/') != std::wstring::npos)
            qvrfuzz::Broken("a key or value holds the '/' that splits the line");
    // Trimmed outside the quotes only: "/LOG=\"C:\\a \"" keeps its space.
    for (const wchar_t* name : {L"LOG", L"WaitTimeout", L"path"}) line.GetAssigned(name, value);
    return 0;
}
