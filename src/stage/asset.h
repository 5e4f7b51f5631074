// The install manifest's records: what staging reads (manifest.h) and what
// the staging driver puts in place (staging.h). Plain values, copied freely.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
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

// One completed staging step, as the staging driver reports it to an
// observer (the host's verbose log). Only steps that succeeded are
// reported: a failing one ends staging with its error instead.
struct StageEvent {
  enum class Kind {
    kFetched,        // url, bytes, duration: downloaded and its digest matched the pin
    kUnpacked,       // url, path (the directory unpacked into), exec_path
    kPlaced,         // url, path (execAbs), mode
    kAlreadyStaged,  // url, path (execAbs): marker and file present, nothing fetched
    kInstallStep,    // path (the program), args, duration: exited 0
    kWaiting,        // path (the app root, "." for ""): another start holds its lock
  };
  Kind kind = Kind::kFetched;
  std::string url;
  std::string path;
  std::string exec_path;
  int64_t bytes = 0;
  unsigned mode = 0;
  std::vector<std::string> args;
  std::chrono::milliseconds duration{0};
};

// Called on the staging thread once per step, in order; may be empty.
// kWaiting comes before any other step, at most once.
using StageObserver = std::function<void(const StageEvent&)>;

}  // namespace tavisk::stage
