/*
 * Checks that ArgVector keeps every argument byte for byte, empty ones and ones holding NUL
 * included. It is built from a vector, filled with Open and Close, or extended with Append. Each
 * case is compared through size, ToVector, equality with the vector and has_nul, and without a NUL
 * each data() must read back as a C string.
 */
#include "process/arg_vector.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace tavisk {
namespace {

using V = std::vector<std::string>;

// What execve would read at each argument: the C string at its data().
V asCStrings(const ArgVector& v) {
  V out;
  // strlen stops at the first NUL, so this matches the argument only when it holds none; that is
  // why it is compared only then.
  for (std::string_view a : v) out.emplace_back(a.data(), std::strlen(a.data()));
  return out;
}

TEST(ArgVectorTest, KeepsEveryArgumentAsGiven) {
  const std::string nul1("a\0b", 3);
  const std::string nul2("\0", 1);
  const V cases[] = {
      {}, {""}, {"", "", ""}, {"tavisk", "scan", "/a b", ""}, {nul1}, {"x", nul1, "", nul2, "y"}, {nul1, nul2},
  };
  for (const V& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c));
    const ArgVector v(c);
    EXPECT_EQ(v.size(), c.size());
    EXPECT_EQ(v.ToVector(), c);
    EXPECT_TRUE(v == c);
    bool nul = false;
    for (const std::string& a : c) nul = nul || a.find('\0') != std::string::npos;
    EXPECT_EQ(v.has_nul(), nul);
    if (!nul) {
      EXPECT_EQ(asCStrings(v), c);
    }
    // Built piece by piece, it is the same vector.
    ArgVector pieces;
    for (const std::string& a : c) {
      // Close ends the argument even when nothing was pushed, so {""} still gives one empty
      // argument.
      std::string* out = pieces.Open();
      for (char ch : a) out->push_back(ch);
      pieces.Close();
    }
    EXPECT_TRUE(pieces == v);
  }
  EXPECT_FALSE(ArgVector({"a"}) == V({"a", ""}));
  EXPECT_FALSE(ArgVector({"a", "b"}) == V({"a", "c"}));
  // The packed form is each argument and its NUL, nothing more.
  EXPECT_EQ(ArgVector({"", "ab", ""}).packed_bytes(), 5u);
}

TEST(ArgVectorTest, AppendKeepsArgumentsWithNulInPlace) {
  const std::string nul("n\0l", 3);
  ArgVector head({"exe", nul});
  const ArgVector tail({"t", nul, ""});
  head.Append(tail);
  EXPECT_EQ(head.ToVector(), V({"exe", nul, "t", nul, ""}));
  head.Append(ArgVector());
  EXPECT_EQ(head.size(), 5u);
  ArgVector empty;
  empty.Append(tail);
  EXPECT_TRUE(empty == tail);
  ArgVector twice = tail;
  // The vector is appended to itself: the three arguments it held before the call are added once.
  twice.Append(twice);
  EXPECT_EQ(twice.ToVector(), V({"t", nul, "", "t", nul, ""}));
}

}  // namespace
}  // namespace tavisk
