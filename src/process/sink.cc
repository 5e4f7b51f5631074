/*
 * capBuffer keeps the first `limit` bytes of a stream and counts the rest as accepted, moving from
 * a growing string to a string reserved at frame size, then to a lent LargeBlock; LineSink cuts a
 * stream into lines for a callback and drops everything once it stops.
 */
#include "process/sink.h"

#include <algorithm>
#include <cstring>

namespace tavisk {

size_t capBuffer::Write(std::string_view p) {
  // Room is zero or negative once the limit is reached; with limit 10 and 8 held, a 5-byte write
  // keeps 2 bytes and sets truncated.
  const int64_t room = limit_ - static_cast<int64_t>(size_);
  if (room > 0 && static_cast<int64_t>(p.size()) <= room) {
    append(p);
  } else if (room > 0) {
    append(p.substr(0, static_cast<size_t>(room)));
    truncated_ = true;
  } else if (!p.empty()) {
    truncated_ = true;
  }
  return p.size();
}

// p fits within the limit.
void capBuffer::append(std::string_view p) {
  if (p.empty()) return;
  const size_t want = size_ + p.size();
  // The move to a block happens at most once: the policy must be lent, the total must pass
  // kHeapCaptureBytes and the whole limit must fit one block; if no block is granted, the string
  // keeps growing.
  if (!block_ && blocks_ != nullptr && want > kHeapCaptureBytes && limit_ <= static_cast<int64_t>(kLargeBlockBytes)) {
    block_ = blocks_->AcquireLargeBlock();
    if (block_) {
      std::memcpy(block_.data(), small_.data(), size_);
      std::string().swap(small_);
    }
  }
  if (block_) {
    std::memcpy(block_.data() + size_, p.data(), p.size());
  } else {
    const size_t heap_size = std::min(kHeapCaptureBytes, static_cast<size_t>(limit_));
    // Reserved once at frame size when output passes the small size, so later appends do not
    // reallocate.
    if (want > kSmallCaptureBytes && want <= heap_size && small_.capacity() < heap_size) small_.reserve(heap_size);
    small_.append(p);
  }
  size_ = want;
}

std::string capBuffer::Take() {
  std::string out;
  if (block_) {
    out.assign(block_.data(), size_);
    block_.reset();
  } else {
    out = std::move(small_);
    // A moved-from string has an unspecified state, so it is cleared.
    small_.clear();
  }
  size_ = 0;
  return out;
}

size_t LineSink::Write(std::string_view p) {
  const size_t n = p.size();
  while (!stopped_ && !p.empty()) {
    const size_t nl = p.find('\n');
    const std::string_view piece = p.substr(0, nl);
    // The line end must still fit, also for a last line that never gets one.
    if (pending_.size() + piece.size() + 1 > max_line_) {
      too_long_ = true;
      stop();
      break;
    }
    if (nl == std::string_view::npos) {
      pending_.append(piece);
      break;
    }
    p.remove_prefix(nl + 1);
    // With nothing pending, the line is handed over from the writer's bytes uncopied.
    if (pending_.empty()) {
      emit(piece);
    } else {
      pending_.append(piece);
      std::string line = std::move(pending_);
      pending_.clear();
      emit(line);
    }
  }
  return n;
}

void LineSink::Finish() {
  if (stopped_) return;
  if (!pending_.empty()) {
    std::string line = std::move(pending_);
    pending_.clear();
    emit(line);
  }
  stop();
}

void LineSink::emit(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  if (!on_line_(line)) stop();
}

void LineSink::stop() {
  stopped_ = true;
  std::string().swap(pending_);
}

}  // namespace tavisk
