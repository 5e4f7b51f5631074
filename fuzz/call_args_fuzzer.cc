// tavisk-call's command line and the duration texts of --timeout (the
// parser the adapter uses too). The first byte selects what the rest is:
//   even: a duration text. The parser agrees, on acceptance and to the
//     nanosecond, with a reference below that cuts the text into parts its
//     own way and multiplies each number out digit by digit; an accepted
//     text is the sum of its parts (split after any unit), and its value
//     written back as "<n>ns" and as hours, minutes, seconds and
//     nanoseconds parses to the same count.
//   odd: arguments split at NUL bytes. Accepted options written back in
//     their "--name=value" form, with "--" before the positionals, parse to
//     the same options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "client/options.h"
#include "common/duration.h"
#include "fuzz_check.h"

namespace {

using tavisk::ParseDuration;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// floor(number * unit) for a decimal `number` ("12", "1.5", ".25", "3."),
// or nothing when it is not a number or the result passes INT64_MAX.
// Fraction digits past the 18th do not count. Schoolbook multiplication on
// the decimal digits, least significant first.
std::optional<int64_t> scaled(std::string_view number, uint64_t unit) {
  const size_t dot = number.find('.');
  std::string_view whole = number.substr(0, dot);
  std::string_view frac = dot == std::string_view::npos ? std::string_view() : number.substr(dot + 1);
  if (whole.empty() && frac.empty()) return std::nullopt;
  for (char c : whole) {
    if (!isDigit(c)) return std::nullopt;
  }
  for (char c : frac) {
    if (!isDigit(c)) return std::nullopt;  // a second dot, too
  }
  if (frac.size() > 18) frac = frac.substr(0, 18);
  const std::string digits = std::string(whole) + std::string(frac);
  std::string product;  // reversed
  uint64_t carry = 0;
  for (size_t k = digits.size(); k-- > 0;) {
    const uint64_t v = static_cast<uint64_t>(digits[k] - '0') * unit + carry;
    product.push_back(static_cast<char>('0' + v % 10));
    carry = v / 10;
  }
  for (; carry > 0; carry /= 10) product.push_back(static_cast<char>('0' + carry % 10));
  // Drop the fraction's places, then leading zeros.
  std::string integer(product.rbegin(), product.rend() - static_cast<std::ptrdiff_t>(frac.size()));
  integer.erase(0, std::min(integer.find_first_not_of('0'), integer.size()));
  const std::string max = std::to_string(INT64_MAX);
  if (integer.size() > max.size() || (integer.size() == max.size() && integer > max)) return std::nullopt;
  int64_t value = 0;
  for (char c : integer) value = value * 10 + (c - '0');
  return value;
}

// The duration texts by their description: "0", or one or more parts, each
// a run of digits and dots followed by a run of anything else that names a
// unit; the total within INT64_MAX nanoseconds.
std::optional<int64_t> referenceDuration(std::string_view text) {
  if (text == "0") return 0;
  if (text.empty()) return std::nullopt;
  const auto numeric = [](char c) { return isDigit(c) || c == '.'; };
  int64_t total = 0;
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && numeric(text[j])) ++j;
    size_t k = j;
    while (k < text.size() && !numeric(text[k])) ++k;
    const std::string_view unit = text.substr(j, k - j);
    uint64_t ns = 0;
    if (unit == "ns") ns = 1;
    if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") ns = 1000;
    if (unit == "ms") ns = 1000000;
    if (unit == "s") ns = 1000000000;
    if (unit == "m") ns = 60000000000;
    if (unit == "h") ns = 3600000000000;
    if (ns == 0) return std::nullopt;
    const std::optional<int64_t> part = scaled(text.substr(i, j - i), ns);
    if (!part || *part > INT64_MAX - total) return std::nullopt;
    total += *part;
    i = k;
  }
  return total;
}

void checkDuration(std::string_view text) {
  auto d = ParseDuration(text);
  if (!d.ok()) {
    FUZZ_CHECK(!d.error().message().empty());
  } else {
    FUZZ_CHECK(d->count() >= 0);
    const int64_t ns = d->count();
    FUZZ_CHECK(ParseDuration(std::to_string(ns) + "ns").value().count() == ns);
    const int64_t h = ns / 3600000000000LL;
    const int64_t m = ns / 60000000000LL % 60;
    const int64_t s = ns / 1000000000LL % 60;
    const int64_t rest = ns % 1000000000LL;
    const std::string parts =
        std::to_string(h) + "h" + std::to_string(m) + "m" + std::to_string(s) + "s" + std::to_string(rest) + "ns";
    FUZZ_CHECK(ParseDuration(parts).value().count() == ns);
  }

  // Additivity: cut after a unit (a non-digit, non-dot byte followed by a
  // digit or a dot).
  for (size_t cut = 1; cut < text.size(); ++cut) {
    const char a = text[cut - 1];
    const char b = text[cut];
    if (isDigit(a) || a == '.' || !(isDigit(b) || b == '.')) continue;
    if (text.substr(cut) == "0") break;  // "0" is a whole text, never a part
    auto left = ParseDuration(text.substr(0, cut));
    auto right = ParseDuration(text.substr(cut));
    if (left.ok() && right.ok()) {
      const bool fits = left->count() <= INT64_MAX - right->count();
      FUZZ_CHECK(d.ok() == fits);
      if (fits) FUZZ_CHECK(d->count() == left->count() + right->count());
    } else {
      FUZZ_CHECK(!d.ok());
    }
    break;  // one cut is enough; the parts recurse through other inputs
  }

  const std::optional<int64_t> want = referenceDuration(text);
  FUZZ_CHECK(d.ok() == want.has_value());
  if (d.ok() && want) FUZZ_CHECK(d->count() == *want);
}

void checkArgs(std::string_view in) {
  std::vector<std::string> args;
  for (size_t pos = 0; pos <= in.size();) {
    size_t nul = std::min(in.find('\0', pos), in.size());
    args.emplace_back(in.substr(pos, nul - pos));
    pos = nul + 1;
  }
  if (in.empty()) args.clear();
  auto opt = tavisk::client::ParseCallArgs(args);
  if (!opt.ok()) {
    FUZZ_CHECK(!opt.error().message().empty());
    return;
  }
  if (opt->help) return;
  FUZZ_CHECK(!opt->socket.empty());
  FUZZ_CHECK(opt->timeout.count() > 0);
  FUZZ_CHECK(opt->repeat >= 1 && opt->repeat <= tavisk::client::kMaxRepeat);
  FUZZ_CHECK(ParseDuration(opt->timeout_text).value() == opt->timeout);

  std::vector<std::string> again = {"--socket=" + opt->socket, "--timeout=" + opt->timeout_text,
                                    "--repeat=" + std::to_string(opt->repeat)};
  if (opt->pretty) again.push_back("--pretty");
  if (opt->raw) again.push_back("-raw");
  again.push_back("--");
  again.push_back(opt->method);
  if (opt->has_payload) again.push_back(opt->payload);
  auto re = tavisk::client::ParseCallArgs(again);
  FUZZ_CHECK(re.ok() && !re->help);
  FUZZ_CHECK(re->socket == opt->socket && re->method == opt->method && re->has_payload == opt->has_payload &&
             re->payload == opt->payload && re->timeout == opt->timeout && re->timeout_text == opt->timeout_text &&
             re->pretty == opt->pretty && re->raw == opt->raw && re->repeat == opt->repeat);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if ((data[0] & 1) == 0) {
    checkDuration(rest);
  } else {
    checkArgs(rest);
  }
  return 0;
}
