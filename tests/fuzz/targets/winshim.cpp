// The Windows functions the natively built window readers call (shim/windows.h).
#include <windows.h>

#include <string>

#include "ui/core/uiskinfile.h"

// With CP_UTF8 the bytes are decoded as UTF-8; with any other code page each byte becomes the
// UTF-16 unit of the same value. The flags are ignored. A negative length counts through the
// terminating NUL, so the NUL is converted and counted too.
int MultiByteToWideChar(UINT codePage, DWORD, const char* text, int length, wchar_t* out, int room) {
    const auto* p = reinterpret_cast<const unsigned char*>(text);
    const size_t n = length < 0 ? std::char_traits<char>::length(text) + 1 : static_cast<size_t>(length);
    std::u16string units;
    for (size_t i = 0; i < n;) {
        if (codePage != CP_UTF8 || p[i] < 0x80) {
            units += static_cast<char16_t>(p[i++]);
            continue;
        }
        const unsigned char c = p[i];
        // Continuation bytes after the lead byte: C2–DF give 1, E0–EF give 2, F0–F4 give 3; 80–C1
        // and F5–FF give -1 and are invalid. For example 0xE4 gives 2, and cp starts from its low
        // four bits, 4.
        const int extra = c >= 0xF0 && c <= 0xF4 ? 3 : c >= 0xE0 ? (c <= 0xEF ? 2 : -1) : c >= 0xC2 ? 1 : -1;
        uint32_t cp = extra == 3 ? c & 7 : extra == 2 ? c & 15 : c & 31;
        // The sequence must fit within n bytes; each continuation byte must also have the form
        // 10xxxxxx.
        bool ok = extra > 0 && i + extra < n + 1;
        for (int k = 1; ok && k <= extra; k++) {
            if (i + k >= n || (p[i + k] & 0xC0) != 0x80) ok = false;
            else cp = (cp << 6) | (p[i + k] & 63);
        }
        // Three-byte overlong forms and surrogate values are refused, as are four-byte values
        // below 0x10000 or above 0x10FFFF.
        if (ok && ((extra == 2 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) ||
                   (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF))))
            ok = false;
        // A bad sequence yields one U+FFFD and resumes at the very next byte, so a valid lead byte
        // right after it still decodes.
        if (!ok) {
            units += u'\xFFFD';
            i++;
            continue;
        }
        i += static_cast<size_t>(extra) + 1;
        // Above the BMP the value becomes a surrogate pair: U+1F600 minus 0x10000 is 0xF600,
        // giving D83D and DE00.
        if (cp >= 0x10000) {
            units += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
            units += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            units += static_cast<char16_t>(cp);
        }
    }
    // A null buffer asks for the unit count; too little room returns 0 and writes nothing.
    if (!out) return static_cast<int>(units.size());
    if (units.size() > static_cast<size_t>(room)) return 0;
    for (size_t i = 0; i < units.size(); i++) out[i] = units[i];
    return static_cast<int>(units.size());
}

// The markup reader's files come from the skin package; these targets give it
// bytes and strings only.
namespace SkinUI {
// Fails every time with empty bytes and a message, so any file the markup reader asks the package
// for is refused.
bool CSkinPackage::ReadSkinFile(const std::wstring&, SkinFileUse, SkinFileBytes& bytes, std::wstring* error) {
    bytes.reset();
    if (error) *error = L"no skin package in the fuzz target";
    return false;
}
}  // namespace SkinUI

// Compares at most n units, folding only ASCII A–Z to lower case; it stops at the first difference
// or at a NUL both strings share.
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        const wchar_t x = a[i] >= L'A' && a[i] <= L'Z' ? a[i] + 32 : a[i];
        const wchar_t y = b[i] >= L'A' && b[i] <= L'Z' ? b[i] + 32 : b[i];
        if (x != y || !x) return x < y ? -1 : x > y ? 1 : 0;
    }
    return 0;
}
