/*
 * Forwards each read, and appends to seen_ only the bytes it returned.
 */
#include "client/recording_reader.h"

namespace tavisk::client {

Result<size_t> RecordingReader::Read(char* buf, size_t len) {
  auto n = inner_.Read(buf, len);
  if (n.ok()) seen_.append(buf, *n);
  return n;
}

}  // namespace tavisk::client
