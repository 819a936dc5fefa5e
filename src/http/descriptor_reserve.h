#pragma once

#include <cstddef>
#include <cstdint>

namespace pellith::http {

// Connections the admin listener keeps open at once; a new one past it is closed at once. Part of
// the reserve below, so that health checks and scrapes always have descriptors.
inline constexpr std::size_t kMaxAdminConnections = 32;

// The descriptors a server keeps out of the open-files limit for everything but the main
// listener's connections: 64 for the standard streams, both listeners, the log, the bus, the
// service manager's socket, the reads of /proc for the process figures, the accept of a connection
// past the limit and the store's passing needs (a journal SQLite opens for a moment); the admin
// listener's connections; 3 per I/O thread (its epoll, eventfd and timerfd); 2 per thread that may
// hold a store connection (an SQLite connection holds the database and, in WAL mode, its -wal
// file; a PostgreSQL one its socket): every worker the pool may have, spares included
// (`workerThreads` of them), and the health checker's.
std::size_t ReservedDescriptors(unsigned ioThreads, std::size_t workerThreads);

// The connection limit under an open-files limit of `openFiles` with `reserved` descriptors kept:
// what is left, at least 1.
std::size_t ConnectionsWithin(std::uint64_t openFiles, std::size_t reserved);

// The process's soft open-files limit (RLIMIT_NOFILE); one that is unlimited or cannot be read
// counts as 1,048,576.
std::uint64_t OpenFilesLimit();

}  // namespace pellith::http
