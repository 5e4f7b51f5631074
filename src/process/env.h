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

// The bytes that execve(2) takes for the argument and environment strings
// (each with its NUL) and their pointers together: a quarter of the stack
// size limit, at most 6 MiB and at least 128 KiB, as Linux computes it
// when it starts a program. A vector over it fails with E2BIG.
size_t ExecArgSpace();
// The longest single argument or environment string execve(2) takes, its
// NUL included (32 pages); a longer one fails with E2BIG.
inline constexpr size_t kExecMaxArgLen = 32 * 4096;

// The environment as started: for a name given more than once only the
// last entry stays, at the place of that last entry.
std::vector<std::string> DedupeEnv(const std::vector<std::string>& env);

}  // namespace tavisk
