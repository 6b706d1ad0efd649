#include "qvrmodulefile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <string>

#include "nqpublic/nqbase/nqmodule.h"

namespace {

constexpr size_t kSample = 4096;  // bytes compared at each end

// File offset of `length` bytes at `rva` of the image at `base`; false when
// they are not all file data of one section.
bool RvaToFileOffset(const BYTE* base, uint64_t rva, uint64_t length, uint64_t* offset) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD k = 0; k < nt->FileHeader.NumberOfSections; ++k, ++section) {
        const uint64_t start = section->VirtualAddress;
        // Only the part of a section backed by the file; the rest is zeros.
        const uint64_t inFile = std::min<uint64_t>(
            section->SizeOfRawData, section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData);
        if (rva >= start && rva - start <= inFile && length <= inFile - (rva - start)) {
            *offset = section->PointerToRawData + (rva - start);
            return true;
        }
    }
    return false;
}

bool ReadAt(HANDLE file, uint64_t offset, void* buf, DWORD size) {
    OVERLAPPED at = {};
    at.Offset = static_cast<DWORD>(offset);
    at.OffsetHigh = static_cast<DWORD>(offset >> 32);
    DWORD got = 0;
    return ::ReadFile(file, buf, size, &got, &at) && got == size;
}

// The running program's own file, held from start-up (HoldOwnImageFile).
enum class Hold { kNotTried, kHeld, kRefused };
Hold g_hold = Hold::kNotTried;
nq::unique_hfile g_ownFile;

// Compares `size` bytes of the file at `offset` with `image`; both ends are
// compared, up to kSample bytes each.
bool SameBytes(HANDLE file, uint64_t offset, const BYTE* image, size_t size) {
    BYTE sample[kSample];
    const size_t head = std::min(size, kSample);
    if (head && (!ReadAt(file, offset, sample, static_cast<DWORD>(head)) || std::memcmp(sample, image, head) != 0))
        return false;
    const size_t tail = std::min(size, kSample);
    return !tail || (ReadAt(file, offset + size - tail, sample, static_cast<DWORD>(tail)) &&
                     std::memcmp(sample, image + size - tail, tail) == 0);
}

// The NT name of the file behind the image mapping at `base` and the one
// behind `file` ("\Device\HarddiskVolume2\..."): false when they differ;
// true when they agree or the system does not tell one of them.
bool SameFileName(const void* base, HANDLE file) {
    using MappedName = DWORD(WINAPI*)(HANDLE, LPVOID, LPWSTR, DWORD);
    using FinalName = DWORD(WINAPI*)(HANDLE, LPWSTR, DWORD, DWORD);
    const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    auto mapped = reinterpret_cast<MappedName>(::GetProcAddress(kernel, "K32GetMappedFileNameW"));
    auto final = reinterpret_cast<FinalName>(::GetProcAddress(kernel, "GetFinalPathNameByHandleW"));
    if (!mapped || !final) return true;
    constexpr DWORD kUnits = 1024;  // a longer name is not compared
    wchar_t a[kUnits], b[kUnits];
    const DWORD na = mapped(::GetCurrentProcess(), const_cast<void*>(base), a, kUnits);
    if (na == 0 || na >= kUnits) return true;
    a[na] = L'\0';
    // Windows names the mapping by its device ("\Device\HarddiskVolume2\..."),
    // Wine by its drive ("\??\C:\..."): compared with the handle's name of
    // the same form.
    const bool dosForm = std::wcsncmp(a, L"\\??\\", 4) == 0;
    if (dosForm) a[1] = L'\\';  // "\\?\C:\...", as the handle's DOS name reads
    const DWORD nb = final(file, b, kUnits, dosForm ? 0x0 /* VOLUME_NAME_DOS */ : 0x2 /* VOLUME_NAME_NT */);
    if (nb == 0 || nb >= kUnits) return true;
    return ::CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

// True when `file` holds the headers of the image at `base` (all of them,
// but the image base, which the loader sets where it placed the image) and
// the file data of its resource section, sampled at both ends. Other
// sections are not compared: the loader rewrites their addresses when it
// places the image elsewhere than its preferred base.
bool SameImage(const BYTE* base, HANDLE file) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return false;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return false;
    const DWORD headerSize = nt->OptionalHeader.SizeOfHeaders;
    BYTE headers[kSample];
    if (headerSize > sizeof headers || static_cast<DWORD>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS) > headerSize)
        return false;
    if (!ReadAt(file, 0, headers, headerSize)) return false;
    const size_t imageBaseAt = dos->e_lfanew + offsetof(IMAGE_NT_HEADERS, OptionalHeader.ImageBase);
    std::memcpy(headers + imageBaseAt, &nt->OptionalHeader.ImageBase, sizeof nt->OptionalHeader.ImageBase);
    if (std::memcmp(headers, base, headerSize) != 0) return false;

    const DWORD resourceRva = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE].VirtualAddress;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    for (WORD k = 0; k < nt->FileHeader.NumberOfSections; ++k, ++section) {
        if (resourceRva < section->VirtualAddress ||
            resourceRva >= section->VirtualAddress + std::max(section->Misc.VirtualSize, section->SizeOfRawData))
            continue;
        const uint64_t inFile = std::min<uint64_t>(
            section->SizeOfRawData, section->Misc.VirtualSize ? section->Misc.VirtualSize : section->SizeOfRawData);
        return SameBytes(file, section->PointerToRawData, base + section->VirtualAddress, static_cast<size_t>(inFile));
    }
    return true;  // no resources to compare
}

}  // namespace

bool HoldOwnImageFile() {
    if (g_hold != Hold::kNotTried) return g_hold == Hold::kHeld;
    g_hold = Hold::kRefused;
    const HMODULE self = ::GetModuleHandleW(nullptr);
    const std::wstring path = nq::ModuleFileName(self);
    if (path.empty()) return false;
    // Readers may share it; writers, renames and deletes may not.
    nq::unique_hfile file(
        ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
        ::OutputDebugStringW(L"vq the program's own file cannot be held; the payload is read from the image\r\n");
        return false;
    }
    if (!SameFileName(self, file.get()) || !SameImage(reinterpret_cast<const BYTE*>(self), file.get())) {
        ::OutputDebugStringW(L"vq the program's file is not the one that was started; the payload is read from the "
                             L"image\r\n");
        return false;
    }
    g_ownFile = std::move(file);
    g_hold = Hold::kHeld;
    return true;
}

bool LocateInModuleFile(HMODULE module, const void* bytes, size_t size, ModuleFileRange* out) {
    if (!module || !bytes || !out) return false;
    const BYTE* base = reinterpret_cast<const BYTE*>(module);
    const BYTE* block = static_cast<const BYTE*>(bytes);
    if (block < base) return false;
    uint64_t offset = 0;
    if (!RvaToFileOffset(base, static_cast<uint64_t>(block - base), size, &offset)) return false;

    nq::unique_hfile file;
    if (module == ::GetModuleHandleW(nullptr) && g_hold != Hold::kNotTried) {
        // The program's own file: only through the handle held since start-up.
        HANDLE copy = nullptr;
        if (g_hold != Hold::kHeld || !::DuplicateHandle(::GetCurrentProcess(), g_ownFile.get(), ::GetCurrentProcess(),
                                                        &copy, 0, FALSE, DUPLICATE_SAME_ACCESS))
            return false;
        file.reset(copy);
    } else {
        const std::wstring path = nq::ModuleFileName(module);
        if (path.empty()) return false;
        file.reset(::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file) return false;
    }

    // The file must hold the image's bytes: a sample after the first two
    // bytes and one at the end.
    BYTE sample[kSample];
    if (size > 2) {
        const size_t head = std::min(size - 2, kSample);
        if (!ReadAt(file.get(), offset + 2, sample, static_cast<DWORD>(head)) ||
            std::memcmp(sample, block + 2, head) != 0)
            return false;
        const size_t tail = std::min(size - 2, kSample);
        if (!ReadAt(file.get(), offset + size - tail, sample, static_cast<DWORD>(tail)) ||
            std::memcmp(sample, block + size - tail, tail) != 0)
            return false;
    }
    out->file = std::move(file);
    out->offset = offset;
    return true;
}
