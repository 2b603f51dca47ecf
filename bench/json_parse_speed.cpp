// Parsing a hostile JSON source body: 16 MiB of distinct keys, through the JSON extractor, against
// Python's json.load on the same file, both timed best-of-N in one run on this machine.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "catalog/artifact.h"
#include "scrape/extractors.h"

namespace {

using Clock = std::chrono::steady_clock;

// {"k0000000":0,"k0000001":1,...,"data":[{"ip":"203.0.113.9","port":8080}]}: every key distinct, so an
// object that searched its keys linearly would take quadratic time.
std::string makeBody(std::size_t size, std::size_t& keys) {
  std::string body = "{";
  char key[32];
  keys = 0;
  while (body.size() < size - 64) {
    std::snprintf(key, sizeof key, "\"k%07zu\":%zu,", keys, keys % 1000);
    body += key;
    ++keys;
  }
  body += R"("data":[{"ip":"203.0.113.9","port":8080}]})";
  return body;
}

double bestSeconds(int runs, const auto& fn) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    fn();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string file = argc > 1 ? argv[1] : "/tmp/qrl-json-bench.json";
  std::size_t keys = 0;
  const std::string body = makeBody(16u << 20, keys);
  std::ofstream(file, std::ios::binary) << body;

  qrl::catalog::Source source;
  source.ID = 1;
  source.ParserKind = "json";
  source.ParserRule = R"({"list":"data","host":"ip","port":"port"})";
  std::size_t found = 0;
  const double ours = bestSeconds(3, [&] {
    auto got = qrl::scrape::parseJSON(body, source);
    found = got.ok() ? got->size() : 0;
  });
  const std::string command = "python3 -c 'import json,sys; json.load(open(sys.argv[1]))' '" + file + "'";
  const double python = bestSeconds(3, [&] {
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "python3 failed\n");
  });
  std::printf("body: %.1f MiB, %zu distinct keys, proxies found: %zu\n", body.size() / 1048576.0, keys,
              found);
  std::printf("parseJSON:           %.3f s (%.1f MiB/s)\n", ours, body.size() / 1048576.0 / ours);
  std::printf("python3 json.load:   %.3f s (%.1f MiB/s)\n", python, body.size() / 1048576.0 / python);
  std::printf("ratio (ours / python): %.2f\n", ours / python);
  return 0;
}
