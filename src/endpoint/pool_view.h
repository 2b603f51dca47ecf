// A read-only view of the working pool's first `size()` proxies, over storage that only ever grows at
// its end. Snapshots taken one after another share that storage, so adding results to a pool of any size
// costs only the added proxies, and a snapshot held by a request never sees a later change.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "scrape/proxy.h"

namespace qrl::endpoint {

// Append-only storage in chunks that double in size and never move, so a proxy keeps its address once
// written. One writer appends; readers read only below the size of the view they were handed, which
// the writer published after writing those proxies and never writes again.
class PoolStore {
 public:
  PoolStore() = default;
  ~PoolStore();
  PoolStore(const PoolStore&) = delete;
  PoolStore& operator=(const PoolStore&) = delete;

  // The writer's side.
  void push(scrape::Proxy proxy);
  std::size_t size() const { return size_; }

  const scrape::Proxy& at(std::size_t index) const;

 private:
  static constexpr std::size_t kFirstChunk = 64;
  // Chunk k holds kFirstChunk << k proxies; 48 chunks hold more than any address space.
  static constexpr std::size_t kChunks = 48;

  static std::size_t chunkOf(std::size_t index);
  static std::size_t chunkStart(std::size_t chunk) { return kFirstChunk * ((std::size_t{1} << chunk) - 1); }
  static std::size_t chunkCapacity(std::size_t chunk) { return kFirstChunk << chunk; }

  std::array<scrape::Proxy*, kChunks> chunks_{};
  std::size_t size_ = 0;
};

class PoolView {
 public:
  class Iterator;

  PoolView() = default;
  // A view of its own over a copy of `proxies` (tests and one-off pools).
  explicit PoolView(const std::vector<scrape::Proxy>& proxies);
  // The first `size` proxies of `store`, which must hold at least that many.
  PoolView(std::shared_ptr<const PoolStore> store, std::size_t size);

  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const scrape::Proxy& operator[](std::size_t index) const { return store_->at(index); }
  const scrape::Proxy& front() const { return (*this)[0]; }
  const scrape::Proxy& back() const { return (*this)[size_ - 1]; }
  Iterator begin() const;
  Iterator end() const;

  // The first `limit` proxies (all of them when `limit` is 0) as a list of their own.
  std::vector<scrape::Proxy> toVector(std::size_t limit = 0) const;

 private:
  std::shared_ptr<const PoolStore> store_;
  std::size_t size_ = 0;
};

class PoolView::Iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = scrape::Proxy;
  using difference_type = std::ptrdiff_t;
  using pointer = const scrape::Proxy*;
  using reference = const scrape::Proxy&;

  Iterator() = default;
  Iterator(const PoolView* view, std::size_t index) : view_(view), index_(index) {}
  reference operator*() const { return (*view_)[index_]; }
  pointer operator->() const { return &(*view_)[index_]; }
  Iterator& operator++() {
    ++index_;
    return *this;
  }
  Iterator operator++(int) {
    Iterator before = *this;
    ++index_;
    return before;
  }
  bool operator==(const Iterator& other) const { return index_ == other.index_; }

 private:
  const PoolView* view_ = nullptr;
  std::size_t index_ = 0;
};

inline PoolView::Iterator PoolView::begin() const {
  return {this, 0};
}
inline PoolView::Iterator PoolView::end() const {
  return {this, size_};
}

}  // namespace qrl::endpoint
