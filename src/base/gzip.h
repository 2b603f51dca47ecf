// Streaming gzip (RFC 1952) inflation with an output limit, so a small compressed body can never expand
// into unbounded memory.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qrl {

class GzipInflater {
 public:
  // Output beyond `limit` bytes is not produced; `limitReached()` then tells.
  explicit GzipInflater(std::size_t limit);
  ~GzipInflater();
  GzipInflater(const GzipInflater&) = delete;
  GzipInflater& operator=(const GzipInflater&) = delete;

  // Inflates the next piece of input, appending to `out`. Concatenated gzip members are read one after
  // another. Errors: "gzip: invalid header", "gzip: invalid checksum", "flate: corrupt input".
  Status feed(std::string_view input, std::string& out);
  // After the last input: "unexpected EOF" when the stream stopped inside a member.
  Status finish() const;
  bool limitReached() const { return limitReached_; }
  std::size_t produced() const { return produced_; }

 private:
  struct State;
  std::unique_ptr<State> state_;
  std::size_t limit_;
  std::size_t produced_ = 0;
  bool limitReached_ = false;
};

bool hasGzipMagic(std::string_view data);

// Inflates a whole buffer, producing at most `limit` bytes (check `limitReached` through the flag).
Expected<std::string> gunzip(std::string_view data, std::size_t limit, bool* limitReached = nullptr);

// Compresses as a single gzip member (used for tests, fixtures and uploads).
std::string gzipCompress(std::string_view data);

}  // namespace qrl
