// The filesystem backend of the retrieval store, on POSIX system calls.
//
// Every operation below the root goes through a directory descriptor
// (openat, renameat, unlinkat, fstatat) and refuses to follow symbolic links,
// so a link planted inside the root cannot send a read or a write outside it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <ctime>
#include <string>
#include <utility>
#include <vector>

#include "quillmere/utf8.h"
#include "store/retrieval_store_internal.h"

namespace quillmere::retrieval_internal {
namespace {

constexpr std::string_view kLockFileName = ".quillmere.lock";

// A temporary file untouched for this long belongs to a writer that died.
constexpr std::int64_t kStaleTemporarySeconds = 3600;

// Shared by temporary and backup names: one increment per name made.
std::atomic<std::uint64_t> transient_counter{0};

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports the result: a delayed write error may surface here.
  int close() {
    int rc = ::close(fd_);
    fd_ = -1;
    return rc;
  }

 private:
  int fd_ = -1;
};

bool has_nul(std::string_view name) { return name.find('\0') != std::string_view::npos; }

// A name with a NUL byte is refused as the system refuses a name it cannot
// take, before any call could cut it short at the NUL.
std::unexpected<CoreError> refuse_nul() { return std::unexpected(io_error(EINVAL)); }

std::unexpected<CoreError> last_error() { return std::unexpected(io_error(errno)); }

std::string transient_name(std::string_view file_name, std::string_view suffix) {
  std::string name = ".";
  name += is_valid_utf8(file_name) ? file_name : std::string_view("entry");
  name += '.';
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(transient_counter.fetch_add(1, std::memory_order_relaxed));
  name += '.';
  name += suffix;
  return name;
}

Fd open_at(int dir, const std::string& name, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::openat(dir, name.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return Fd(fd);
}

Fd open_directory_at(int dir, const std::string& name) {
  return open_at(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
}

bool is_regular_file_at(int dir, const std::string& name) {
  struct stat st;
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// A file system that cannot sync directories at all says EINVAL; there is
// nothing more to make durable there, so that is not a failure.
Result<void> sync_directory(int dir) {
  if (::fsync(dir) != 0 && errno != EINVAL) return last_error();
  return {};
}

Result<void> sync_directory_path(const std::string& path) {
  Fd dir(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return last_error();
  return sync_directory(dir.get());
}

// Creates `path` and its missing parents. Each directory made here is synced
// into its parent, so the tree survives a crash together with what is put
// into it.
Result<void> create_directories(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  if (path.empty()) return std::unexpected(io_error(ENOENT));

  std::vector<std::string> created_parents;
  std::size_t end = 0;
  while (end < path.size()) {
    end = path.find('/', end + 1);
    if (end == std::string::npos) end = path.size();
    if (end > 0 && path[end - 1] == '/') continue;  // a run of slashes
    std::string prefix = path.substr(0, end);
    if (::mkdir(prefix.c_str(), 0777) == 0) {
      std::size_t slash = prefix.find_last_of('/');
      if (slash == std::string::npos) {
        created_parents.push_back(".");
      } else {
        created_parents.push_back(slash == 0 ? "/" : prefix.substr(0, slash));
      }
    } else if (errno != EEXIST) {
      return last_error();
    }
  }
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return std::unexpected(io_error(ENOTDIR));
  for (const std::string& parent : created_parents) {
    if (auto synced = sync_directory_path(parent); !synced) return synced;
  }
  return {};
}

// Opens (creating it, never truncating) the lock file in the root and takes
// an exclusive whole-file lock, waiting as long as it takes. Closing the
// returned descriptor releases the lock.
Result<Fd> take_lock(int root) {
  Fd lock = open_at(root, std::string(kLockFileName), O_RDWR | O_CREAT | O_NOFOLLOW, 0666);
  if (!lock.valid()) return last_error();
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return last_error();
  }
  return lock;
}

// Takes a shared lock for a lookup when the lock file exists and can be
// opened for reading; an invalid descriptor otherwise. A lookup never creates
// the lock file or opens it for writing, so a store on a read-only mount, or
// one owned by another user who may read it, still serves lookups. Without
// the lock a lookup still sees whole files: a rename is the commit point,
// and a data file's content is fixed by its name (its digest).
Fd take_shared_lock(int root) {
  Fd lock = open_at(root, std::string(kLockFileName), O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!lock.valid()) return lock;
  while (::flock(lock.get(), LOCK_SH) != 0) {
    if (errno != EINTR) return Fd();
  }
  return lock;
}

// Removes what writers that died mid-put left behind: temporary files of the
// namespace last modified more than kStaleTemporarySeconds ago. Runs under
// the store's exclusive lock, so no live writer of this store can own a file
// that old (a put holds the lock from its first temporary file to its last
// rename).
void remove_stale_temporaries(int ns) {
  Fd listing = open_at(ns, ".", O_RDONLY | O_DIRECTORY);
  if (!listing.valid()) return;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return;
  listing.release();  // now owned by `dir`
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  std::vector<std::string> stale;
  while (const dirent* e = ::readdir(dir)) {
    std::string_view name(e->d_name);
    if (name.size() < 5 || name[0] != '.' || !name.ends_with(".tmp")) continue;
    struct stat st;
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) &&
        now - static_cast<std::int64_t>(st.st_mtime) > kStaleTemporarySeconds) {
      stale.emplace_back(name);
    }
  }
  for (const std::string& name : stale) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
}

Result<void> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Writes `bytes` to a new temporary file beside `target` in `dir`, flushed to
// stable storage and closed. Returns the temporary file's name.
Result<std::string> write_temporary(int dir, const std::string& target, std::string_view bytes) {
  std::string name = transient_name(target, "tmp");
  Fd file = open_at(dir, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0666);
  if (!file.valid()) return last_error();
  Result<void> written = write_all(file.get(), bytes);
  if (written && ::fsync(file.get()) != 0) written = last_error();
  if (written && file.close() != 0) written = last_error();
  if (!written) {
    file.reset();
    ::unlinkat(dir, name.c_str(), 0);
    return std::unexpected(std::move(written.error()));
  }
  return name;
}

// Installs the temporary file as `target`. An existing target is first moved
// to a backup name, restored if the final rename fails and deleted once it
// succeeded.
Result<void> replace(int dir, const std::string& target, const std::string& temporary) {
  std::string backup = transient_name(target, "bak");
  struct stat st;
  bool backed_up = false;
  if (::fstatat(dir, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (::renameat(dir, target.c_str(), dir, backup.c_str()) != 0) return last_error();
    backed_up = true;
  }
  if (::renameat(dir, temporary.c_str(), dir, target.c_str()) != 0) {
    int error_number = errno;
    if (backed_up) ::renameat(dir, backup.c_str(), dir, target.c_str());
    ::unlinkat(dir, temporary.c_str(), 0);
    return std::unexpected(io_error(error_number));
  }
  if (backed_up) ::unlinkat(dir, backup.c_str(), 0);
  return {};
}

std::string bin_name(std::string_view hash) { return std::string(hash) + ".bin"; }
std::string meta_name(std::string_view hash) { return std::string(hash) + ".meta.json"; }

// Opens the namespace directory, creating it when missing; `created` tells
// whether it was made by this call.
Result<Fd> open_namespace(int root, const std::string& store_namespace, bool& created) {
  created = false;
  if (::mkdirat(root, store_namespace.c_str(), 0777) == 0) {
    created = true;
  } else if (errno != EEXIST) {
    return last_error();
  }
  Fd dir = open_directory_at(root, store_namespace);
  if (!dir.valid()) return last_error();
  return dir;
}

struct Written {
  std::string store_namespace;
  std::string hash;
};

// Files one entry. `fresh` is set once a new entry (one whose two files did
// not both exist before) has its files in place, so the caller knows what to
// take back if the batch fails later.
Result<void> put_entry(int root, const PreparedEntry& entry, bool& fresh,
                       std::vector<std::string>& swept) {
  fresh = false;
  if (has_nul(entry.store_namespace)) return refuse_nul();
  bool created = false;
  auto dir = open_namespace(root, entry.store_namespace, created);
  if (!dir) return std::unexpected(std::move(dir.error()));
  if (created) {
    if (auto synced = sync_directory(root); !synced) return synced;
  }
  int ns = dir->get();
  if (std::find(swept.begin(), swept.end(), entry.store_namespace) == swept.end()) {
    remove_stale_temporaries(ns);
    swept.push_back(entry.store_namespace);
  }

  const std::string bin = bin_name(entry.hash);
  const std::string meta = meta_name(entry.hash);
  bool pre_existing = is_regular_file_at(ns, bin) && is_regular_file_at(ns, meta);
  if (!pre_existing) {
    // Clears what a half-finished earlier put may have left.
    ::unlinkat(ns, bin.c_str(), 0);
    ::unlinkat(ns, meta.c_str(), 0);
  }

  std::string meta_text = encode_entry_meta(
      EntryMeta{entry.stored_at_unix, entry.ttl_seconds, entry.data.size()});

  auto bin_tmp = write_temporary(ns, bin, entry.data);
  if (!bin_tmp) return std::unexpected(std::move(bin_tmp.error()));
  auto meta_tmp = write_temporary(ns, meta, meta_text);
  if (!meta_tmp) {
    ::unlinkat(ns, bin_tmp->c_str(), 0);
    return std::unexpected(std::move(meta_tmp.error()));
  }
  if (auto replaced = replace(ns, bin, *bin_tmp); !replaced) {
    ::unlinkat(ns, meta_tmp->c_str(), 0);
    ::unlinkat(ns, bin_tmp->c_str(), 0);
    return replaced;
  }
  if (auto replaced = replace(ns, meta, *meta_tmp); !replaced) {
    if (!pre_existing) ::unlinkat(ns, bin.c_str(), 0);
    ::unlinkat(ns, meta_tmp->c_str(), 0);
    return replaced;
  }
  fresh = !pre_existing;
  // The renames are durable only once the directory itself is synced.
  return sync_directory(ns);
}

void remove_entry(int root, const Written& entry) {
  Fd dir = open_directory_at(root, entry.store_namespace);
  if (!dir.valid()) return;
  ::unlinkat(dir.get(), meta_name(entry.hash).c_str(), 0);
  ::unlinkat(dir.get(), bin_name(entry.hash).c_str(), 0);
}

// Reads a regular file whole. Anything else (a directory, a link, a pipe
// that would block) reads as absent.
std::optional<std::string> read_file_at(int dir, const std::string& name) {
  Fd file = open_at(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!file.valid()) return std::nullopt;
  struct stat st;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  std::string out;
  out.reserve(static_cast<std::size_t>(st.st_size));
  char buffer[65536];
  for (;;) {
    ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace

Result<void> filesystem_put(const std::filesystem::path& root,
                            const std::vector<PreparedEntry>& entries) {
  const std::string& root_path = root.native();
  if (has_nul(root_path)) return refuse_nul();
  if (auto made = create_directories(root_path); !made) return made;
  Fd root_dir(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.valid()) return last_error();
  auto lock = take_lock(root_dir.get());
  if (!lock) return std::unexpected(std::move(lock.error()));

  std::vector<Written> written;
  std::vector<std::string> swept;  // namespaces cleared of stale temporaries
  for (const PreparedEntry& entry : entries) {
    bool fresh = false;
    Result<void> put = put_entry(root_dir.get(), entry, fresh, swept);
    if (fresh) written.push_back(Written{entry.store_namespace, entry.hash});
    if (!put) {
      for (const Written& w : written) remove_entry(root_dir.get(), w);
      return put;
    }
  }
  return {};
}

LookupResult filesystem_get(const std::filesystem::path& root, std::string_view hash,
                            std::string_view store_namespace) {
  const std::string& root_path = root.native();
  if (has_nul(root_path) || has_nul(hash) || has_nul(store_namespace)) return {};
  struct stat st;
  if (::stat(root_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  Fd root_dir(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.valid()) return {};
  Fd lock = take_shared_lock(root_dir.get());

  Fd dir = open_directory_at(root_dir.get(), std::string(store_namespace));
  if (!dir.valid()) return {};
  auto meta_text = read_file_at(dir.get(), meta_name(hash));
  if (!meta_text) return {};
  auto meta = decode_entry_meta(*meta_text);
  if (!meta) return {};
  if (has_expired(meta->ttl_seconds, meta->stored_at_unix, unix_now())) {
    return {LookupStatus::kExpired, {}};
  }
  auto bytes = read_file_at(dir.get(), bin_name(hash));
  if (!bytes) return {};
  return {LookupStatus::kFound, std::move(*bytes)};
}

std::vector<std::string> filesystem_find(const std::filesystem::path& root, std::string_view prefix,
                                         std::string_view store_namespace, std::size_t limit) {
  std::vector<std::string> found;
  const std::string& root_path = root.native();
  if (has_nul(root_path) || has_nul(store_namespace)) return found;
  Fd root_dir(::open(root_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_dir.valid()) return found;
  Fd lock = take_shared_lock(root_dir.get());
  Fd listing = open_directory_at(root_dir.get(), std::string(store_namespace));
  if (!listing.valid()) return found;
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return found;
  listing.release();  // now owned by `dir`
  constexpr std::string_view kMetaSuffix = ".meta.json";
  while (found.size() < limit) {
    const dirent* e = ::readdir(dir);
    if (e == nullptr) break;
    std::string_view name(e->d_name);
    // An entry is there once its metadata file is: "<64 hex>.meta.json".
    if (name.size() != 64 + kMetaSuffix.size() || !name.ends_with(kMetaSuffix) ||
        !name.starts_with(prefix)) {
      continue;
    }
    std::string_view digest = name.substr(0, 64);
    bool hex = std::all_of(digest.begin(), digest.end(), [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (hex && is_regular_file_at(::dirfd(dir), std::string(name))) found.emplace_back(digest);
  }
  ::closedir(dir);
  return found;
}

}  // namespace quillmere::retrieval_internal
