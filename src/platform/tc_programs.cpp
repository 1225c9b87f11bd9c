/*
 * Loads a BPF object from memory through libbpf, attaches its programs to network interfaces as
 * tcx links and accesses its maps. Load has to succeed first; until then attaching and map calls
 * give -EBADF, or 0 from SumPerCpu. The links are not pinned, so an attachment lasts only while
 * its descriptor is open: Close, another Load or the destructor detaches the programs. Failures
 * are negated errno values. Without libbpf, stubs keep the same interface and Load reports that
 * the loader is absent.
 */
#include "platform/tc_programs.h"

#include <cerrno>
#include <cstring>
#include <vector>

#if V6_HAVE_LIBBPF
#include <bpf/bpf.h>
#include <bpf/libbpf.h>
#include <linux/bpf.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#endif

namespace v6tunnel::platform {

#if V6_HAVE_LIBBPF
namespace {

// Attach types of tcx links, newer than the system's headers.
constexpr unsigned kTcxIngress = 46;
constexpr unsigned kTcxEgress = 47;

// libbpf's messages of the load in progress, kept for the caller's reason instead of stderr.
std::mutex logMu;
// Set only while Load holds logMu. libbpf has a single print callback for the whole process, so
// loads that collect messages must take turns.
std::string* logTo = nullptr;

int KeepMessage(enum libbpf_print_level level, const char* format, va_list args) {
  if (level == LIBBPF_DEBUG || !logTo) return 0;
  // Longer messages are cut to 511 characters.
  char line[512];
  int n = std::vsnprintf(line, sizeof line, format, args);
  if (n > 0) logTo->append(line);
  return 0;
}

// The last non-empty line of the loader's messages: the verifier or loader's own reason.
std::string LastLine(const std::string& text) {
  // For "a\nb\n" the end is found at b, the line break before it is at 1, and the result is "b".
  std::size_t end = text.find_last_not_of("\n ");
  if (end == std::string::npos) return {};
  std::size_t start = text.rfind('\n', end);
  start = start == std::string::npos ? 0 : start + 1;
  return text.substr(start, end - start + 1);
}

}  // namespace

bool TcProgramsBuilt() { return true; }

int TcAttachedPrograms(int ifindex, bool ingress) {
  union bpf_attr attr;
  // The kernel rejects requests with stray non-zero bytes in unused fields, so the whole union is
  // cleared first.
  std::memset(&attr, 0, sizeof attr);
  attr.query.target_fd = static_cast<std::uint32_t>(ifindex);  // target_ifindex for tcx
  attr.query.attach_type = ingress ? kTcxIngress : kTcxEgress;
  if (syscall(SYS_bpf, BPF_PROG_QUERY, &attr, sizeof attr) != 0) return -errno;
  // No buffer for program ids was passed, so the kernel reports just their number.
  return static_cast<int>(attr.query.prog_cnt);
}

// Holds what one load owns. It has no destructor of its own, so the handle and links must be
// released explicitly. The image stays beside the handle so that its bytes live as long as the
// object opened on them.
struct TcPrograms::Object {
  bpf_object* obj = nullptr;
  std::vector<unsigned char> image;
  std::vector<int> links;
};

TcPrograms::TcPrograms() = default;
TcPrograms::~TcPrograms() { Close(); }

int TcPrograms::Load(const void* image, std::size_t size, std::string* why, const MapSize* sizes,
                     std::size_t sizeCount) {
  // The old programs are detached before the new image is tried, so a failed load leaves nothing
  // attached.
  Close();
  auto o = std::make_unique<Object>();
  o->image.assign(static_cast<const unsigned char*>(image),
                  static_cast<const unsigned char*>(image) + size);
  std::string messages;
  std::lock_guard<std::mutex> lock(logMu);
  logTo = &messages;
  libbpf_print_fn_t old = libbpf_set_print(KeepMessage);
  int rc = 0;
  o->obj = bpf_object__open_mem(o->image.data(), o->image.size(), nullptr);
  if (!o->obj) {
    rc = errno ? -errno : -EINVAL;
  } else {
    // Map sizes can be changed only between open and load, because loading creates the maps in the
    // kernel. An unknown map name ends the loop with -ENOENT.
    for (std::size_t i = 0; i < sizeCount && rc == 0; ++i) {
      bpf_map* m = bpf_object__find_map_by_name(o->obj, sizes[i].map);
      rc = m ? bpf_map__set_max_entries(m, sizes[i].entries) : -ENOENT;
    }
  }
  if (rc == 0 && o->obj) {
    rc = bpf_object__load(o->obj);
    if (rc > 0) rc = -rc;
  }
  // The callback is removed before messages goes out of scope, or logTo would point at a dead
  // string.
  libbpf_set_print(old);
  logTo = nullptr;
  if (rc != 0) {
    // The object was never handed to obj_, so Close would not find it.
    if (o->obj) bpf_object__close(o->obj);
    if (why) {
      std::string line = LastLine(messages);
      *why = std::strerror(-rc);
      if (!line.empty()) *why += " (" + line + ")";
    }
    return rc;
  }
  obj_ = std::move(o);
  return 0;
}

int TcPrograms::Attach(const char* program, int ifindex, bool ingress, std::string* why) {
  // The two early failures here leave why untouched; it is written only when the kernel refuses
  // the link.
  if (!obj_) return -EBADF;
  bpf_program* prog = bpf_object__find_program_by_name(obj_->obj, program);
  if (!prog) return -ENOENT;
  union bpf_attr attr;
  std::memset(&attr, 0, sizeof attr);
  attr.link_create.prog_fd = static_cast<std::uint32_t>(bpf_program__fd(prog));
  attr.link_create.target_ifindex = static_cast<std::uint32_t>(ifindex);
  attr.link_create.attach_type = ingress ? kTcxIngress : kTcxEgress;
  long fd = syscall(SYS_bpf, BPF_LINK_CREATE, &attr, sizeof attr);
  if (fd < 0) {
    int err = errno;
    if (why) *why = std::string("attaching ") + program + ": " + std::strerror(err);
    return -err;
  }
  int link = static_cast<int>(fd);
  try {
    obj_->links.push_back(link);
  } catch (const std::bad_alloc&) {
    // A link that cannot be recorded could never be closed later, so it is detached at once.
    close(link);
    return -ENOMEM;
  }
  return 0;
}

// The map must have 32-bit keys, and value must point to as many bytes as its value size. BPF_ANY
// adds the entry or overwrites it.
int TcPrograms::Update(const char* map, std::uint32_t key, const void* value) {
  if (!obj_) return -EBADF;
  bpf_map* m = bpf_object__find_map_by_name(obj_->obj, map);
  if (!m) return -ENOENT;
  int rc = bpf_map_update_elem(bpf_map__fd(m), &key, value, BPF_ANY);
  return rc < 0 ? -errno : 0;
}

// For keys of other shapes: key must point to the map's full key size.
int TcPrograms::UpdateKey(const char* map, const void* key, const void* value) {
  if (!obj_) return -EBADF;
  bpf_map* m = bpf_object__find_map_by_name(obj_->obj, map);
  if (!m) return -ENOENT;
  return bpf_map_update_elem(bpf_map__fd(m), key, value, BPF_ANY) < 0 ? -errno : 0;
}

int TcPrograms::DeleteKey(const char* map, const void* key) {
  if (!obj_) return -EBADF;
  bpf_map* m = bpf_object__find_map_by_name(obj_->obj, map);
  if (!m) return -ENOENT;
  // A key that is not in the map gives -ENOENT, the same result as an unknown map name.
  return bpf_map_delete_elem(bpf_map__fd(m), key) < 0 ? -errno : 0;
}

int TcPrograms::ReadPerCpu(const char* map, std::uint32_t key, std::vector<unsigned char>* out) {
  if (!obj_) return -EBADF;
  bpf_map* m = bpf_object__find_map_by_name(obj_->obj, map);
  int cpus = libbpf_num_possible_cpus();
  if (!m) return -ENOENT;
  if (cpus <= 0) return cpus < 0 ? cpus : -EINVAL;
  // The kernel pads each CPU's value to 8 bytes: a 12-byte value takes 16, so 4 CPUs need 64
  // bytes. Callers step through out by this padded size, for the returned number of CPUs.
  const std::size_t each = (bpf_map__value_size(m) + 7) / 8 * 8;
  out->assign(each * static_cast<std::size_t>(cpus), 0);
  if (bpf_map_lookup_elem(bpf_map__fd(m), &key, out->data()) != 0) return -errno;
  return cpus;
}

std::uint64_t TcPrograms::SumPerCpu(const char* map, std::uint32_t key) {
  if (!obj_) return 0;
  bpf_map* m = bpf_object__find_map_by_name(obj_->obj, map);
  int cpus = libbpf_num_possible_cpus();
  if (!m || cpus <= 0) return 0;
  // One 64-bit slot per possible CPU, so the map's values must be no larger than 8 bytes. CPU
  // values 3, 0 and 5 give 8.
  std::vector<std::uint64_t> values(static_cast<std::size_t>(cpus));
  if (bpf_map_lookup_elem(bpf_map__fd(m), &key, values.data()) != 0) return 0;
  std::uint64_t sum = 0;
  for (std::uint64_t v : values) sum += v;
  return sum;
}

void TcPrograms::Close() {
  if (!obj_) return;
  // Detaches the programs before their object is freed. Calling Close again does nothing, since
  // obj_ is then empty.
  for (int link : obj_->links) close(link);
  bpf_object__close(obj_->obj);
  obj_.reset();
}

#else

bool TcProgramsBuilt() { return false; }
// Reports no attached programs rather than an error.
int TcAttachedPrograms(int, bool) { return 0; }

// Empty, but it completes the type that the class declares.
struct TcPrograms::Object {};
TcPrograms::TcPrograms() = default;
TcPrograms::~TcPrograms() = default;
int TcPrograms::Load(const void*, std::size_t, std::string* why, const MapSize*, std::size_t) {
  if (why) *why = "built without the BPF loader (libbpf)";
  return -ENOTSUP;
}
int TcPrograms::Attach(const char*, int, bool, std::string*) { return -EBADF; }
int TcPrograms::Update(const char*, std::uint32_t, const void*) { return -EBADF; }
int TcPrograms::UpdateKey(const char*, const void*, const void*) { return -EBADF; }
int TcPrograms::DeleteKey(const char*, const void*) { return -EBADF; }
int TcPrograms::ReadPerCpu(const char*, std::uint32_t, std::vector<unsigned char>*) {
  return -EBADF;
}
std::uint64_t TcPrograms::SumPerCpu(const char*, std::uint32_t) { return 0; }
void TcPrograms::Close() {}

#endif

}  // namespace v6tunnel::platform
