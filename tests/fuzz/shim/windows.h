// Just enough of the Windows API for the window's text and image readers to
// build natively for their fuzz targets (they read bytes and strings; they
// touch no window, file or handle). wchar_t holds one UTF-16 unit, as on
// Windows, though it is 4 bytes wide here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

using BYTE = unsigned char;
using WORD = uint16_t;
using DWORD = uint32_t;
using UINT = unsigned int;
using LONG = int32_t;
using BOOL = int;
using LPVOID = void*;
using LPCSTR = const char*;
using LPCWSTR = const wchar_t*;
using HANDLE = void*;
struct RECT {
    LONG left, top, right, bottom;
};
struct SIZE {
    LONG cx, cy;
};
struct POINT {
    LONG x, y;
};
struct FILETIME {
    DWORD dwLowDateTime, dwHighDateTime;
};
#define WINAPI
#define CALLBACK
#define CP_ACP 0u
#define CP_UTF8 65001u

// UTF-8 as Windows converts it (invalid bytes become U+FFFD, characters past
// the BMP a surrogate pair); any other code page byte for byte.
int MultiByteToWideChar(UINT codePage, DWORD flags, const char* text, int length, wchar_t* out, int room);

// nanosvg's sscanf on Windows is the C99 one, as the C library's is here.
#define __ms_sscanf sscanf

// The C library's case-blind comparison under its Windows name.
int _wcsnicmp(const wchar_t* a, const wchar_t* b, size_t n);
