// Output sinks: where the pump of RunProcess puts the bytes of one output
// stream of a child, as they arrive.
//
// A sink always takes every byte it is given, so the child never blocks on
// a full pipe and never sees a write error because of a limit; what a sink
// keeps is its own business. Each sink has one writer (the pump of one run,
// on the caller's thread) and is read after RunProcess has returned; no
// sink takes a lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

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
class capBuffer final : public OutputSink {
 public:
  explicit capBuffer(int64_t limit) : limit_(limit) {}
  size_t Write(std::string_view p) override;
  const std::string& Bytes() const { return buf_; }
  std::string String() const { return buf_; }
  // Moves the bytes out, leaving the buffer empty (its truncated flag stays).
  std::string Take() { return std::move(buf_); }
  bool truncated() const { return truncated_; }

 private:
  std::string buf_;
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
