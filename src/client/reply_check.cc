/*
 * The type is checked first, so a wrong type is reported even when the id also differs.
 */
#include "client/reply_check.h"

#include "common/text.h"

namespace tavisk::client {

std::string ReplyProblem(const ipc::Envelope& env, std::string_view want_id) {
  if (env.Type != ipc::kTypeReply && env.Type != ipc::kTypeErr) {
    return "unexpected envelope of type " + Quote(env.Type) + " in answer to request " + std::string(want_id) +
           " (want \"reply\" or \"err\")";
  }
  // The ids must match byte for byte.
  if (env.ReqID != want_id) return "reply carries request id " + Quote(env.ReqID) + ", want " + Quote(want_id);
  return std::string();
}

}  // namespace tavisk::client
