// TC programs of an ELF object (built with clang's BPF target and embedded in the binary),
// loaded into the kernel and attached to a device's ingress or egress through a tcx link. A
// link belongs to its descriptor: closing it, or the end of the process however it ends,
// detaches the program. Needs CAP_BPF and CAP_NET_ADMIN.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace v6tunnel::platform {

// False when this build has no BPF loader (libbpf was missing).
bool TcProgramsBuilt();

// How many programs are attached to the device's ingress or egress through tcx links; -errno
// when that cannot be asked (needs CAP_NET_ADMIN).
int TcAttachedPrograms(int ifindex, bool ingress);

class TcPrograms {
 public:
  TcPrograms();
  ~TcPrograms();
  TcPrograms(const TcPrograms&) = delete;
  TcPrograms& operator=(const TcPrograms&) = delete;

  // The number of entries of one map, set before it is made.
  struct MapSize {
    const char* map;
    std::uint32_t entries;
  };

  // Loads every program and map of the object (copied: the image may go), with the sizes
  // given. 0 or -errno; *why (may be null) receives the kernel's or loader's reason on failure.
  int Load(const void* image, std::size_t size, std::string* why, const MapSize* sizes = nullptr,
           std::size_t sizeCount = 0);
  // Attaches the named program to the device's ingress or egress; the link lives until
  // Close(). 0 or -errno.
  int Attach(const char* program, int ifindex, bool ingress, std::string* why);
  // Writes one element of a map; 0 or -errno.
  int Update(const char* map, std::uint32_t key, const void* value);
  // Writes or removes one element of a map with a key of any type; 0 or -errno.
  int UpdateKey(const char* map, const void* key, const void* value);
  int DeleteKey(const char* map, const void* key);
  // Reads one element of a per-CPU map: every CPU's value, one after the other (each rounded
  // up to 8 bytes), into out. The number of values, or -errno.
  int ReadPerCpu(const char* map, std::uint32_t key, std::vector<unsigned char>* out);
  // Sums one element of a per-CPU map of 64-bit counters (0 when it cannot be read).
  std::uint64_t SumPerCpu(const char* map, std::uint32_t key);
  // Detaches every link and unloads everything.
  void Close();

 private:
  struct Object;
  std::unique_ptr<Object> obj_;
};

}  // namespace v6tunnel::platform
