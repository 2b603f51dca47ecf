// Starting threads without letting a lack of system resources end the process: a refused thread is a
// value the caller handles (fewer workers, a failed task), never an exception out of a worker.
#pragma once

#include <functional>
#include <optional>
#include <thread>

namespace qrl {

// A running thread, or none when the system refused to start one. An exception escaping `body` ends
// that thread alone, never the process.
std::optional<std::thread> tryStartThread(std::function<void()> body);

#ifdef QRL_TEST_HOOKS
// Test builds only: lets the next `allowed` starts succeed and refuses every later one, as a system out of
// threads would; a negative value lifts the limit.
void limitThreadStartsForTesting(long allowed);
#endif

}  // namespace qrl
