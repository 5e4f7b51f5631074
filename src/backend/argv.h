// The argument stage of a backend run: a method's argument template and a
// decoded call become the list of arguments that follows the executable.
//
// Templates hold placeholders "${name}" (a name of one or more characters,
// none of them "}"), filled from the call's parameters; there is no escape.
// Everything here is a pure function of its arguments: Spec records are
// built once and then read by any number of threads, each call builds its
// own vector, and no lock is taken.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "process/arg_vector.h"

namespace tavisk {

using ParamMap = std::map<std::string, std::string>;

// How one method maps onto the backend's command line. Built once by the
// method table and then only read.
struct Spec {
  std::vector<std::string> Args{};  // template; each element may hold placeholders
  bool ParamsAsFlags = false;       // template mode: also pass every param as --name value
  bool Passthrough = false;         // the call supplies the vector; Args/ParamsAsFlags ignored
};

// One decoded request; owned by its call.
struct Call {
  std::optional<ParamMap> Params;  // template mode; absent reads as empty
  ArgVector Args;                  // pass-through mode: the vector to pass
  std::string Stdin;               // empty: the backend reads the null device
  // Pass-through mode: the caller's vector is more than execve(2) takes,
  // so it was never built (Args stays empty) and the run fails as the
  // start would, with E2BIG.
  bool ArgsTooLong = false;
};

// `s` with each placeholder replaced by its parameter's value (inserted
// unchanged, never scanned again). Names without an entry fail the whole
// element with "backend: missing required param(s): a, b", listed in the
// order they stand in `s`, repeats included.
Result<std::string> substitute(std::string_view s, const std::optional<ParamMap>& params);

// Whether a parameter named `key` can reach the argument vector of `spec`:
// every key with ParamsAsFlags, else the names of the template's
// placeholders, matched exactly; none in pass-through mode.
bool SpecUsesParam(const Spec& spec, std::string_view key);

// The keys of `m`, ascending by unsigned byte comparison; empty when absent.
// BuildArgs walks the map, which is kept in this order; the argument-vector
// fuzzer uses this as its independent statement of the order.
std::vector<std::string> sortedKeys(const std::optional<ParamMap>& m);

// The process's argument vector: base (base[0], the executable, first),
// then the call's Args (pass-through mode) or the substituted template
// followed, with ParamsAsFlags, by "--name", value for every param in
// sortedKeys order. Each argument is written straight into the vector.
// Fails only with the first element's missing-parameter error.
Result<ArgVector> BuildArgs(const std::vector<std::string>& base, const Spec& spec, const Call& call);

}  // namespace tavisk
