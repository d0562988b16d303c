// Counts heap allocations of the whole process, C and C++ alike.
//
// Include in exactly one translation unit of a program: it replaces malloc,
// calloc and realloc (glibc allows an executable to replace them) with
// versions that count and then forward to glibc's own allocator, so that
// Proton's C code and operator new are counted the same way. Only the
// number of allocations is kept; sizes are not.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

extern "C" {
void* __libc_malloc(std::size_t aSize) noexcept;
void* __libc_calloc(std::size_t aCount, std::size_t aSize) noexcept;
void* __libc_realloc(void* aPointer, std::size_t aSize) noexcept;
void __libc_free(void* aPointer) noexcept;
}

namespace zeqbench {

inline std::atomic<std::uint64_t> gAllocations{0};

inline std::uint64_t Allocations() {
  return gAllocations.load(std::memory_order_relaxed);
}

}  // namespace zeqbench

extern "C" {
void* malloc(std::size_t aSize) noexcept {
  zeqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(aSize);
}
void* calloc(std::size_t aCount, std::size_t aSize) noexcept {
  zeqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(aCount, aSize);
}
void* realloc(void* aPointer, std::size_t aSize) noexcept {
  zeqbench::gAllocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(aPointer, aSize);
}
void free(void* aPointer) noexcept {
  __libc_free(aPointer);
}
}
