#include "shell/working_set.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdio>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace velmora::shell {

namespace {

// Clean pages of mapped files only: anonymous memory would have to go to swap, and the
// kernel reclaims a file's pages without writing anything.
void pageOutMappedFiles() {
#if defined(MADV_PAGEOUT)
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (!maps) return;
  char line[4096];
  while (std::fgets(line, sizeof line, maps)) {
    std::uintptr_t begin = 0, end = 0;
    char perms[8] = {};
    unsigned long long offset = 0;
    char device[16] = {};
    unsigned long long inode = 0;
    if (std::sscanf(line, "%lx-%lx %7s %llx %15s %llu", &begin, &end, perms, &offset, device, &inode) != 6) continue;
    // Inode 0 is anonymous memory (or a special mapping); a writable shared mapping may
    // hold dirty pages that other processes see.
    if (inode == 0 || (perms[1] == 'w' && perms[3] == 's')) continue;
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_PAGEOUT);
  }
  std::fclose(maps);
#endif
}

}  // namespace

void trimWorkingSet() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
  pageOutMappedFiles();
}

}  // namespace velmora::shell
