// ArgVector: a process's argument vector packed the way execve(2) reads
// it, every argument's bytes followed by a NUL, in one buffer.
//
// A vector that fills execve's argument space (2 MiB under an 8 MiB stack
// limit) holds about 233,000 empty arguments: as std::string elements that
// is 32 bytes each before any heap, 7.5 MB, where the packed bytes are
// 230 KB and the start's pointer array 1.8 MB, built once from the buffer
// just before the start (Spawn).
//
// An argument that holds a NUL byte cannot travel to a program (it would
// see the text cut short there); such an argument is kept whole beside the
// buffer, so that iteration, messages and the log show it as given, and
// Spawn refuses the vector.
//
// A value type: owned by its holder, moved rather than copied where it is
// large; no locking (read from any number of threads once built).
#pragma once

#include <cstddef>
#include <initializer_list>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavisk {

class ArgVector {
 public:
  ArgVector() = default;
  ArgVector(std::initializer_list<std::string_view> args);
  ArgVector(const std::vector<std::string>& args);  // NOLINT(google-explicit-constructor)

  void push_back(std::string_view arg);
  // Every argument of `other`, in order, after those already here.
  void Append(const ArgVector& other);
  // An argument written in place: Open gives the buffer, whose end is where
  // the new argument starts; the caller appends the argument's bytes to it
  // (and nothing else), then calls Close. Between the two the vector is not
  // read; a vector left open is only destroyed or assigned.
  std::string* Open();
  void Close();

  size_t size() const { return count_; }
  bool empty() const { return count_ == 0; }
  // The packed bytes, each argument's NUL included.
  size_t packed_bytes() const { return bytes_.size(); }
  // Whether an argument holds a NUL byte.
  bool has_nul() const { return !withNul_.empty(); }

  // Each argument in order, as a view into the vector (valid until it
  // changes). An argument without a NUL byte is followed by a NUL in memory,
  // so its data() is the C string that execve takes.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::string_view;
    using difference_type = std::ptrdiff_t;
    using pointer = const std::string_view*;
    using reference = std::string_view;

    const_iterator() = default;
    std::string_view operator*() const { return cur_; }
    const_iterator& operator++();
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++*this;
      return old;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.index_ == b.index_; }

   private:
    friend class ArgVector;
    const_iterator(const ArgVector* v, size_t index);
    void load();

    const ArgVector* v_ = nullptr;
    size_t index_ = 0;
    size_t pos_ = 0;   // offset of the argument in the buffer
    size_t next_ = 0;  // first entry of withNul_ not before index_
    std::string_view cur_;
  };
  using iterator = const_iterator;
  using value_type = std::string_view;

  const_iterator begin() const { return const_iterator(this, 0); }
  const_iterator end() const { return const_iterator(this, count_); }

  std::vector<std::string> ToVector() const;

  friend bool operator==(const ArgVector& a, const ArgVector& b) {
    return a.count_ == b.count_ && a.bytes_ == b.bytes_ && a.withNul_ == b.withNul_;
  }
  friend bool operator==(const ArgVector& a, const std::vector<std::string>& b);

 private:
  std::string bytes_;
  size_t count_ = 0;
  // The arguments that hold a NUL byte, by index ascending; each stands in
  // the buffer as an empty argument.
  std::vector<std::pair<size_t, std::string>> withNul_;
  size_t open_ = 0;  // where the argument being written starts
};

}  // namespace tavisk
