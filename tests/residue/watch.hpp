// Looking for secrets where they must not be: in memory the allocator got back, and anywhere in
// the process's writable memory, the way someone holding a core dump or a freed page would.
//
// Values are kept masked (XOR with a random pad), so the watch list itself never holds one; the
// search unmasks one byte at a time while it compares. `watchFrees` arms the replacing operator
// delete of this test binary, which counts every freed block that still holds a watched value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "util/bytes.hpp"

namespace velmora::residue {

// Adds a value (at most 64 bytes) to the watch list; its index.
std::size_t watch(util::ByteView value, const char* name);
// Empties the watch list and the counts.
void clearWatch();
const char* watchedName(std::size_t i);
std::size_t watchedCount();

// While armed, each freed block is searched for every watched value. RESIDUE_TRACE=1 prints the
// stack of every block found holding one.
void watchFrees(bool on);
// Freed blocks that held value i since the counts were cleared.
std::size_t freedHits(std::size_t i);
void clearFreedHits();

// Copies of value i in the heap and the anonymous writable mappings of this process, the
// sanitizer's own shadow ranges left out. RESIDUE_WHERE=1 prints the address of each copy and,
// under AddressSanitizer, what holds it: a heap block with its allocation and free stacks, or a
// thread's stack; RESIDUE_DUMP=1 adds the bytes around the copy, which tell whose they are.
std::size_t memoryHits(std::size_t i);

// Called by the replacing operator delete.
void checkFreed(void* p, std::size_t n);

}  // namespace velmora::residue
