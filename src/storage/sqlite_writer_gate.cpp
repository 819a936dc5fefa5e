#include "storage/sqlite_writer_gate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <utility>
#include <vector>

namespace pellith::internal {

namespace {

// Where SQLite locks to ask for the exclusive lock (its default; nothing in the service moves it).
constexpr off_t kPendingByte = 0x40000000;
// How often a read held back for a writer looks whether the writer still waits.
constexpr std::chrono::milliseconds kLookAgain{1};

using FileKey = std::pair<dev_t, ino_t>;

// The descriptor of each file a gate is open on, and the gate. The descriptor belongs to the entry:
// a gate made while the one before it is being destroyed takes it over, so it is closed only once
// no gate of the file is left, and never while a connection holding a gate may hold a lock.
struct GateEntry {
  int fd = -1;
  std::vector<int> spares;  // other descriptors of the file, opened in a race; closed with the entry
  std::weak_ptr<SqliteWriterGate> gate;
};

struct GateRegistry {
  std::mutex mu;
  std::map<FileKey, GateEntry> entries;
};

GateRegistry& Registry() {
  static GateRegistry* registry = new GateRegistry();  // NOLINT: lives as long as any gate
  return *registry;
}

// The entry's gate, made anew when the last one has gone (its descriptor kept). Under the lock.
std::shared_ptr<SqliteWriterGate> GateOf(GateEntry& entry, const FileKey& key) {
  if (auto gate = entry.gate.lock()) return gate;
  auto gate = std::make_shared<SqliteWriterGate>(entry.fd, key.first, key.second);
  entry.gate = gate;
  return gate;
}

}  // namespace

std::shared_ptr<SqliteWriterGate> SqliteWriterGate::For(sqlite3* db) {
  const char* path = sqlite3_db_filename(db, "main");
  if (path == nullptr || *path == '\0') return nullptr;
  struct stat st {};
  if (::stat(path, &st) != 0 || !S_ISREG(st.st_mode)) return nullptr;
  GateRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  if (auto it = registry.entries.find(FileKey{st.st_dev, st.st_ino}); it != registry.entries.end()) {
    return GateOf(it->second, it->first);
  }
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  // The path may have been given another file meanwhile: the gate is for the file opened. A second
  // descriptor of a file that has a gate is kept with it, since closing it would drop the locks of
  // the connections on that file.
  struct stat opened {};
  const FileKey key = ::fstat(fd, &opened) == 0 ? FileKey{opened.st_dev, opened.st_ino} : FileKey{st.st_dev, st.st_ino};
  auto [it, added] = registry.entries.try_emplace(key);
  if (added) {
    it->second.fd = fd;
  } else {
    it->second.spares.push_back(fd);
  }
  return GateOf(it->second, key);
}

SqliteWriterGate::~SqliteWriterGate() {
  GateRegistry& registry = Registry();
  std::lock_guard lock(registry.mu);
  auto it = registry.entries.find(FileKey{device_, inode_});
  if (it == registry.entries.end() || !it->second.gate.expired()) return;
  ::close(it->second.fd);
  for (const int spare : it->second.spares) ::close(spare);
  registry.entries.erase(it);
}

bool SqliteWriterGate::WriterWaiting() const {
  struct flock probe {};
  probe.l_type = F_RDLCK;  // refused only by a write lock, which only a writer takes on this byte
  probe.l_whence = SEEK_SET;
  probe.l_start = kPendingByte;
  probe.l_len = 1;
  if (::fcntl(fd_, F_GETLK, &probe) != 0) return false;
  return probe.l_type != F_UNLCK;
}

int SqliteWriterGate::WaitForOpenReadsToEnd(int waitLimitMs) {
  const auto start = std::chrono::steady_clock::now();
  const auto deadline = start + std::chrono::milliseconds(waitLimitMs);
  {
    std::unique_lock lock(mu_);
    // Counted before the open reads are looked at, so that the last of them to end sees a waiter.
    waiting_.fetch_add(1);
    // Over once the open reads have ended, or once the writer is no longer waiting (it has had its
    // turn, or given up), looked at every millisecond: reads that began while no writer waited may
    // keep the count from ever reaching zero.
    while (open_.load() != 0 && std::chrono::steady_clock::now() < deadline) {
      if (drained_.wait_for(lock, kLookAgain, [this] { return open_.load() == 0; })) break;
      if (!WriterWaiting()) break;
    }
    waiting_.fetch_sub(1);
  }
  return static_cast<int>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

}  // namespace pellith::internal
