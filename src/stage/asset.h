// The install manifest's records: what staging reads (manifest.h) and what
// placement puts in place (place.h). Plain values, copied freely.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavisk::stage {

// One asset of the install manifest.
struct installAsset {
  std::string role;
  std::string os;
  std::string arch;
  std::string url;
  std::string sha256;
  std::string unpack;
  std::string exec_path;
  int64_t order = 0;
  std::vector<std::string> args;
};

// The whole install manifest.
struct installSpec {
  int64_t schema = 0;
  std::string app;
  std::string version;
  std::string command;
  std::vector<installAsset> assets;
};

}  // namespace tavisk::stage
