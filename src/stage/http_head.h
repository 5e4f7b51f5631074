// The head of an HTTP answer as the fetch follows it: which header block is
// a redirect that the client follows, and which one ends the final
// answer's head, whose status then decides the fetch.
//
// A HeadTracker belongs to one transfer and sees its header lines in the
// order the client delivers them; it holds no resources and no locks.
#pragma once

#include <string_view>

namespace tavisk::stage {

// Followed like a browser does: the five redirect codes with a Location.
bool isFollowedRedirect(long code);

class HeadTracker {
 public:
  // What one header line was.
  enum class Line {
    kHeader,    // a status line or a header field: nothing to decide
    kBlockEnd,  // the blank line that ends a header block: call AtBlockEnd
  };
  // What the end of a header block means, given the block's status code.
  enum class Block {
    kSkip,   // an informational answer or a followed redirect: more to come
    kFinal,  // the final answer's head: its status decides the fetch
  };

  // `line` is one header line as the client hands it, line end included.
  // A status line ("HTTP/...") starts a new block; a Location field with a
  // non-empty value marks the block as a redirect target, an empty one
  // clears the mark.
  Line Feed(std::string_view line);

  // Decides on the block that just ended, with the status code that the
  // client reports for it.
  Block AtBlockEnd(long code) const;

 private:
  bool block_has_location_ = false;
};

}  // namespace tavisk::stage
