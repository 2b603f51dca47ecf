/*
 * Stores proxies in chunks whose addresses stay fixed, and hands out views that pair shared
 * ownership of the store with a fixed size. A view therefore keeps its proxies alive, while later
 * pushes land beyond its end.
 */
#include "endpoint/pool_view.h"

#include <bit>
#include <cassert>
#include <utility>

namespace qrl::endpoint {

PoolStore::~PoolStore() {
  std::allocator<scrape::Proxy> alloc;
  for (std::size_t chunk = 0; chunk < kChunks && chunks_[chunk] != nullptr; ++chunk) {
    const std::size_t start = chunkStart(chunk);
    // The last chunk may be partly filled, and only constructed proxies may be destroyed: with 100
    // stored, chunk 1 holds 36 of its 128.
    const std::size_t used = size_ > start ? std::min(size_ - start, chunkCapacity(chunk)) : 0;
    std::destroy_n(chunks_[chunk], used);
    alloc.deallocate(chunks_[chunk], chunkCapacity(chunk));
  }
}

std::size_t PoolStore::chunkOf(std::size_t index) {
  // index + kFirstChunk lies in [kFirstChunk << k, kFirstChunk << (k + 1)) for chunk k.
  constexpr auto firstBits = static_cast<std::size_t>(std::bit_width(kFirstChunk));
  // Index 63 gives 127, 7 bits wide, so chunk 0; index 64 gives 128, 8 bits, so chunk 1.
  return static_cast<std::size_t>(std::bit_width(index + kFirstChunk)) - firstBits;
}

void PoolStore::push(scrape::Proxy proxy) {
  const std::size_t chunk = chunkOf(size_);
  if (chunks_[chunk] == nullptr)
    chunks_[chunk] = std::allocator<scrape::Proxy>().allocate(chunkCapacity(chunk));
  // The size grows only after construction succeeds, so a throwing move leaves no unbuilt proxy
  // counted.
  std::construct_at(chunks_[chunk] + (size_ - chunkStart(chunk)), std::move(proxy));
  ++size_;
}

const scrape::Proxy& PoolStore::at(std::size_t index) const {
  const std::size_t chunk = chunkOf(index);
  return chunks_[chunk][index - chunkStart(chunk)];
}

PoolView::PoolView(const std::vector<scrape::Proxy>& proxies) {
  auto store = std::make_shared<PoolStore>();
  for (const auto& proxy : proxies)
    store->push(proxy);
  size_ = store->size();
  store_ = std::move(store);
}

PoolView::PoolView(std::shared_ptr<const PoolStore> store, std::size_t size)
    : store_(std::move(store)), size_(size) {
  assert(size_ == 0 || (store_ && store_->size() >= size_));
}

std::vector<scrape::Proxy> PoolView::toVector(std::size_t limit) const {
  const std::size_t n = limit > 0 && limit < size_ ? limit : size_;
  std::vector<scrape::Proxy> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i)
    out.push_back((*this)[i]);
  return out;
}

}  // namespace qrl::endpoint
