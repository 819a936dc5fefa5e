#pragma once

#include <sys/stat.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace pellith::http {

// The bearer tokens a client may present, read from a file of one token a line (surrounding
// whitespace, blank lines and lines that begin with '#' ignored). Only SHA-256 digests of the tokens
// are kept, and a presented token is compared with every one of them in constant time, so neither
// the time of a refusal nor a dump of the process tells a token.
//
// The file is looked at again at most once every `recheckEvery` (its inode, size and change time,
// by stat): a rotated file takes effect without a restart. A file that has become unreadable or
// holds no token keeps the last good set, with one warning until it reads well again. Safe from
// any thread.
class ApiTokens {
 public:
  static constexpr std::int64_t kRecheckEveryNs = 1'000'000'000;

  // Fails (with the system's reason, or "holds no token") when the file cannot be read or is empty.
  static Result<std::unique_ptr<ApiTokens>> Load(std::string path, std::int64_t recheckEveryNs = kRecheckEveryNs);

  // Only Load makes one.
  class PassKey {
    friend class ApiTokens;
    PassKey() = default;
  };
  ApiTokens(PassKey, std::string path, std::int64_t recheckEveryNs)
      : path_(std::move(path)), recheckEveryNs_(recheckEveryNs) {}
  ApiTokens(const ApiTokens&) = delete;
  ApiTokens& operator=(const ApiTokens&) = delete;

  // Whether an Authorization header's value ("Bearer TOKEN", the scheme in any case) brings one of
  // the tokens. Looks at the file first when it is time to.
  bool Admits(std::string_view authorization);

  // The tokens now held.
  std::size_t Count() const;

  using Digest = std::array<unsigned char, 32>;
  // The tokens of a file's text, as digests; empty when it holds none.
  static std::vector<Digest> Parse(std::string_view text);

 private:
  // What says the file changed.
  struct FileStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = -1;
    std::timespec changed{};
    std::timespec modified{};
    bool operator==(const FileStamp&) const;
  };
  using Set = std::vector<Digest>;

  static FileStamp StampOf(const struct stat& st);

  // Reads the file when its stamp differs from the last one read; on the thread that won the look.
  void Recheck();
  // The file's tokens and stamp, or the reason it cannot be taken.
  Result<std::pair<Set, FileStamp>> Read() const;

  const std::string path_;
  const std::int64_t recheckEveryNs_;
  std::atomic<std::int64_t> nextLookNs_{0};
  std::atomic<std::shared_ptr<const Set>> set_;
  std::mutex looking_;   // one look at the file at a time
  FileStamp stamp_;      // of the set held; under looking_
  bool warned_ = false;  // about a file that cannot be taken, since the last good read; under looking_
};

}  // namespace pellith::http
