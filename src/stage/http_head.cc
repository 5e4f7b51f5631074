/*
 * Sorts the header lines of one transfer so that the fetch can tell which header block is final.
 * Feed clears the Location mark at each status line and sets it from a Location field. AtBlockEnd
 * then judges the block by that mark and its status code.
 */
#include "stage/http_head.h"

namespace tavisk::stage {

bool isFollowedRedirect(long code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }

namespace {

// Whether `s` begins with `prefix` (lower case) without regard to ASCII case.
bool iequalsPrefix(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = s[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

}  // namespace

HeadTracker::Line HeadTracker::Feed(std::string_view line) {
  if (iequalsPrefix(line, "http/")) {
    block_has_location_ = false;
    return Line::kHeader;
  }
  if (iequalsPrefix(line, "location:")) {
    // 9 is the length of "location:". The value is stripped of blanks and the line end before its
    // emptiness is judged, so "Location: \r\n" clears the mark.
    std::string_view v = line.substr(9);
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' ' || v.back() == '\t')) {
      v.remove_suffix(1);
    }
    block_has_location_ = !v.empty();
    return Line::kHeader;
  }
  if (line == "\r\n" || line == "\n") return Line::kBlockEnd;
  return Line::kHeader;
}

HeadTracker::Block HeadTracker::AtBlockEnd(long code) const {
  if (code < 200) return Block::kSkip;  // informational (100 Continue)
  // A redirect code without a Location is not followed, so that block counts as final.
  if (isFollowedRedirect(code) && block_has_location_) return Block::kSkip;
  return Block::kFinal;
}

}  // namespace tavisk::stage
