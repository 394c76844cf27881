// What this program uses of the NVIDIA video encoder library's C interface, declared in our own
// terms. The library fills a table of entry points whose first word carries the interface
// version the caller was built for; the entries sit at fixed positions behind two 32-bit words.
#pragma once

#include <cstdint>

namespace nvenc_api {

// The library and its one exported entry, opened at run time.
inline constexpr const char* kLibraryName = "libnvidia-encode.so.1";
inline constexpr const char* kCreateInstanceSymbol = "NvEncodeAPICreateInstance";

using Status = int;  // 0 is success
inline constexpr Status kSuccess = 0;
inline constexpr Status kNoEncodeDevice = 1;
inline constexpr Status kInvalidVersion = 15;

// Version word of a structure: API major | minor << 24 | structure revision << 16 | 7 << 28.
constexpr uint32_t struct_version(uint32_t major, uint32_t minor, uint32_t revision) {
  return major | (minor << 24) | (revision << 16) | (7u << 28);
}
constexpr uint32_t api_major(uint32_t version) { return version & 0xffu; }
constexpr uint32_t api_minor(uint32_t version) { return (version >> 24) & 0x0fu; }

inline constexpr uint32_t kFunctionListVersion13 = struct_version(13, 0, 2);   // 0x7002000d
inline constexpr uint32_t kFunctionListVersion7_1 = struct_version(7, 1, 2);  // 0x71020007
static_assert(kFunctionListVersion13 == 0x7002000du);
static_assert(kFunctionListVersion7_1 == 0x71020007u);

// Positions of the entries this program reads in the table.
enum EntrySlot : unsigned {
  kReconfigureEncoderSlot = 32,
};

// Room for every entry the library may fill, with a wide margin: it writes the whole table.
inline constexpr unsigned kFunctionListEntries = 512;

struct FunctionList {
  uint32_t version;
  uint32_t reserved;
  void* entries[kFunctionListEntries];
};

using CreateInstanceFn = Status (*)(FunctionList* functions);

}  // namespace nvenc_api
