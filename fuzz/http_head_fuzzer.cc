// The head handling of an asset fetch: header lines (the input, split after
// each "\n") go through HeadTracker as the fetch's header callback feeds
// them, with the status of each block taken from its status line the way
// the HTTP client reports it ("HTTP/<version> <code>"). Checked against
// the rule written out again: a block ends at a bare line end; it is final
// unless its code is below 200, or a followed redirect (301, 302, 303, 307,
// 308) whose block's last Location field has a non-blank value; a status
// line starts a new block. Feeding stops at the first final block, as the
// fetch does.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_check.h"
#include "stage/http_head.h"

namespace {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The code of a status line as the client reports it: the digits after the
// first blank, 0 when there are none.
long statusOf(std::string_view line) {
  size_t sp = line.find(' ');
  if (sp == std::string_view::npos) return 0;
  long code = 0;
  for (size_t i = sp + 1; i < line.size() && i < sp + 4 && line[i] >= '0' && line[i] <= '9'; ++i) {
    code = code * 10 + (line[i] - '0');
  }
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  tavisk::stage::HeadTracker tracker;
  bool redirect_target = false;  // the model's mark of the block under way
  long code = 0;
  for (size_t pos = 0; pos < in.size();) {
    size_t nl = in.find('\n', pos);
    size_t end = nl == std::string_view::npos ? in.size() : nl + 1;
    std::string_view line = in.substr(pos, end - pos);
    pos = end;

    const std::string low = lower(line);
    const bool blank = line == "\n" || line == "\r\n";
    if (low.rfind("http/", 0) == 0) {
      redirect_target = false;
      code = statusOf(line);
    } else if (low.rfind("location:", 0) == 0) {
      const std::string_view value = line.substr(9);
      const size_t first = value.find_first_not_of(" \t");
      const size_t last = value.find_last_not_of(" \t\r\n");
      redirect_target = first != std::string_view::npos && last != std::string_view::npos && last >= first;
    }

    const auto got = tracker.Feed(line);
    FUZZ_CHECK((got == tavisk::stage::HeadTracker::Line::kBlockEnd) == blank);
    if (!blank) continue;
    const bool followed = code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
    const bool final_block = code >= 200 && !(followed && redirect_target);
    const auto decision = tracker.AtBlockEnd(code);
    FUZZ_CHECK((decision == tavisk::stage::HeadTracker::Block::kFinal) == final_block);
    FUZZ_CHECK(tavisk::stage::isFollowedRedirect(code) == followed);
    if (final_block) break;  // the body follows; later lines are trailers
  }
  return 0;
}
