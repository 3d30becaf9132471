#pragma once
// The process's descriptor limit, raised once at start, and what the
// process holds open at that moment.
#include <cstddef>

namespace http::engine {

// Raises the soft RLIMIT_NOFILE to the hard one (to what the kernel allows a
// process, fs.nr_open, when the hard one is unlimited): a shell hands out
// 1024 by default, which a few hundred browsers' kept connections use up,
// while the hard limit is far above. A limit that cannot be raised stays as
// it was, silently. Returns the soft limit now in force (SIZE_MAX: none).
size_t raiseDescriptorLimit();

// Descriptors open in the process now; 0 when that cannot be read (listing
// /proc/self/fd takes a descriptor for a moment, which a process at its
// limit does not have).
size_t openDescriptors();

}  // namespace http::engine
