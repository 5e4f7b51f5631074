// Errors as values.
//
// An Error is either empty (no error) or a one-line message with an optional
// wrapped cause. The representation is immutable and shared, so copies are
// cheap and safe to hand between threads. Shared sentinel errors (end of
// stream, frame too large, ...) are recognised by identity with Is(), which
// looks through any number of wrappings; message text is never compared.
#pragma once

#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>

namespace tavisk {

class [[nodiscard]] Error {
 public:
  // The empty error: "no error".
  Error() = default;

  // A sentinel, for a shared error constant:
  //   constexpr char kEOFText[] = "EOF";
  //   constinit const Error ErrEOF{Error::Sentinel<kEOFText>{}};
  // It is constant-initialised, so nothing is allocated before main, where
  // a failure could only abort without a word. Its representation is made
  // on first use, once, and never destroyed (threads still running at exit
  // may hold it); every copy names the same error.
  template <const char* Text>
  struct Sentinel {};
  template <const char* Text>
  constexpr explicit Error(Sentinel<Text>) noexcept : sentinel_(&sentinelRep<Text>) {}

  // A fresh error with its own identity.
  static Error New(std::string message) { return Error(std::make_shared<const Rep>(Rep{std::move(message), nullptr})); }
  // An error whose message is `message` (already composed by the caller, for
  // instance "ipc: read body: " + cause.message()) and whose cause stays
  // reachable to Is().
  static Error Wrap(std::string message, Error cause) {
    // An if, not ?:, whose const branch would turn the move into a copy.
    std::shared_ptr<const Rep> inner;
    if (cause.sentinel_) {
      inner = cause.sentinel_();
    } else {
      inner = std::move(cause.rep_);
    }
    return Error(std::make_shared<const Rep>(Rep{std::move(message), std::move(inner)}));
  }
  // prefix + cause's message, the common "prefix: %w" form.
  static Error Wrapf(std::string_view prefix, Error cause) {
    std::string msg(prefix);
    msg += cause.message();
    return Wrap(std::move(msg), std::move(cause));
  }

  bool ok() const { return rep_ == nullptr && sentinel_ == nullptr; }
  explicit operator bool() const { return !ok(); }

  const std::string& message() const {
    static const std::string kEmpty;
    const std::shared_ptr<const Rep>& r = rep();
    return r ? r->message : kEmpty;
  }
  // The wrapped cause, or the empty error.
  Error cause() const {
    const std::shared_ptr<const Rep>& r = rep();
    return r ? Error(r->cause) : Error();
  }

  // Identity: true when both name the same error value (or both are empty).
  bool SameAs(const Error& other) const { return rep() == other.rep(); }

 private:
  struct Rep {
    std::string message;
    std::shared_ptr<const Rep> cause;
  };
  explicit Error(std::shared_ptr<const Rep> rep) : rep_(std::move(rep)) {}

  const std::shared_ptr<const Rep>& rep() const { return sentinel_ ? sentinel_() : rep_; }

  // The representation of the sentinel for `Text`, in static storage. The
  // pointer owns nothing, so copies of it allocate nothing, and a text
  // short enough for the string's own buffer (15 bytes with libstdc++,
  // "out of memory") is never allocated either.
  template <const char* Text>
  static const std::shared_ptr<const Rep>& sentinelRep() {
    alignas(Rep) static unsigned char rep_bytes[sizeof(Rep)];
    alignas(std::shared_ptr<const Rep>) static unsigned char ptr_bytes[sizeof(std::shared_ptr<const Rep>)];
    static const std::shared_ptr<const Rep>* ptr =
        new (ptr_bytes) std::shared_ptr<const Rep>(std::shared_ptr<const Rep>(), new (rep_bytes) Rep{Text, nullptr});
    return *ptr;
  }

  std::shared_ptr<const Rep> rep_;
  // Set for a sentinel, whose representation is made on first use.
  const std::shared_ptr<const Rep>& (*sentinel_)() = nullptr;
};

// True when err, or any error it wraps, is target (by identity).
inline bool Is(const Error& err, const Error& target) {
  if (target.ok()) return err.ok();
  for (Error e = err; !e.ok(); e = e.cause()) {
    if (e.SameAs(target)) return true;
  }
  return false;
}

// Sentinels shared by every module.
// The plain end of a stream, met before the first byte of a unit.
extern const Error ErrEOF;
// A stream that ended in the middle of a unit.
extern const Error ErrUnexpectedEOF;
// A context that was cancelled.
extern const Error ErrCanceled;
// A context whose deadline passed.
extern const Error ErrDeadlineExceeded;

// Errors from a system call name the call (and the path when there is one).
Error SysError(std::string_view what, int errnum);
Error SysError(std::string_view what, std::string_view path, int errnum);

// What a Result holds when it was built from the empty error: neither a
// value nor a failure would otherwise read as a failure without a cause.
extern const Error ErrEmptyResult;

// A value or an error, never both and never neither: built from the empty
// error, it holds ErrEmptyResult.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}                              // NOLINT
  Result(Error err) : v_(std::in_place_index<1>, err.ok() ? ErrEmptyResult : std::move(err)) {}  // NOLINT
  // From a result whose value converts to T: a handler written to return
  // Result<std::string> serves where a Result<json::RawJson> is wanted.
  template <typename U, typename = std::enable_if_t<!std::is_same_v<U, T> && std::is_convertible_v<U&&, T>>>
  Result(Result<U>&& other)  // NOLINT
      : v_(std::in_place_index<1>, other.error()) {
    if (other.ok()) v_.template emplace<0>(std::move(other).value());
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  // The error; the empty error when a value is held.
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace tavisk

// Propagation, for a function that returns an Error or a Result.
//
//   std::string body = TRY(readBody(fd));   // the value, or return the error
//   RETURN_IF_ERROR(m.Publish());           // return a non-empty Error
//
// TRY is a GNU statement expression (GCC and clang both take it;
// __extension__ keeps -Wpedantic quiet about it). Its operand is evaluated
// once; the value is moved out of the result.
#define TRY(expr)                                                    \
  __extension__({                                                    \
    auto tavisk_try_result_ = (expr);                                \
    if (!tavisk_try_result_.ok()) return tavisk_try_result_.error(); \
    std::move(tavisk_try_result_).value();                           \
  })

#define RETURN_IF_ERROR(expr)                                                 \
  do {                                                                        \
    if (::tavisk::Error tavisk_try_error_ = (expr)) return tavisk_try_error_; \
  } while (0)
