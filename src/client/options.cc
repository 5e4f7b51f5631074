/*
 * Turns tavisk-call's arguments into CallOptions and holds the help text. ParseCallArgs makes one
 * pass over the arguments. Each option is split into a name and a value, checked against the known
 * names and stored; every other argument is collected as positional. After the loop it checks the
 * required socket and the METHOD [PAYLOAD] count. Help returns at once, before those checks.
 * UsageText splices in DefaultTimeoutText, so the default it shows follows kDefaultTimeout.
 */
#include "client/options.h"

#include "common/duration.h"

namespace tavisk::client {
namespace {

// A lone dash, or a dash followed by a digit, is positional: "-" and "-1" become PAYLOAD, while
// "-x" and "--raw" are options.
bool looksLikeOption(const std::string& s) {
  if (s.size() < 2 || s[0] != '-') return false;  // "-" means standard input
  return !(s[1] >= '0' && s[1] <= '9');           // a negative number payload
}

}  // namespace

// The count of whole seconds followed by "s": 90 gives "90s".
std::string DefaultTimeoutText() { return std::to_string(kDefaultTimeout.count()) + "s"; }

std::string UsageText() {
  return R"(Usage: tavisk-call --socket PATH [options] METHOD [PAYLOAD]

Sends a request envelope for METHOD to the adapter listening on the Unix
socket PATH, waits for the reply carrying the same request id and prints
its payload on standard output, followed by a newline.

PAYLOAD is one JSON value, or "-" to read it from standard input. Without
PAYLOAD the request carries no payload. A payload that is not valid JSON is
refused before anything is sent. The payload travels compacted.

Options take one or two dashes and their value after "=" or as the next
argument; they may come before or after METHOD, and "--" ends them (so a
payload such as -1 needs no "--": an argument of a dash and a digit is not
an option).

  --socket PATH       Unix socket of the adapter (required)
  --timeout DURATION  longest wait for connecting, for reading PAYLOAD from
                      standard input, and for each request (sending it and
                      receiving its reply): 500ms, 2s, 1m, 1h30m, ...
                      (default )" +
         DefaultTimeoutText() + R"()
  --pretty            print the JSON indented by two spaces
  --raw               print the whole reply envelope byte for byte as
                      received (its frame body, white space included)
                      instead of its payload; "err" replies too
  --repeat N          send N requests on one connection, one after another:
                      each is sent only when the previous reply has arrived
                      (no pipelining); every reply's id is checked and every
                      payload printed on its own line (default 1)
  -h, --help          print this help and exit

Output: the payload in the compact form the adapter writes, so a reply from
the adapter prints unchanged: no white space between tokens, and in strings
"<", ">", "&", U+2028 and U+2029 as \u escapes and bytes that are not
UTF-8 as \ufffd; nothing for a reply without payload. An "err" reply
prints its error message on standard error, with control characters,
U+2028, U+2029 and the bidirectional controls escaped.

Exit status:
  0  the reply was of type "reply"
  1  the reply was of type "err"
  2  bad usage or payload; the socket could not be reached; the connection
     closed without a reply; the peer sent a malformed, empty or oversize
     (over 1 MiB) frame, an envelope that is neither "reply" nor "err", or a
     reply carrying another request id; the timeout passed
With --repeat the status is the worst of all replies; an exit-2 failure
stops at once, since the connection can no longer be trusted.
)";
}

Result<CallOptions> ParseCallArgs(const std::vector<std::string>& args) {
  CallOptions opt;
  bool have_socket = false;
  std::vector<std::string> positional;
  bool options_done = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& s = args[i];
    // After "--", every argument is positional, even one that starts with a dash; before it,
    // options may come on either side of METHOD.
    if (options_done || !looksLikeOption(s)) {
      positional.push_back(s);
      continue;
    }
    if (s == "--") {
      options_done = true;
      continue;
    }
    // One or two dashes are both accepted: "-socket" and "--socket" name the same option, and "-h"
    // gives the name "h".
    std::string name = s.substr(s[1] == '-' ? 2 : 1);
    std::string value;
    bool has_value = false;
    // Everything after the first "=" is the value: "--socket=/a=b" gives the name socket and the
    // value "/a=b". An empty value after "=" still counts as given.
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      has_value = true;
    }
    // Messages always show the two-dash form, even for an option written with one dash.
    const std::string shown = "--" + name;
    if (name == "help" || name == "h") {
      opt.help = true;
      // Returned before --socket or METHOD are checked, so --help works on its own; arguments
      // after it are never looked at.
      return opt;
    }
    if (name == "pretty" || name == "raw") {
      if (has_value) return Error::New("option " + shown + " takes no value");
      (name == "pretty" ? opt.pretty : opt.raw) = true;
      continue;
    }
    // An unknown option is reported as written, dashes and any "=value" included.
    if (name != "socket" && name != "timeout" && name != "repeat") {
      return Error::New("unknown option " + s);
    }
    if (!has_value) {
      if (i + 1 >= args.size()) return Error::New("option " + shown + " needs a value");
      // The next argument is taken as the value even if it starts with a dash: "--socket --raw"
      // sets the socket path to "--raw".
      value = args[++i];
    }
    if (name == "socket") {
      if (value.empty()) return Error::New("option --socket needs a non-empty path");
      opt.socket = value;
      have_socket = true;
    } else if (name == "timeout") {
      auto d = ParseDuration(value);
      if (!d.ok()) return Error::Wrapf("option --timeout: ", d.error());
      if (d->count() <= 0) return Error::New("option --timeout: the duration must be positive");
      opt.timeout = *d;
      // The user's own text is kept for messages, so a timeout message repeats "1m" as typed
      // rather than a converted count.
      opt.timeout_text = value;
    } else {
      int64_t n = 0;
      // At most ten digits keeps the sum below 10^10, within int64_t, before the range check. "0",
      // "+5" and "2147483648" are all refused.
      bool ok = !value.empty() && value.size() <= 10;
      for (char c : value) {
        if (c < '0' || c > '9') ok = false;
      }
      if (ok) {
        for (char c : value) n = n * 10 + (c - '0');
      }
      if (!ok || n < 1 || n > kMaxRepeat) {
        return Error::New("option --repeat: \"" + value + "\" is not a count between 1 and " +
                          std::to_string(kMaxRepeat));
      }
      opt.repeat = n;
    }
  }
  if (!have_socket) return Error::New("--socket PATH is required");
  if (positional.empty()) return Error::New("missing METHOD");
  if (positional.size() > 2) return Error::New("too many arguments: expected METHOD [PAYLOAD]");
  opt.method = positional[0];
  // has_payload separates a missing PAYLOAD from an empty one given as "".
  if (positional.size() == 2) {
    opt.has_payload = true;
    opt.payload = positional[1];
  }
  return opt;
}

}  // namespace tavisk::client
