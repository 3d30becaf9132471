/*
 * Raises the process's soft descriptor limit as far as allowed and counts its open descriptors.
 * When the hard limit is unlimited, the kernel maximum from /proc/sys/fs/nr_open is used instead.
 */
#include "descriptor_limit.h"

#include <dirent.h>
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>

namespace http::engine {
namespace {

// The most descriptors the kernel lets one process have; 0 when unknown.
rlim_t kernelMaximum() {
  FILE* f = std::fopen("/proc/sys/fs/nr_open", "re");
  if (!f) return 0;
  unsigned long long value = 0;
  const bool read = std::fscanf(f, "%llu", &value) == 1;
  std::fclose(f);
  return read ? static_cast<rlim_t>(value) : 0;
}

}  // namespace

size_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return SIZE_MAX;
  rlim_t wanted = limit.rlim_max;
  // An unlimited hard limit gives way to the kernel maximum, so the soft limit gets a finite
  // number; if that maximum is unreadable, the wanted value stays unlimited.
  if (wanted == RLIM_INFINITY) {
    if (const rlim_t most = kernelMaximum(); most != 0) wanted = most;
  }
  if (limit.rlim_cur != RLIM_INFINITY && limit.rlim_cur < wanted) {
    const rlimit raised{wanted, limit.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit.rlim_cur = wanted;
  }
  if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= SIZE_MAX) return SIZE_MAX;
  return static_cast<size_t>(limit.rlim_cur);
}

size_t openDescriptors() {
  DIR* dir = ::opendir("/proc/self/fd");
  if (!dir) return 0;
  size_t count = 0;
  // Names starting with a dot are "." and "..", which are not descriptors.
  while (const dirent* entry = ::readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  ::closedir(dir);
  return count > 0 ? count - 1 : 0;  // not the listing's own
}

}  // namespace http::engine
