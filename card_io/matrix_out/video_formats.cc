#include "video_formats.h"

namespace {

// clang-format off
constexpr VideoFormatName kNames[] = {
    {"pal", 89, true}, {"625i50", 89, false},
    {"ntsc", 88, true}, {"525i29", 88, false}, {"525i29.97", 88, false},
    {"720p23", 80, false}, {"720p23.98", 80, true}, {"720p24", 81, true}, {"720p25", 82, true},
    {"720p29", 83, false}, {"720p29.97", 83, true}, {"720p30", 84, true}, {"720p50", 85, true},
    {"720p59", 86, false}, {"720p59.94", 86, true}, {"720p60", 87, true},
    {"1080p23", 70, false}, {"1080p23.98", 70, true}, {"1080p24", 71, true}, {"1080p25", 72, true},
    {"1080p29", 73, false}, {"1080p29.97", 73, true}, {"1080p30", 74, true},
    {"1080psf23", 75, false}, {"1080psf23.98", 75, true}, {"1080psf24", 76, true},
    {"1080psf25", 77, true}, {"1080psf29", 78, false}, {"1080psf29.97", 78, true},
    {"1080psf30", 79, true},
    {"1080i50", 67, true}, {"1080i59", 68, false}, {"1080i59.94", 68, true}, {"1080i60", 69, true},
    {"1080p50", 56, true}, {"1080p50b", 57, true}, {"1080p59", 58, false},
    {"1080p59.94", 58, true}, {"1080p59b", 59, false}, {"1080p59.94b", 59, true},
    {"1080p60", 60, true}, {"1080p60b", 61, true},
    {"2160p50", 50, true}, {"2160p50b", 51, true}, {"2160p59", 52, false},
    {"2160p59.94", 52, true}, {"2160p59b", 53, false}, {"2160p59.94b", 53, true},
    {"2160p60", 54, true}, {"2160p60b", 55, true},
    {"2160p23", 62, false}, {"2160p23.98", 62, true}, {"2160p24", 63, true}, {"2160p25", 64, true},
    {"2160p29", 65, false}, {"2160p29.97", 65, true}, {"2160p30", 66, true},
};
// clang-format on

}  // namespace

std::span<const VideoFormatName> video_format_names() { return kNames; }
