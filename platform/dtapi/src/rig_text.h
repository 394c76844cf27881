// The rig description: text in, cards and ports out.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "kit.h"

namespace dtkit {

// The rig a process starts with when no rig file is named.
const std::string& rig_default_text();

struct Rig {
  std::vector<std::unique_ptr<Card>> cards;
  std::vector<dtrig::Fault> faults;
};

// Parses a rig description. On an error `rig` is left as it was and `error` names the line.
bool rig_parse(const std::string& text, Rig& rig, std::string* error);

}  // namespace dtkit
