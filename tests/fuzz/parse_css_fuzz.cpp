// Fuzzes the HTML and CSS selector extractor, the HTML parser and selector engine underneath it
// included. The first byte picks the hint and how the rule part becomes the rule: as raw JSON, or as
// newline-separated row, host and port selectors (possibly encoded twice). After the first NUL comes
// the body.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "extract_fuzz_checks.h"
#include "scrape/extractors.h"

namespace {

// The HTML library is not built with the sanitizers, so a read past the end of the body would go
// unnoticed. The body is therefore copied to the very end of a mapping whose next page is
// inaccessible: such a read faults at once.
class GuardedCopy {
 public:
  explicit GuardedCopy(std::string_view text) {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t dataPages = (text.size() + page - 1) / page;
    size_ = (dataPages + 1) * page;
    void* base = mmap(nullptr, size_, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (base == MAP_FAILED) std::abort();
    base_ = static_cast<char*>(base);
    char* guard = base_ + dataPages * page;
    if (mprotect(guard, page, PROT_NONE) != 0) std::abort();
    char* start = guard - text.size();
    if (!text.empty()) std::memcpy(start, text.data(), text.size());
    view_ = std::string_view(start, text.size());
  }
  ~GuardedCopy() { munmap(base_, size_); }
  GuardedCopy(const GuardedCopy&) = delete;
  GuardedCopy& operator=(const GuardedCopy&) = delete;

  std::string_view view() const { return view_; }

 private:
  char* base_ = nullptr;
  std::size_t size_ = 0;
  std::string_view view_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const qrl::fuzz::Input in = qrl::fuzz::splitInput(data, size);
  const std::string_view hint = qrl::fuzz::hintFor(in.control >> 2);
  const std::string rule =
      (in.control & 1) != 0 ? std::string(in.rule)
                            : qrl::fuzz::ruleObject(in.rule, {"row", "host", "port"}, (in.control & 2) != 0);
  const qrl::catalog::Source source = qrl::fuzz::makeSource("css", rule, hint);
  const GuardedCopy body(in.body);
  qrl::fuzz::checkRecords(qrl::scrape::parseCSS(body.view(), source), source.ID, hint);
  return 0;
}
