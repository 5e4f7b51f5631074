// tavisk-call's checks on a reply envelope, apart from the connection so
// that they can be tested and fuzzed on their own.
#pragma once

#include <string>
#include <string_view>

#include "ipc/frame.h"

namespace tavisk::client {

// What is wrong with `env`, read in answer to the request `want_id`: a type
// other than "reply" or "err", or another request id. The peer's texts are
// quoted, since they may hold anything. Empty when the reply is acceptable.
std::string ReplyProblem(const ipc::Envelope& env, std::string_view want_id);

}  // namespace tavisk::client
