// Archive assets: a gzip'd tar archive is unpacked into the app root only
// after every member was tested, from the verbose listing of `tar -tvzf`:
// its name, its type and, for a link, its target. What an archive holds is
// data: it may add files, directories and links that stay inside the app
// root, and nothing else.
//
// Runs on the start-up thread; `tar` runs as a child process that is
// always waited for, bounded to 120 seconds per run.
#pragma once

#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/fd.h"
#include "process/sink.h"

namespace tavisk::stage {

// The syncfs(2) of the write-back passes that run while tar unpacks; tests
// pass one that fails.
using syncFsFn = int (*)(int fd);

// Unpacked members that are not yet durable. Holds the app root open from
// before tar ran, so that its Sync sees every write-back error of the
// unpacking, also one that a sync elsewhere saw first (the kernel reports
// such an error once per open file). Move-only; one owning thread.
class unpackedArchive {
 public:
  unpackedArchive(std::string dir, UniqueFd fd) : dir_(std::move(dir)), fd_(std::move(fd)) {}
  // syncfs of the app root's file system through that descriptor.
  Error Sync();

 private:
  std::string dir_;
  UniqueFd fd_;
};

// Tests the members of `archive` (assertSafeArchive), then unpacks it into
// `dir` ("" is the working directory) with `tar -xzf archive -C dir
// --no-same-owner --no-same-permissions --no-overwrite-dir`: owners are
// never restored, setuid, setgid and sticky bits never set, and a
// directory that already exists (the app root itself, through a "./"
// member) keeps its mode and owner. As root, group and other write bits
// that tar left on a listed file or new directory (under a permissive
// umask) are cleared afterwards, reaching each member without following a
// link. While tar runs, `backgroundSync` writes back what it has written
// every 100 ms; the first error of those passes fails the unpacking.
// tar's combined output in the failure message is cut at
// maxStepOutputBytes (stage/step.h), marked " [output truncated]".
Result<unpackedArchive> extractTarGz(const Context& ctx, const std::string& archive, const std::string& dir,
                                     syncFsFn backgroundSync = nullptr);

// Lists `archive` with `tar -tvzf` (numeric owners, C-quoted names, the C
// locale) and checks each member with listingCheck. The listing is checked
// as it streams in, so memory stays bounded by one line (1 MiB) and the
// names listingCheck keeps; tar's standard error is read and dropped. A
// failing listing fails as such ("tar -tzf (list): %w") whatever its
// members.
Error assertSafeArchive(const Context& ctx, const std::string& archive);

// The member test of assertSafeArchive, fed a verbose listing in pieces of
// any size: lines split at "\n" (a "\r" before it dropped, a last line
// without one counted, empty lines skipped); a line longer than 1 MiB, its
// end included, is an error, as is a line that is not a member's. A member
// is refused, with its name in the message, when:
//  - its name is absolute or has a ".." element;
//  - it is ".staged" or under it (the markers are the adapter's alone), or
//    is "install.json" or "manifest.json" at the top (the daemon's files);
//  - its path goes through a symbolic link that an earlier member made;
//  - it is anything but a regular file, a directory or a link (a device, a
//    FIFO, a socket, a volume label...);
//  - it is a symbolic link whose target is absolute, has a ".." after
//    another element, or climbs, from the link's own directory, above the
//    root; or a hard link whose target (named from the root, as tar names
//    it) is absolute, has a ".." element, or is or goes through a symbolic
//    link member.
// The first refused member decides; the rest of the listing is accepted
// and dropped. Not copyable (it hands a pointer to itself to its line
// sink).
class listingCheck final : public OutputSink {
 public:
  // A regular file or directory whose listed mode gives group or other
  // write: its name cleaned ("." for the root), in listing order.
  struct writableMember {
    std::string name;
    bool dir = false;
  };

  listingCheck();
  listingCheck(const listingCheck&) = delete;
  listingCheck& operator=(const listingCheck&) = delete;
  size_t Write(std::string_view p) override { return lines_.Write(p); }
  // The verdict once the listing has ended: the empty error when every
  // member passed.
  Error Finish();
  // Valid after a Finish that passed.
  const std::vector<writableMember>& writable() const { return writable_; }

 private:
  Error checkLine(std::string_view line);
  // The first symbolic link member so far that `clean` goes through (or,
  // with `orAtEnd`, is); "" when none.
  std::string linkOnTheWay(const std::string& clean, bool orAtEnd) const;
  // Counts one more kept name of `n` bytes against the bound.
  bool remember(size_t n);

  Error first_;                            // the first refused member
  std::unordered_set<std::string> links_;  // symbolic link members so far, cleaned
  std::vector<writableMember> writable_;
  size_t remembered_ = 0;  // what links_ and writable_ cost, names and entries
  LineSink lines_;
};

}  // namespace tavisk::stage
