// The host's video-format names and the kit's video-standard numbers.
#pragma once

#include <span>

struct VideoFormatName {
  const char* text;
  int standard;
  bool report;  // the name stats0 reports for this standard
};

// Every accepted name; fractional rates in their dotted spelling only.
std::span<const VideoFormatName> video_format_names();
