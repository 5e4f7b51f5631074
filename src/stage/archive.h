// Archive assets: a gzip'd tar archive is unpacked into the app root only
// after every member name was tested, from the listing of `tar -tzf`.
//
// Runs on the start-up thread; `tar` runs as a child process that is
// always waited for, bounded to 120 seconds per run.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "process/sink.h"

namespace tavisk::stage {

// Tests the member names of `archive`, then unpacks it into `dir` with
// `tar -xzf archive -C dir`. The staging driver syncs the members
// afterwards. tar's combined output in the failure message is cut at
// maxStepOutputBytes (stage/step.h), marked " [output truncated]".
Error extractTarGz(const Context& ctx, const std::string& archive, const std::string& dir);

// Lists `archive` with `tar -tzf` and refuses absolute member names and
// names with a ".." piece. The listing is checked as it streams in, so
// memory stays bounded by one line (1 MiB) however long tar's output; tar's
// standard error is read and dropped. A failing listing fails as such
// ("tar -tzf (list): %w") whatever its names.
Error assertSafeArchive(const Context& ctx, const std::string& archive);

// The name test of assertSafeArchive, fed a listing in pieces of any size:
// lines split at "\n" (a "\r" before it dropped, a last line without one
// counted); a line longer than 1 MiB, its end included, is an error. The
// first offending line decides; the rest of the listing is accepted and
// dropped. Not copyable (it hands a pointer to itself to its line sink).
class listingCheck final : public OutputSink {
 public:
  listingCheck();
  listingCheck(const listingCheck&) = delete;
  listingCheck& operator=(const listingCheck&) = delete;
  size_t Write(std::string_view p) override { return lines_.Write(p); }
  // The verdict once the listing has ended: the empty error when every
  // line passed.
  Error Finish();

 private:
  Error first_;  // the first unsafe name
  LineSink lines_;
};

}  // namespace tavisk::stage
