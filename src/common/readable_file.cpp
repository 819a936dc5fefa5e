/*
 * Probes a file by opening it and reading one byte, since a directory can open read-only without
 * error and fail only at the read.
 */
#include "common/readable_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pellith {

Status CheckReadableFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(std::strerror(errno));
  char byte = 0;
  ssize_t got = 0;
  do {
    got = ::read(fd, &byte, 1);
  } while (got < 0 && errno == EINTR);
  // Saved first, as close may overwrite errno.
  const int readError = errno;
  ::close(fd);
  if (got < 0) return Fail(std::strerror(readError));
  if (got == 0) return Fail("the file is empty");
  return Ok();
}

}  // namespace pellith
