// The relay's command line from arbitrary bytes: arguments separated by NUL bytes (argv[0]
// included), at most eight of them.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "relay_args.h"

namespace {
FILE* sink() {
  static FILE* f = std::fopen("/dev/null", "w");
  return f;
}

bool inside(const char* p, const relay_args& a) {
  return p >= a.address && p < a.address + sizeof a.address && std::memchr(p, '\0', a.address + sizeof a.address - p);
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1);
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == '\0') {
      if (words.size() == 8)
        break;
      words.emplace_back();
    } else {
      words.back().push_back(static_cast<char>(data[i]));
    }
  }
  std::vector<char*> argv;
  for (auto& w : words)
    argv.push_back(w.data());
  argv.push_back(nullptr);

  static relay_args args;  // 4 KiB of address text: kept off the stack as in the program
  if (relay_parse_args(static_cast<int>(words.size()), argv.data(), args, sink())) {
    if (words.size() != 4 || !inside(args.group, args) || (args.interface != nullptr && !inside(args.interface, args)))
      std::abort();
  }
  return 0;
}
