// The frame reader of --raw, which prints a reply as it was received.
#pragma once

#include <cstddef>
#include <string>

#include "common/error.h"
#include "ipc/frame.h"

namespace tavisk::client {

// A reader that keeps a copy of every byte it passes on, so that the exact
// frame (header and body) read by ReadFrame is at hand for --raw. The copy
// is bounded by what ReadFrame reads: a header and at most MaxFrameSize.
class RecordingReader : public ipc::Reader {
 public:
  explicit RecordingReader(ipc::Reader& inner) : inner_(inner) {}
  Result<size_t> Read(char* buf, size_t len) override;
  // The bytes read since the last Reset.
  const std::string& seen() const { return seen_; }
  void Reset() { seen_.clear(); }

 private:
  ipc::Reader& inner_;
  std::string seen_;
};

}  // namespace tavisk::client
