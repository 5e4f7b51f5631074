// The method table: every method the adapter serves, one row per entry of
// the help document. A row that forwards to the backend also says how a
// call becomes the backend's command line and how long it may run. The
// dispatcher's handlers (host/methods.h) and the help document
// (host/help.h) are both built from it, so a method cannot be served
// without being documented, or documented without being served.
//
// Built on first use and then only read, by any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "backend/argv.h"

namespace tavisk {

// One method's entry in the help document.
struct methodDoc {
  std::string Method{};
  std::string Kind{};
  std::string Summary{};
  std::map<std::string, std::string> Params{};  // left out when empty
  std::string Duration{};
  std::string Roundtrip{};  // "typical_roundtrip", left out when empty
};

struct methodRow {
  methodDoc doc{};
  // How a call reaches the backend; absent for a method the adapter
  // answers itself ("tavisk.help").
  std::optional<Spec> forward{};
  // The bound of a forwarded call, a duration text ("60s").
  const char* timeout = nullptr;
};

// The rows in the order of the help document: eight, two of them for
// "tavisk.help".
const std::vector<methodRow>& methodTable();

}  // namespace tavisk
