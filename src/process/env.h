// The environment side of starting a program: finding it on the search path
// and the adapter's own variables.
//
// All functions read the process environment and the file system only; the
// adapter never changes its environment after start-up, so they are safe to
// call from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace tavisk {

// Looks `file` up in the directories of `path_env` (a PATH value) in order.
// A name holding "/" is returned unchanged. A match in a relatively named
// directory ("." or an empty entry) fails; an empty PATH finds nothing.
Result<std::string> LookPath(std::string_view file, std::string_view path_env);

// The adapter's PATH (empty when unset), its whole environment.
std::string PathEnv();
std::vector<std::string> CurrentEnviron();

// The environment as started: for a name given more than once only the
// last entry stays, at the place of that last entry.
std::vector<std::string> DedupeEnv(const std::vector<std::string>& env);

}  // namespace tavisk
