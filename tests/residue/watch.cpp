/*
 * Counts leftover copies of up to 16 registered values, both in blocks being freed and in the
 * process's writable memory. watch() stores a value masked and returns the index that the name and
 * count functions take. Once watchFrees(true) is called, operator delete at the end hands each
 * block to checkFreed before freeing it. memoryHits instead walks /proc/self/maps on request and
 * reads the ranges through /proc/self/mem. Both searches share countIn and the same file-level
 * list, which clearWatch empties.
 */
#include "watch.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>

namespace velmora::residue {
namespace {

constexpr std::size_t kMaxWatched = 16;
constexpr std::size_t kMaxLen = 64;

// Byte j of the value is pad[j] ^ masked[j] for j below len. The name is kept as a pointer, so the
// string passed in must outlive the entry.
struct Masked {
  std::array<std::uint8_t, kMaxLen> pad{};
  std::array<std::uint8_t, kMaxLen> masked{};
  std::size_t len = 0;
  const char* name = "";
};

Masked watched[kMaxWatched];
std::atomic<std::size_t> nWatched{0};
std::atomic<std::size_t> freed[kMaxWatched];
std::atomic<bool> armed{false};
// Set while this thread is inside checkFreed, so a block freed by the printing there does not
// start a second search.
thread_local bool inCheck = false;

// Starts at byte 1 because countIn has already matched byte 0 with memchr. The caller guarantees
// m.len readable bytes at p.
bool matchesAt(const std::uint8_t* p, const Masked& m) {
  for (std::size_t j = 1; j < m.len; ++j)
    if ((p[j] ^ m.pad[j]) != m.masked[j]) return false;
  return true;
}

// Copies of `m` within [p, p + n); with `where`, the address each copy has in this process
// (`base` being the address of p[0]) is told on stderr.
void tellWhere(std::uintptr_t addr, const Masked& m);
std::size_t countIn(const std::uint8_t* p, std::size_t n, const Masked& m, std::uintptr_t base = 0,
                    bool where = false) {
  // Besides skipping empty entries, this keeps n - m.len below from wrapping around.
  if (m.len == 0 || n < m.len) return 0;
  const int first = m.pad[0] ^ m.masked[0];
  std::size_t hits = 0;
  // One past the last possible start: with n = 10 and a 4-byte value, starts 0 to 6 are tried.
  const std::uint8_t* end = p + n - m.len + 1;
  for (const std::uint8_t* at = p; at < end;) {
    const void* f = std::memchr(at, first, static_cast<std::size_t>(end - at));
    if (f == nullptr) break;
    at = static_cast<const std::uint8_t*>(f);
    if (matchesAt(at, m)) {
      ++hits;
      if (where) tellWhere(base + static_cast<std::uintptr_t>(at - p), m);
    }
    // Moves on by one byte, not by the value's length, so overlapping copies count too: "aa"
    // occurs twice in "aaa".
    ++at;
  }
  return hits;
}

// Which block or stack a copy sits in, for tracing who left it (RESIDUE_WHERE=1).
void tellWhere(std::uintptr_t addr, const Masked& m) {
  std::fprintf(stderr, "%s at %#lx\n", m.name, static_cast<unsigned long>(addr));
  if (std::getenv("RESIDUE_DUMP") != nullptr) {
    // Read through /proc, as the scan does: the bytes around may be a sanitizer's red zone.
    static std::uint8_t around[512];
    const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
    // Takes 384 bytes before the copy and 128 from its start on, enough for the longest value of
    // 64. A failed open gives -1, and the loop then prints nothing.
    const ssize_t got = mem < 0 ? -1 : ::pread(mem, around, sizeof around, addr - 384);
    for (ssize_t k = 0; k < got; ++k)
      std::fputc(around[k] >= 0x20 && around[k] < 0x7f ? around[k] : '.', stderr);
    std::fputc('\n', stderr);
    // Wiped so that the dump does not itself leave a copy behind.
    std::memset(around, 0, sizeof around);
    if (mem >= 0) ::close(mem);
  }
#if defined(__SANITIZE_ADDRESS__)
  __asan_describe_address(reinterpret_cast<void*>(addr));
#endif
}

}  // namespace

void checkFreed(void* p, std::size_t n) {
  if (p == nullptr || !armed.load(std::memory_order_relaxed) || inCheck) return;
  inCheck = true;
  const std::size_t count = nWatched.load();
  for (std::size_t i = 0; i < count; ++i)
    if (countIn(static_cast<const std::uint8_t*>(p), n, watched[i]) != 0) {
      // Goes up once per block, however many copies the block holds.
      ++freed[i];
      if (std::getenv("RESIDUE_TRACE") != nullptr) {
        std::fprintf(stderr, "freed block held %s\n", watched[i].name);
#if defined(__SANITIZE_ADDRESS__)
        __sanitizer_print_stack_trace();
#endif
      }
    }
  inCheck = false;
}

namespace {

bool inShadow(std::uintptr_t lo, std::uintptr_t hi) {
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer's shadow memory on x86-64: low shadow, gap and high shadow.
  constexpr std::uintptr_t shadowLo = 0x00007fff8000ULL, shadowHi = 0x10007fff8000ULL;
  // Overlap test for two half-open ranges: touching ends do not count.
  return lo < shadowHi && hi > shadowLo;
#else
  (void)lo;
  (void)hi;
  return false;
#endif
}

}  // namespace

std::size_t watch(util::ByteView value, const char* name) {
  const std::size_t i = nWatched.load();
  // A full list, a value over 64 bytes or an empty one ends the process rather than being left
  // unwatched.
  if (i >= kMaxWatched || value.size() > kMaxLen || value.empty()) std::abort();
  Masked& m = watched[i];
  if (RAND_bytes(m.pad.data(), static_cast<int>(m.pad.size())) != 1) std::abort();
  for (std::size_t j = 0; j < value.size(); ++j) m.masked[j] = value[j] ^ m.pad[j];
  m.len = value.size();
  m.name = name;
  freed[i] = 0;
  // Raised only after the slot is filled, since checkFreed reads entries below this count.
  nWatched.store(i + 1);
  return i;
}

void clearWatch() {
  // Frees stop being checked before the entries are reset. Indexes handed out earlier no longer
  // name their values, as the next watch() starts again at 0.
  armed = false;
  for (std::size_t i = 0; i < kMaxWatched; ++i) {
    watched[i] = Masked{};
    freed[i] = 0;
  }
  nWatched = 0;
}

const char* watchedName(std::size_t i) {
  return watched[i].name;
}
std::size_t watchedCount() {
  return nWatched.load();
}

void watchFrees(bool on) {
  armed = on;
}

std::size_t freedHits(std::size_t i) {
  return freed[i].load();
}

void clearFreedHits() {
  for (auto& f : freed) f = 0;
}

std::size_t memoryHits(std::size_t i) {
  const Masked& m = watched[i];
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  const int mem = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (maps == nullptr || mem < 0) std::abort();
  // Static buffers: the search allocates nothing while it reads.
  static char line[4096];
  static std::uint8_t buf[1 << 20];
  std::size_t hits = 0;
  const bool where = std::getenv("RESIDUE_WHERE") != nullptr;
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long lo = 0, hi = 0;
    char perms[8] = {};
    int pathAt = 0;
    // Only the two addresses and the permissions count as conversions; the skipped fields and %n
    // do not, hence 3. pathAt is where the path begins, or the end of the line for an unnamed
    // mapping.
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %*s %n", &lo, &hi, perms, &pathAt) < 3) continue;
    std::string_view path(line + pathAt);
    while (!path.empty() && (path.back() == '\n' || path.back() == ' ')) path.remove_suffix(1);
    if (perms[0] != 'r' || perms[1] != 'w') continue;
    if (!path.empty() && path != "[heap]") continue;
    // Mappings larger than 4 GiB are passed over as well.
    if (inShadow(lo, hi) || hi - lo > (1UL << 32)) continue;
    // Chunks overlap by one value's length less one, so nothing across a border is missed.
    for (unsigned long at = lo; at < hi;) {
      const std::size_t want = std::min<unsigned long>(sizeof buf, hi - at);
      const ssize_t got = ::pread(mem, buf, want, static_cast<off_t>(at));
      if (got <= 0) {
        // An unreadable spot costs one 4096-byte step, not the rest of the mapping.
        at += 4096;
        continue;
      }
      hits += countIn(buf, static_cast<std::size_t>(got), m, at, where);
      // A read shorter than the value could not move forward after the step back below.
      if (static_cast<std::size_t>(got) < m.len || at + got >= hi) break;
      // For a 32-byte value and a full buffer the next read starts 1048576 - 31 bytes further on.
      // A whole copy cannot fit in the 31 repeated bytes, so none is counted twice.
      at += static_cast<unsigned long>(got) - (m.len - 1);
    }
  }
  // Otherwise values read into the buffer could turn up in a later search.
  std::memset(buf, 0, sizeof buf);
  ::close(mem);
  std::fclose(maps);
  return hits;
}

}  // namespace velmora::residue

// The binary's allocator: malloc underneath, and every freed block is searched while armed.
void* operator new(std::size_t n) {
  // malloc(0) may return null, which would look like running out of memory.
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void* operator new[](std::size_t n) {
  return operator new(n);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return std::malloc(n == 0 ? 1 : n);
}
void operator delete(void* p) noexcept {
  // Must come before free, while the block may still be read. The usable size can exceed the
  // requested one, so the slack at the end is searched too.
  if (p != nullptr) velmora::residue::checkFreed(p, malloc_usable_size(p));
  std::free(p);
}
void operator delete[](void* p) noexcept {
  operator delete(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  operator delete(p);
}
