// What the mail sources share (not part of the C interface): the sender's
// name and the cut of a text to its buffer.
#pragma once

#include <stddef.h>

#include <string>

#pragma GCC visibility push(hidden)

namespace mail_internal {

// The room of a value read from the information files.
constexpr int kValueSize = 256;
// The factory mail-from name when none can be read.
constexpr const char *kDefaultMailFrom = "Harbox";

// At most cbOut - 1 bytes of src (len bytes) into out, never ending inside
// a UTF-8 sequence.
void CopyCut(char *out, size_t cbOut, const char *src, size_t len);

// The first part of the host name, parts delimited by blanks, dots and tabs.
std::string HostPart();

} // namespace mail_internal

#pragma GCC visibility pop
