// The payload decoders: a request's payload (raw JSON text, empty when the
// request had none) into the Call that a Spec runs. Each reads the payload
// in one pass of the JSON scanner: with the envelope's own pass, every byte
// of a request is scanned twice. Pure functions of their arguments.
#pragma once

#include <string_view>

#include "backend/argv.h"
#include "common/error.h"

namespace tavisk {

// Template mode: the payload's members that the method's argument template
// names (SpecUsesParam) as Params, as stringParams gives them, and a
// "stdin" member in Stdin; the other members are checked and dropped.
// Pass-through mode: {"args":[...], "stdin"?:"..."} as Args and Stdin, keys
// matched by the reading rules; an args vector that is certainly more than
// execve(2) takes is not built and the Call says ArgsTooLong instead.
Result<Call> decodeCall(const Spec& spec, std::string_view payload);

// A JSON object's members as text: strings decoded, null as "", every other
// value as its raw JSON text.
Result<ParamMap> stringParams(std::string_view payload);

}  // namespace tavisk
