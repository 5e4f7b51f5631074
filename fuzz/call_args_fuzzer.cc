// tavisk-call's command line and its --timeout durations. The first byte
// selects what the rest is:
//   even: a duration text. An accepted text is the sum of its parts (split
//     after any unit), agrees with the adapter's own duration parser within
//     rounding, and its value written back as "<n>ns" and as hours, minutes,
//     seconds and nanoseconds parses to the same count.
//   odd: arguments split at NUL bytes. Accepted options written back in
//     their "--name=value" form, with "--" before the positionals, parse to
//     the same options.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "client/call.h"
#include "fuzz_check.h"
#include "host/methods.h"

namespace {

using tavisk::client::ParseDuration;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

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

  // The adapter's parser also takes a sign and a bare "0", and computes in
  // long double; where both accept, they agree within a few nanoseconds.
  if (!text.empty() && text[0] != '+' && text[0] != '-' && text != "0") {
    auto host = tavisk::ParseDuration(text);
    constexpr int64_t kNearMax = 9100000000000000000LL;
    if (d.ok() && host.ok()) {
      const int64_t diff = std::llabs(d->count() - host->count());
      FUZZ_CHECK(diff <= 16 + d->count() / 1000000000000000LL);
    } else if (d.ok() != host.ok()) {
      FUZZ_CHECK((d.ok() ? d->count() : host->count()) >= kNearMax);
    }
  }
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
