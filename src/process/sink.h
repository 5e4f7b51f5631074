// Output sinks: where the pump of RunProcess puts the bytes of one output
// stream of a child, as they arrive.
//
// A sink always takes every byte it is given, so the child never blocks on
// a full pipe and never sees a write error because of a limit; what a sink
// keeps is its own business. Each sink has one writer (the pump of one run,
// on the caller's thread) and is read after RunProcess has returned; no
// sink takes a lock of its own (a capBuffer takes the block pool's once
// when it moves to a block).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "common/memory.h"

namespace tavisk {

class OutputSink {
 public:
  virtual ~OutputSink() = default;
  // Takes the whole of p and returns p.size(). Throws nothing but what
  // allocation throws.
  virtual size_t Write(std::string_view p) = 0;

 protected:
  OutputSink() = default;
  OutputSink(const OutputSink&) = default;
  OutputSink& operator=(const OutputSink&) = default;
};

// Holds at most `limit` bytes of one output stream; the rest is counted as
// accepted and dropped, setting `truncated`, which is never cleared.
//
// Where the bytes go is chosen for megabytes of output, written once and
// not into memory faulted in afresh on every call:
// - the first kSmallCaptureBytes into a string that grows as usual;
// - past that, up to kHeapCaptureBytes, into the same string, grown to that
//   size at once (malloc's arenas keep such buffers resident between
//   calls). Output that can still become a reply payload (a reply frame
//   holds at most 1 MiB) stays in a string that Take hands over uncopied;
// - past that, when the limit fits one and the buffer was lent a memory
//   policy, into one of its LargeBlocks, copied there once; otherwise the
//   string keeps growing.
// The policy, when given, must outlive the buffer.
// Move-only: a move takes the storage along, and a capture of megabytes is
// never copied by accident.
class capBuffer final : public OutputSink {
 public:
  static constexpr size_t kSmallCaptureBytes = 64 * 1024;
  // Output up to a frame's size may still become a reply payload.
  static constexpr size_t kHeapCaptureBytes = kMaxFrameBytes;

  explicit capBuffer(int64_t limit, MemoryPolicy* blocks = nullptr) : blocks_(blocks), limit_(limit) {}
  capBuffer(const capBuffer&) = delete;
  capBuffer& operator=(const capBuffer&) = delete;
  capBuffer(capBuffer&& o) noexcept
      : OutputSink(o),
        blocks_(o.blocks_),
        small_(std::move(o.small_)),
        block_(std::move(o.block_)),
        size_(std::exchange(o.size_, 0)),
        limit_(o.limit_),
        truncated_(o.truncated_) {}
  capBuffer& operator=(capBuffer&& o) noexcept {
    blocks_ = o.blocks_;
    small_ = std::move(o.small_);
    block_ = std::move(o.block_);
    size_ = std::exchange(o.size_, 0);
    limit_ = o.limit_;
    truncated_ = o.truncated_;
    return *this;
  }

  size_t Write(std::string_view p) override;
  // Valid until the next Write, move or destruction.
  std::string_view Bytes() const { return block_ ? std::string_view(block_.data(), size_) : std::string_view(small_); }
  // Moves the bytes out, leaving the buffer empty (its truncated flag
  // stays); a copy when they are in a block.
  std::string Take();
  // Whether the bytes are in a LargeBlock, where Take copies them.
  bool InBlock() const { return static_cast<bool>(block_); }
  bool truncated() const { return truncated_; }

 private:
  void append(std::string_view p);

  MemoryPolicy* blocks_ = nullptr;  // lends block_; null: no blocks
  std::string small_;
  LargeBlock block_;  // when set, it holds all size_ bytes and small_ none
  size_t size_ = 0;
  int64_t limit_;
  bool truncated_ = false;
};

// Splits a stream into lines at "\n" and hands each line to `on_line`
// without its end (a "\r" right before the "\n" goes too); Finish hands
// over a last line that has no "\n". Memory stays bounded by one line: a
// line may be up to `max_line` bytes with its "\n" (a last line without one
// must leave room for it), and only a line split across writes is copied.
//
// The scan stops at a longer line (too_long() turns true and that line is
// not handed over) or when `on_line` returns false; either way the rest of
// the stream is accepted and dropped, so the writer can run to its end.
class LineSink final : public OutputSink {
 public:
  using LineFn = std::function<bool(std::string_view line)>;
  LineSink(size_t max_line, LineFn on_line) : max_line_(max_line), on_line_(std::move(on_line)) {}
  size_t Write(std::string_view p) override;
  // The end of the stream. Calling it again does nothing.
  void Finish();
  bool too_long() const { return too_long_; }

 private:
  void emit(std::string_view line);
  void stop();

  size_t max_line_;
  LineFn on_line_;
  std::string pending_;  // the unfinished line, without its end
  bool stopped_ = false;
  bool too_long_ = false;
};

}  // namespace tavisk
