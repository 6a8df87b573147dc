#pragma once
// Files read or written piece by piece (a download, a hash over a large file), renames without
// replacing, and directory listings. Paths are UTF-8; the Windows build converts at the edge.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace os {

class OutFile {
 public:
  virtual ~OutFile() = default;  // closes without reporting; call close() to learn the outcome
  virtual base::Error write(std::string_view bytes) = 0;
  virtual base::Error close() = 0;
};

// Creates or truncates the file for writing (owner-only on Linux).
base::Result<std::unique_ptr<OutFile>> createFile(const std::string& path);

class InFile {
 public:
  virtual ~InFile() = default;
  // Up to N bytes; 0 at the end.
  virtual base::Result<size_t> read(char* buf, size_t n) = 0;
  virtual base::Error rewind() = 0;
};

// Opens for reading. With holdShared, others may only read the file while it is open: nobody
// can write, replace or delete it (Windows; on Linux it is a plain open).
base::Result<std::unique_ptr<InFile>> openFile(const std::string& path, bool holdShared = false);

// Renames without replacing an existing target. "missing" when FROM does not exist.
base::Error renameFile(const std::string& from, const std::string& to);
// The names in a directory (without "." and "..").
base::Result<std::vector<std::string>> listDir(const std::string& dir);
// The directory part and the file name part of a path.
std::string dirName(const std::string& path);
std::string baseName(const std::string& path);

}  // namespace os
