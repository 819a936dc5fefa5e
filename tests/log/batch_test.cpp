// log::Batch: lines logged together reach standard error together, in order, once sent.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "log/log.h"
#include "support/process.h"

namespace pellith::log {
namespace {

// Points standard error at a private file for the test's duration.
class CapturedStderr {
 public:
  CapturedStderr() : dir_(test::MakeTempDir("pellith-batch-")), path_(dir_ + "/stderr") {
    // Sends out lines queued earlier while descriptor 2 still points at the real standard error,
    // so they do not land in this test's file.
    Flush();
    // Stays negative if dup fails, and the destructor then has nothing to restore.
    saved_ = ::dup(2);
    const int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0600);
    if (fd >= 0) {
      ::dup2(fd, 2);
      ::close(fd);
    }
  }
  ~CapturedStderr() {
    // Must come before descriptor 2 is restored, or lines still queued would go to the real
    // standard error.
    Flush();
    if (saved_ >= 0) {
      ::dup2(saved_, 2);
      ::close(saved_);
    }
    test::RemoveTempDir(dir_);
  }
  // A copy would restore the descriptor and remove the directory a second time.
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // The messages logged so far, without their time prefixes.
  std::vector<std::string> Messages() const {
    Flush();
    std::vector<std::string> messages;
    const std::string text = test::ReadFileText(path_);
    std::size_t from = 0;
    while (from < text.size()) {
      const std::size_t nl = text.find('\n', from);
      // A last line without its newline is left out. The offsets below rely on each complete line
      // carrying the full prefix.
      if (nl == std::string::npos) break;
      // "YYYY/MM/DD HH:MM:SS " is 20 bytes.
      messages.push_back(text.substr(from + 20, nl - from - 20));
      from = nl + 1;
    }
    return messages;
  }

 private:
  std::string dir_;
  std::string path_;
  int saved_ = -1;
};

TEST(LogBatch, LinesShowOnceSentInTheirOrder) {
  CapturedStderr captured;
  {
    Batch lines;
    lines.Printf("📡 Emitted decision status: {} - {}", "op-1", "started");
    lines.Printf("📊 Started");
    // Messages flushes the log first, so an empty result means the lines are still held by the
    // batch, not merely waiting in the log's queue.
    EXPECT_TRUE(captured.Messages().empty()) << "shown before the batch was sent";
    lines.Send();
    EXPECT_EQ(captured.Messages(),
              (std::vector<std::string>{"📡 Emitted decision status: op-1 - started", "📊 Started"}));
    // The batch can be used again after Send, and what it holds at the end of the scope is sent
    // without another call.
    lines.Printf("{} after a send", "more");
  }
  EXPECT_EQ(captured.Messages(),
            (std::vector<std::string>{"📡 Emitted decision status: op-1 - started", "📊 Started", "more after a send"}));
}

TEST(LogBatch, MoreLinesThanABatchHoldsKeepTheirOrder) {
  CapturedStderr captured;
  std::vector<std::string> expected;
  {
    Batch lines;
    // One line more than two full batches, so the batch must send by itself along the way and
    // still have a remainder for its end.
    for (std::size_t i = 0; i < 2 * Batch::kMaxLines + 1; ++i) {
      // Long lines too: past the batch's own storage.
      const std::string text = "line " + std::to_string(i) + " " + std::string(i * 100, 'x');
      lines.Printf("{}", text);
      expected.push_back(text);
    }
  }
  EXPECT_EQ(captured.Messages(), expected);
}

// At the warn level only lines about failures and losses (and fatal ones) are kept, whichever way
// they are logged.
TEST(LogLevel, WarnKeepsOnlyFailuresLossesAndFatalLines) {
  CapturedStderr captured;
  // The level outlives this test's objects, so it is set back to kInfo below; otherwise later
  // tests in the same process would lose their ordinary lines.
  SetLevel(Level::kWarn);
  EXPECT_FALSE(Verbose());
  Line("📊 Started bundle_generation operation");
  Line("⚠️ Failed to emit decision status: x");
  Printf("🔄 Updated decision {} to phase {}", "op", "scoring");
  Printf("🔌 Disconnected from {}", "TAMBERLO infrastructure");
  {
    Batch lines;
    lines.Printf("📡 Emitted decision status: {} - {}", "op", "started");
    lines.Printf("⚠️ Failed to emit final decision status: {}", "y");
  }
  // Fatal only logs: the test continues after it. Its line has no warning sign, yet it must pass
  // the filter.
  Fatal("Failed to initialize sqlite store: z");
  SetLevel(Level::kInfo);
  EXPECT_TRUE(Verbose());
  Line("✅ back to every line");
  EXPECT_EQ(captured.Messages(), (std::vector<std::string>{
                                     "⚠️ Failed to emit decision status: x",
                                     "🔌 Disconnected from TAMBERLO infrastructure",
                                     "⚠️ Failed to emit final decision status: y",
                                     "Failed to initialize sqlite store: z",
                                     "✅ back to every line",
                                 }));
}

}  // namespace
}  // namespace pellith::log
