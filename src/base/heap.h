// The allocator's own figures, read at a pace their cost allows.
#pragma once

#include <malloc.h>

namespace mw {

// mallinfo2 as glibc gives it. A reading walks every free chunk of each
// arena under that arena's lock: on a large, fragmented heap it takes a
// quarter of a second, while every thread allocating there waits. So a
// reading is kept, and taken again only once a second and 200 times what
// the last one cost have passed.
struct mallinfo2 PacedMallinfo();

}  // namespace mw
