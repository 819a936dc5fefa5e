/*
 * Turns a token file into a set of SHA-256 digests and checks bearer headers against it. Load
 * hands out an object only after a good first read, so set_ is never null when Admits or Count
 * load it. From then on Admits drives the refresh: the caller that moves nextLookNs_ forward runs
 * Recheck, which compares file stamps and swaps in a whole new set, while other threads go on with
 * the set they loaded.
 */
#include "http/api_tokens.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

#include "common/ascii.h"
#include "common/coarse_clock.h"
#include "log/log.h"

namespace pellith::http {

namespace {

// A token file is a handful of lines; anything larger is not one.
constexpr std::size_t kMostFileBytes = 1u << 20;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; }

std::string_view Trim(std::string_view text) {
  while (!text.empty() && IsSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsSpace(text.back())) text.remove_suffix(1);
  return text;
}

ApiTokens::Digest DigestOf(std::string_view token) {
  ApiTokens::Digest digest{};
  SHA256(reinterpret_cast<const unsigned char*>(token.data()), token.size(), digest.data());
  return digest;
}

// Clears the bytes of a text that held tokens before it is freed.
void Wipe(std::string& text) {
  // OPENSSL_cleanse is not optimized away, as a plain memset before a free may be.
  OPENSSL_cleanse(text.data(), text.size());
  text.clear();
}

std::string SystemReason(int error) { return std::strerror(error); }

}  // namespace

ApiTokens::FileStamp ApiTokens::StampOf(const struct stat& st) {
  return FileStamp{
      .device = st.st_dev, .inode = st.st_ino, .size = st.st_size, .changed = st.st_ctim, .modified = st.st_mtim};
}

// Spelled out by member because timespec has no operator== to default to.
bool ApiTokens::FileStamp::operator==(const FileStamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec &&
         modified.tv_sec == other.modified.tv_sec && modified.tv_nsec == other.modified.tv_nsec;
}

// The text "a\r\n #b\n\nc" gives two digests, of "a" and "c": '#' is tested after trimming, and
// the last line needs no newline. A repeated token is kept twice and counted twice.
std::vector<ApiTokens::Digest> ApiTokens::Parse(std::string_view text) {
  std::vector<Digest> digests;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    const std::string_view line = Trim(text.substr(0, end));
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (line.empty() || line.front() == '#') continue;
    digests.push_back(DigestOf(line));
  }
  return digests;
}

Result<std::pair<ApiTokens::Set, ApiTokens::FileStamp>> ApiTokens::Read() const {
  const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(SystemReason(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int error = errno;
    ::close(fd);
    return Fail(SystemReason(error));
  }
  // Checked before the size is used to allocate the buffer; a file of exactly 1 MiB still passes.
  if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMostFileBytes) {
    ::close(fd);
    return Fail(S_ISREG(st.st_mode) ? "larger than 1 MiB" : "not a regular file");
  }
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      Wipe(text);
      return Fail(SystemReason(error));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  // If the file shrank after fstat, the unread tail is still zero bytes, which Trim keeps and
  // Parse would take for a token.
  text.resize(got);
  Set set = Parse(text);
  Wipe(text);
  if (set.empty()) return Fail("holds no token");
  // The stamp dates from before the read, so a change made meanwhile shows as a difference at a
  // later look.
  return std::pair{std::move(set), StampOf(st)};
}

Result<std::unique_ptr<ApiTokens>> ApiTokens::Load(std::string path, std::int64_t recheckEveryNs) {
  auto tokens = std::make_unique<ApiTokens>(PassKey(), std::move(path), recheckEveryNs);
  auto read = tokens->Read();
  if (!read) return std::unexpected(read.error());
  tokens->stamp_ = read->second;
  tokens->set_.store(std::make_shared<const Set>(std::move(read->first)));
  tokens->nextLookNs_.store(CoarseNowNs() + recheckEveryNs);
  return tokens;
}

void ApiTokens::Recheck() {
  const std::unique_lock lock(looking_, std::try_to_lock);
  if (!lock.owns_lock()) return;  // another thread looks
  struct stat st {};
  // A failed stat falls through to Read, which supplies the reason for the warning. stamp_ moves
  // only on a good read, so a file that was refused is tried again at the next look.
  if (::stat(path_.c_str(), &st) == 0 && StampOf(st) == stamp_) return;
  auto read = Read();
  if (!read) {
    if (!warned_) {
      warned_ = true;
      log::Printf("⚠️ Keeping the last good API tokens ({}): token file \"{}\" {}", Count(), path_,
                  read.error().message);
    }
    return;
  }
  stamp_ = read->second;
  warned_ = false;
  const std::size_t count = read->first.size();
  set_.store(std::make_shared<const Set>(std::move(read->first)));
  log::Printf("🔑 Read {} API token{} from \"{}\"", count, count == 1 ? "" : "s", path_);
}

bool ApiTokens::Admits(std::string_view authorization) {
  const std::int64_t now = CoarseNowNs();
  std::int64_t next = nextLookNs_.load(std::memory_order_relaxed);
  // Of several threads that find the look due, the exchange succeeds for one; the others go
  // straight on to the check.
  if (now >= next && nextLookNs_.compare_exchange_strong(next, now + recheckEveryNs_, std::memory_order_relaxed)) {
    Recheck();
  }
  constexpr std::string_view kScheme = "bearer";
  // The size test comes first so that the index just past the scheme is in range. "BEARER  abc "
  // yields "abc", while "Bearer" alone and "Bearerabc" are refused.
  if (authorization.size() <= kScheme.size() || !EqualsIgnoreCase(authorization.substr(0, kScheme.size()), kScheme) ||
      (authorization[kScheme.size()] != ' ' && authorization[kScheme.size()] != '\t')) {
    return false;
  }
  const std::string_view token = Trim(authorization.substr(kScheme.size()));
  if (token.empty()) return false;
  const Digest presented = DigestOf(token);
  const std::shared_ptr<const Set> set = set_.load(std::memory_order_acquire);
  // Every digest is compared, whichever matches.
  int differs = 1;
  // A match clears differs for good: with the second of three tokens presented it goes 1, 0, 0.
  for (const Digest& digest : *set)
    differs &= CRYPTO_memcmp(digest.data(), presented.data(), digest.size()) != 0 ? 1 : 0;
  return differs == 0;
}

std::size_t ApiTokens::Count() const { return set_.load(std::memory_order_acquire)->size(); }

}  // namespace pellith::http
