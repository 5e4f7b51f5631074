/*
 * Packs arguments into one buffer, each followed by a NUL. push_back and Append both go through
 * the same layout. Close counts the argument just written and, when it holds a NUL, moves its text
 * aside to withNul_, leaving an empty slot in the buffer. The iterator walks the buffer by offset
 * with strlen and checks withNul_ by index for the set-aside arguments.
 */
#include "process/arg_vector.h"

#include <cstring>

namespace tavisk {

ArgVector::ArgVector(std::initializer_list<std::string_view> args) {
  for (std::string_view a : args) push_back(a);
}

ArgVector::ArgVector(const std::vector<std::string>& args) {
  for (const std::string& a : args) push_back(a);
}

void ArgVector::push_back(std::string_view arg) {
  Open()->append(arg);
  Close();
}

void ArgVector::Append(const ArgVector& other) {
  if (&other == this) {
    // The copy is the point: appending to itself would read what it grows.
    const ArgVector copy = other;  // NOLINT(performance-unnecessary-copy-initialization)
    Append(copy);
    return;
  }
  withNul_.reserve(withNul_.size() + other.withNul_.size());
  // Indices shift by this vector's count: other's argument 0 becomes argument count_ here. Its
  // empty slots come along in bytes_.
  for (const auto& [index, arg] : other.withNul_) withNul_.emplace_back(count_ + index, arg);
  bytes_.append(other.bytes_);
  count_ += other.count_;
}

std::string* ArgVector::Open() {
  open_ = bytes_.size();
  return &bytes_;
}

void ArgVector::Close() {
  const size_t n = bytes_.size() - open_;
  // For example, "a\0b" written as argument 2 is stored as (2, "a\0b"), and the buffer is cut back
  // to open_. The NUL below then makes slot 2 an empty argument.
  if (n > 0 && std::memchr(bytes_.data() + open_, '\0', n) != nullptr) {
    withNul_.emplace_back(count_, bytes_.substr(open_));
    bytes_.resize(open_);
  }
  bytes_.push_back('\0');
  ++count_;
}

std::vector<std::string> ArgVector::ToVector() const {
  std::vector<std::string> out;
  out.reserve(count_);
  for (std::string_view a : *this) out.emplace_back(a);
  return out;
}

bool operator==(const ArgVector& a, const std::vector<std::string>& b) {
  if (a.size() != b.size()) return false;
  size_t i = 0;
  for (std::string_view s : a) {
    if (s != b[i++]) return false;
  }
  return true;
}

ArgVector::const_iterator::const_iterator(const ArgVector* v, size_t index) : v_(v), index_(index) {
  if (index_ == 0) {
    load();
  } else {
    // The end iterator needs no position. Equality compares only index_.
    pos_ = v_->bytes_.size();
    next_ = v_->withNul_.size();
  }
}

ArgVector::const_iterator& ArgVector::const_iterator::operator++() {
  const bool odd = next_ < v_->withNul_.size() && v_->withNul_[next_].first == index_;
  // A set-aside argument fills a single byte (its NUL) in the buffer, so the step is 1 rather than
  // its full length plus 1.
  pos_ += (odd ? 0 : cur_.size()) + 1;
  if (odd) ++next_;
  ++index_;
  load();
  return *this;
}

void ArgVector::const_iterator::load() {
  if (index_ >= v_->count_) {
    cur_ = std::string_view();
    return;
  }
  if (next_ < v_->withNul_.size() && v_->withNul_[next_].first == index_) {
    cur_ = v_->withNul_[next_].second;
    return;
  }
  const char* p = v_->bytes_.data() + pos_;
  cur_ = std::string_view(p, std::strlen(p));
}

}  // namespace tavisk
