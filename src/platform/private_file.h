// Reading a file that holds a secret, judged by the descriptor it was opened on (no second
// look at the path): a regular file, opened without blocking (a FIFO or a device cannot hold
// the caller), owned by root or the caller, that others can neither read nor write, below
// directories owned by root or the caller that others cannot write to. A directory others may
// write to passes only with its sticky bit (as /tmp), where they cannot replace what is ours.
#pragma once

#include <cstddef>
#include <string>

namespace v6tunnel::platform {

struct PrivateFileRead {
  enum Kind {
    kOk,
    kSystem,      // error: errno of the open, fstat or read
    kNotRegular,  // a directory, FIFO, device or socket
    kOwner,       // owner: neither root nor the caller
    kMode,        // mode: group or others may read or write
    kDirOwner,    // path: a directory above, owned by another user
    kDirMode,     // path, mode: a directory above that others may write to
    kTooLarge,
  } kind = kOk;
  int error = 0;
  unsigned mode = 0;  // permission bits of the file or directory at fault
  unsigned owner = 0;
  std::string path;  // the directory at fault (the file's real path is judged)
};

// Reads the whole file into *text (at most maxBytes).
PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t maxBytes, std::string* text);

// The user the caller runs as (the owner a private file may have besides root).
unsigned EffectiveUser();

}  // namespace v6tunnel::platform
