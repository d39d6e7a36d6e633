// C++ operator new made to fail on demand, for the allocation-failure tests and fuzzing.
//
// Preloaded (LD_PRELOAD, first in the list, so that it comes before the sanitizer runtime), it
// counts the calls of every form of operator new while armed and fails those numbered
// start + 1 up to stop (every one from start + 1 on when stop is 0), as
// _testcapi.set_nomemory(start, stop) does for the interpreter's allocators: the throwing forms
// throw std::bad_alloc, the others give null. Every call that it does not fail goes on to the
// next definition, the sanitizer runtime's or the C++ library's, so that their checks and
// their operator delete still match. Python code drives it through ctypes.
#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <new>

namespace {

std::atomic<bool> armed{false};
std::atomic<long long> counted{0};
long long first_kept = 0;   // calls up to this one go through
long long last_failed = 0;  // 0: every call after first_kept fails

bool due() {
    if (!armed.load(std::memory_order_relaxed)) return false;
    long long n = counted.fetch_add(1, std::memory_order_relaxed) + 1;
    return n > first_kept && (last_failed <= 0 || n <= last_failed);
}

template <class F>
F next_definition(const char* symbol) {
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, symbol));
}

using Plain = void* (*)(std::size_t);
using Aligned = void* (*)(std::size_t, std::align_val_t);

}  // namespace

extern "C" {

// Arms the failures, with a count starting from 0.
void nomemory_set(long long start, long long stop) {
    first_kept = start;
    last_failed = stop;
    counted.store(0, std::memory_order_relaxed);
    armed.store(true, std::memory_order_relaxed);
}

void nomemory_remove() {
    armed.store(false, std::memory_order_relaxed);
}

// The calls counted since the last nomemory_set.
long long nomemory_count() {
    return counted.load(std::memory_order_relaxed);
}

}  // extern "C"

// operator delete stays the next definition's: every allocation that it frees was made there.
// NOLINTBEGIN(misc-new-delete-overloads)

void* operator new(std::size_t size) {
    static const auto next = next_definition<Plain>("_Znwm");
    if (due()) throw std::bad_alloc();
    return next(size);
}

void* operator new[](std::size_t size) {
    static const auto next = next_definition<Plain>("_Znam");
    if (due()) throw std::bad_alloc();
    return next(size);
}

void* operator new(std::size_t size, std::align_val_t align) {
    static const auto next = next_definition<Aligned>("_ZnwmSt11align_val_t");
    if (due()) throw std::bad_alloc();
    return next(size, align);
}

void* operator new[](std::size_t size, std::align_val_t align) {
    static const auto next = next_definition<Aligned>("_ZnamSt11align_val_t");
    if (due()) throw std::bad_alloc();
    return next(size, align);
}

// The forms that do not throw call the throwing ones, as the C++ library's own do: each
// allocation counts once, whichever form makes it.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return ::operator new[](size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return ::operator new(size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    try {
        return ::operator new[](size, align);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

// NOLINTEND(misc-new-delete-overloads)
