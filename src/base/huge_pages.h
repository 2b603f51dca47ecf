// Large, freshly allocated buffers that are written once from end to end (the records of a body with
// hundreds of thousands of addresses, say) spend most of their time in page faults when every 4 KiB page
// faults on its own. Where the system allows transparent huge pages on request, asking for them for such
// a buffer makes one fault cover 2 MiB.
#pragma once

#include <cstddef>

namespace qrl {

// Asks for huge pages for the whole 2 MiB-aligned pages inside [data, data + bytes). Only a hint: nothing
// changes in what the memory holds or who owns it, and a system that refuses it is not an error. Buffers
// smaller than a few huge pages are left alone.
void adviseHugePages(void* data, std::size_t bytes);

}  // namespace qrl
