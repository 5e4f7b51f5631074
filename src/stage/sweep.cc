#include "stage/sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <memory>
#include <string_view>

#include "common/fd.h"
#include "stage/fetch.h"

namespace tavisk::stage {

int sweepStaleDownloads(const std::string& dir, std::chrono::seconds minAge) {
  std::unique_ptr<DIR, int (*)(DIR*)> dir_handle(::opendir(dir.c_str()), ::closedir);
  if (!dir_handle) return 0;
  DIR* d = dir_handle.get();
  const uid_t me = ::geteuid();
  const time_t now = ::time(nullptr);
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name.rfind(kDownloadPrefix, 0) != 0) continue;
    const std::string path = dir + "/" + std::string(name);
    // O_NOFOLLOW and the checks below make sure that only a regular file
    // of ours is judged, never what a link points at.
    UniqueFd fd(::openat(::dirfd(d), e->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) continue;
    struct stat st;
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != me) continue;
    if (now - st.st_mtime < minAge.count()) continue;
    // A live download holds the lock; never wait for it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Unlink the name only while it still names the file judged above.
    struct stat now_st;
    if (::fstatat(::dirfd(d), e->d_name, &now_st, AT_SYMLINK_NOFOLLOW) != 0 || now_st.st_dev != st.st_dev ||
        now_st.st_ino != st.st_ino) {
      continue;
    }
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  return removed;
}

}  // namespace tavisk::stage
