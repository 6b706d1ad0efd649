#include "nqpublic/nqbase/nqstack.h"

#include <winternl.h>

#include <cstdint>

namespace nq {

size_t ReleaseUnusedStack() {
    const auto* tib = reinterpret_cast<const NT_TIB*>(::NtCurrentTeb());
    // The lowest committed address of the stack (the guard page, when there
    // is one, lies below it and is not touched).
    const auto low = reinterpret_cast<uintptr_t>(tib->StackLimit);
    volatile char here = 0;
    const auto frame = reinterpret_cast<uintptr_t>(&here);
    if (frame < low + kStackReleaseMargin) return 0;
    SYSTEM_INFO info;
    ::GetSystemInfo(&info);
    const uintptr_t page = info.dwPageSize ? info.dwPageSize : 4096;
    const uintptr_t top = (frame - kStackReleaseMargin) & ~(page - 1);
    const uintptr_t start = (low + page - 1) & ~(page - 1);
    if (top <= start) return 0;
    if (!::VirtualAlloc(reinterpret_cast<void*>(start), top - start, MEM_RESET, PAGE_READWRITE)) return 0;
    return top - start;
}

}  // namespace nq
