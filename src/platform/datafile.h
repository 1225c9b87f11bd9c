// Sequential data files and the steps of a safe file replacement: private creation, fsync,
// hard link, atomic rename over an existing name. Names holding a zero byte are refused.
#pragma once

#include <cstddef>
#include <string_view>

namespace v6tunnel::platform {

class DataFile {
 public:
  DataFile() = default;
  ~DataFile();
  DataFile(const DataFile&) = delete;
  DataFile& operator=(const DataFile&) = delete;

  bool OpenRead(std::string_view name);
  // Creates the file, or empties an existing one, for writing by its owner only (mode 0600).
  bool CreatePrivate(std::string_view name);
  // Creates a new file for writing by its owner only (mode 0600); fails when the name exists,
  // also as a symbolic link.
  bool CreateNew(std::string_view name);
  // Bytes read (0 at the end), or -1 on failure.
  std::ptrdiff_t Read(char* buffer, std::size_t size);
  // Writes everything or fails.
  bool Write(const char* data, std::size_t size);
  bool Sync();
  bool Close();
  bool IsOpen() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// An advisory lock on a lock file (created 0600 when missing), held until Release or the
// end of the object. It serialises every holder of that file: processes, and threads of one
// process alike.
class FileLock {
 public:
  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Waits until the lock is had; false when the lock file cannot be opened or locked.
  bool Acquire(std::string_view name);
  void Release();

 private:
  int fd_ = -1;
};

// A second name for an existing file; fails when `newName` exists.
bool LinkFile(std::string_view existing, std::string_view newName);
// Renames `from` to `to`, atomically replacing a file that `to` names.
bool ReplaceFile(std::string_view from, std::string_view to);
// Makes the directory's entries durable (after a rename).
bool SyncDirectory(std::string_view dir);
// True when `path` is a directory the process may enter.
bool DirectoryEnterable(std::string_view path);

}  // namespace v6tunnel::platform
