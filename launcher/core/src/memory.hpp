#pragma once
// Large byte buffers (chunks of up to 64 MiB) backed by huge pages where the system offers them: a fresh buffer
// is otherwise touched one 4 KiB page fault at a time, which dominates the cost of a chunk on some machines.

#include <cstddef>

namespace cv {

// Asks for huge pages over the whole 2 MiB blocks inside [data, data + size); call it before the bytes are
// first written. Advice only: nothing changes where the system does not offer it.
void advise_huge_pages(void* data, std::size_t size);

}  // namespace cv
