// The process's budget of open files. Every proxy test holds sockets, and the soft limit a desktop
// session starts with (often 1,024) is far below what a thousand parallel tests need.
#pragma once

#include <cstddef>

#include "base/context.h"

namespace qrl {

// Raises the soft limit on open files to the hard limit; returns the soft limit now in force.
std::size_t raiseDescriptorLimit();

// Descriptors this process may still open: the soft limit less those open now.
std::size_t freeDescriptors();

// How many of `wanted` parallel workers fit in the free descriptors when each needs `perWorker` and
// `reserve` stay free for everything else; at least one.
std::size_t workersForDescriptors(std::size_t wanted, std::size_t perWorker, std::size_t reserve);

// socket(2) that waits (observing `ctx`) while the process or the system is out of descriptors, so a
// shortage delays a connection instead of failing it. -1 with errno set when it fails for another
// reason or `ctx` ends.
int openSocketWaiting(const ContextPtr& ctx, int domain, int type, int protocol);

// Whether a failed socket(2) or accept(2) failed for lack of descriptors or memory: a wait may cure it.
bool isDescriptorShortage(int err);

// How long to wait before an opening that failed for lack of descriptors is tried again.
Clock::duration descriptorRetryPause();

}  // namespace qrl
