#include "stage/archive.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <exception>
#include <thread>

#include "common/fd.h"
#include "common/text.h"
#include "process/env.h"
#include "process/run.h"
#include "stage/files.h"
#include "stage/step.h"

namespace tavisk::stage {
namespace {

// A listing line may hold up to 1 MiB, its line end included.
constexpr size_t kMaxListingLine = 1 << 20;

// The name test of one trimmed, non-empty listing line.
Error checkMemberName(std::string_view name) {
  if (name[0] == '/') return Error::New("unsafe absolute path " + Quote(name) + " in archive");
  size_t i = 0;
  while (i <= name.size()) {
    size_t j = name.find('/', i);
    if (j == std::string_view::npos) j = name.size();
    if (name.substr(i, j - i) == "..") return Error::New("unsafe traversal path " + Quote(name) + " in archive");
    i = j + 1;
  }
  return Error();
}

}  // namespace

listingCheck::listingCheck()
    : lines_(kMaxListingLine, [this](std::string_view line) {
        std::string_view name = TrimSpace(line);
        if (name.empty()) return true;
        first_ = checkMemberName(name);
        return first_.ok();
      }) {}

Error listingCheck::Finish() {
  lines_.Finish();
  if (lines_.too_long()) return Error::New("tar listing: line too long");
  return first_;
}

Error assertSafeArchive(const Context& parent, const std::string& archive) {
  Result<std::string> tar = LookPath("tar", PathEnv());
  if (!tar.ok()) return Error::Wrapf("tar -tzf (list): ", tar.error());
  ProcessSpec spec;
  spec.path = *tar;
  spec.argv = {"tar", "-tzf", archive};
  spec.env = CurrentEnviron();
  containStagingChild(&spec);
  CancelHandle cancel;
  Context ctx = Context::WithTimeout(parent, stepTimeout, &cancel);
  // The whole listing is read, also past an offending line: a failing tar
  // must fail as such, whatever the names it printed first.
  listingCheck check;
  capBuffer dropped(0);
  ProcessOutcome o = RunProcess(ctx, spec, &check, &dropped);
  if (Error e = ClassifyOutcome(o).failure) return Error::Wrapf("tar -tzf (list): ", e);
  return check.Finish();
}

namespace {

// While tar unpacks, writes back what it has written so far every
// kWritebackEvery, so that the sync that makes the members durable has
// little left to write: unpacking is bound by decompression, and the disk
// writes run beside it. Best effort: without a thread, or when a syncfs
// fails, the final sync does all the work and reports any failure.
class backgroundWriteback {
 public:
  static constexpr std::chrono::milliseconds kWritebackEvery{100};

  explicit backgroundWriteback(const std::string& dir)
      : fd_(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (!fd_) return;
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::exception&) {
      // No thread (EAGAIN) or no memory for its state: the final sync
      // does all the work.
    }
  }
  ~backgroundWriteback() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    cv_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  backgroundWriteback(const backgroundWriteback&) = delete;
  backgroundWriteback& operator=(const backgroundWriteback&) = delete;

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    while (!cv_.wait_for(lock, kWritebackEvery, [this] { return stop_; })) {
      lock.unlock();
      (void)::syncfs(fd_.get());
      lock.lock();
    }
  }

  UniqueFd fd_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace

Error extractTarGz(const Context& ctx, const std::string& archive, const std::string& dir) {
  if (Error e = assertSafeArchive(ctx, archive)) return e;
  // An empty app root is the working directory.
  const std::string target = dir.empty() ? "." : dir;
  if (Error e = mkdirAll(target)) return e;
  backgroundWriteback writeback(target);
  return runStep(ctx, LookPath("tar", PathEnv()), {"tar", "-xzf", archive, "-C", target}, stepTimeout, "tar -xzf");
}

}  // namespace tavisk::stage
