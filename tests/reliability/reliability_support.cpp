/*
 * Drives load at the service, watches it from outside through HTTP, the bus and /proc, and prints
 * what was measured as one line per test. Workload first records a reference answer for each start
 * id; BundleLoad's threads then replay those requests, judge each answer against it, and Tally
 * sums up the outcomes. StatusCollector gathers the phases published on the bus, and
 * AccountStatuses holds them against the operations that StartedOperations finds in the service's
 * log. BundleLoad, StatusCollector, BusStateMonitor and PeakRss run their own threads, which end
 * through a stop flag and a join in Stop, also called by their destructors. Outcomes, statuses and
 * bus readings are stamped with WallNanos, so they can be placed on one time line.
 */
#include "reliability/reliability_support.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "e2e/service_fixture.h"
#include "support/process.h"

namespace pellith::test {

// Wall clock rather than steady clock, because a steady clock's values mean nothing outside the
// machine's own run, while these can be compared with epoch times from another process.
std::int64_t WallNanos() {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
}

// Printing at destruction means a test that leaves early through an ASSERT still reports the
// figures set up to then.
Figures::~Figures() {
  std::string line = "RELIABILITY test=" + test_;
  for (const auto& [key, value] : values_) line += " " + key + "=" + value;
  // One write, so lines of tests never interleave with gtest's own output.
  std::cout << line + "\n" << std::flush;
}

void Figures::Set(const std::string& key, std::int64_t value) { Set(key, std::to_string(value)); }
void Figures::Set(const std::string& key, double value) { Set(key, fmt::format("{:.3f}", value)); }
// The other overloads end here, as text. A key set twice keeps its first place in the line and
// takes the later value; "timed out" becomes "timed_out" and an empty value "-". Keys are written
// as given, so they must not contain blanks themselves.
void Figures::Set(const std::string& key, const std::string& value) {
  // Values stay one token each, so the line splits on blanks.
  std::string token = value.empty() ? "-" : value;
  std::replace_if(
      token.begin(), token.end(), [](char c) { return c == ' ' || c == '\n' || c == '\t'; }, '_');
  for (auto& [k, v] : values_) {
    if (k == key) {
      v = token;
      return;
    }
  }
  values_.emplace_back(key, token);
}

// Takes the setting only if the whole text is a number within lo to hi. Anything else gives the
// default and is not clamped: with a range of 1 to 100, both "500" and "12x" yield defaultValue.
int IntSetting(const char* name, int defaultValue, int lo, int hi) {
  const char* raw = std::getenv(name);
  if (raw == nullptr || *raw == '\0') return defaultValue;
  char* end = nullptr;
  const long value = std::strtol(raw, &end, 10);
  // The range check comes before the cast, so the long always fits an int.
  if (end == raw || *end != '\0' || value < lo || value > hi) return defaultValue;
  return static_cast<int>(value);
}

// Runs the generator as a child process and waits up to 120 s for it. A failed start passes on the
// spawn error; a bad exit carries the generator's stderr, so the test's message shows the cause.
Status GenerateDagDb(const std::string& path, int decisions, int ancestors, int seed) {
  auto gen = ChildProcess::Spawn({PELLITH_GEN_DB_BIN, "--out", path, "--shape", "dag", "--decisions",
                                  std::to_string(decisions), "--ancestors", std::to_string(ancestors), "--seed",
                                  std::to_string(seed), "--index", "--force"});
  if (!gen) return std::unexpected(gen.error());
  const auto code = gen->WaitExit(std::chrono::seconds(120));
  if (code != 0) return Fail("pellith-gen-db failed: " + gen->StderrText());
  return Ok();
}

// The id is pasted in without JSON escaping, so it must not contain quotes or backslashes.
// Everything else is fixed, which leaves the start id as the one difference between cases.
std::string BundleRequestBody(std::string_view startID) {
  return fmt::format(R"({{"start_id":"{}","query":"reliability","role":"architect","max_hops":3,"top_k":10}})",
                     startID);
}

// Asks for each bundle once, in order, over one connection. The answers become the reference for
// all later checks, so this has to run before the test disturbs the service. One failure or
// non-200 answer gives up the whole workload rather than leaving a case without a reference.
Result<Workload> Workload::Fetch(std::uint16_t port, const std::vector<std::string>& startIDs) {
  Workload workload;
  auto client = HttpClient::Connect("127.0.0.1", port);
  if (!client) return std::unexpected(client.error());
  for (const auto& id : startIDs) {
    BundleCase c;
    c.requestBody = BundleRequestBody(id);
    auto reply = client->Request("POST", kBundleTarget, c.requestBody, {{"Content-Type", "application/json"}});
    if (!reply) return std::unexpected(reply.error());
    if (reply->status != 200) return Fail(fmt::format("baseline for {}: {} {}", id, reply->status, reply->body));
    c.expectedBody = NormaliseBundle(reply->body);
    workload.cases_.push_back(std::move(c));
  }
  return workload;
}

// Both sides have been through NormaliseBundle, so only differences that it leaves in place count.
// The status is tested first, which spares error bodies the normalising. The index must be below
// the number of cases.
bool Workload::Matches(std::size_t index, int status, const std::string& body) const {
  return status == 200 && NormaliseBundle(body) == cases_[index].expectedBody;
}

BundleLoad::BundleLoad(LoadOptions options, const Workload& workload) : options_(options), workload_(workload) {}

BundleLoad::~BundleLoad() { Stop(); }

void BundleLoad::Start() {
  // Sized before any thread starts: each Run holds a reference to its own element, and a later
  // resize would leave it dangling. Having one vector per thread is also what lets them record
  // without a lock.
  perThread_.assign(static_cast<std::size_t>(options_.threads), {});
  // Set to the full count up front; if threads counted themselves in, WaitDone could see zero
  // before they had begun.
  running_ = options_.threads;
  for (int t = 0; t < options_.threads; ++t) threads_.emplace_back([this, t] { Run(t); });
}

// Threads look at the flag between requests, so this can last as long as a request under way plus
// one pace. Calling it again does no harm, as joined threads are skipped.
void BundleLoad::Stop() {
  stopping_ = true;
  for (auto& t : threads_) {
    if (t.joinable()) t.join();
  }
}

bool BundleLoad::WaitDone(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (running_.load() > 0 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Read before Stop, which ends the threads itself and would make every run look finished. False
  // therefore means that the limit cut the load short.
  const bool done = running_.load() == 0;
  Stop();
  return done;
}

// One client's life: it keeps a connection across requests, opens a new one when needed, and
// records an outcome for each attempt, including those that never got a connection.
void BundleLoad::Run(int thread) {
  auto& records = perThread_[static_cast<std::size_t>(thread)];
  std::optional<HttpClient> client;
  const auto& cases = workload_.Cases();
  const std::size_t caseCount = cases.size();
  for (int i = 0; i < options_.maxRequestsPerThread && !stopping_.load(); ++i) {
    // Threads start at different cases and walk round them: with 3 cases, thread 1 sends 1, 2, 0,
    // 1. The workload must hold at least one case, or this divides by zero.
    const std::size_t index = static_cast<std::size_t>(thread + i) % caseCount;
    RequestOutcome outcome;
    // Stamped before connecting, so the latency of a first or reconnecting request includes the
    // connect.
    outcome.startNs = WallNanos();
    if (!client) {
      auto connected = HttpClient::Connect("127.0.0.1", options_.port, options_.timeout);
      if (connected) {
        client.emplace(std::move(*connected));
      } else {
        outcome.detail = connected.error().message;
      }
    }
    if (client) {
      auto reply =
          client->Request("POST", kBundleTarget, cases[index].requestBody, {{"Content-Type", "application/json"}});
      if (reply) {
        outcome.status = reply->status;
        outcome.expected = workload_.Matches(index, reply->status, reply->body);
        if (!outcome.expected) outcome.detail = reply->body.substr(0, 200);
        // The server has announced the close, so the next round connects afresh instead of failing
        // on a dead connection.
        if (reply->Header("Connection") == "close") client.reset();
      } else {
        outcome.detail = reply.error().message;
        client.reset();
      }
    }
    outcome.endNs = WallNanos();
    ++sent_;
    // Status 0 is left only when no answer came, whether the connect or the request failed. An
    // error status such as 503 is an answer and doesn't end the thread, even without reconnect.
    const bool failed = outcome.status == 0;
    records.push_back(std::move(outcome));
    if (failed && !options_.reconnect) break;
    if (options_.pace.count() > 0) std::this_thread::sleep_for(options_.pace);
  }
  // Comes last, after the final record, so a count of zero means that no thread will write again.
  --running_;
}

// Reads the per-thread records without a lock, so call it only after Stop or WaitDone has joined
// the threads.
std::vector<RequestOutcome> BundleLoad::Outcomes() const {
  std::vector<RequestOutcome> all;
  for (const auto& records : perThread_) all.insert(all.end(), records.begin(), records.end());
  std::sort(all.begin(), all.end(), [](const auto& a, const auto& b) { return a.startNs < b.startNs; });
  return all;
}

// Each outcome falls into exactly one of expected, noAnswer and unexpected, so the three add up to
// sent. The first problem is the first in the given order, which for Outcomes is the earliest
// started.
LoadTally Tally(const std::vector<RequestOutcome>& outcomes) {
  LoadTally t;
  for (const auto& o : outcomes) {
    ++t.sent;
    if (o.expected) {
      ++t.expected;
    } else {
      if (o.status == 0)
        ++t.noAnswer;
      else
        ++t.unexpected;
      if (t.firstProblem.empty()) t.firstProblem = fmt::format("status {}: {}", o.status, o.detail);
    }
    // Whole milliseconds, rounded down: 1,999,999 ns counts as 1. Requests without an answer are
    // included, so a timeout shows up here.
    t.maxLatencyMs = std::max<std::int64_t>(t.maxLatencyMs, (o.endNs - o.startNs) / 1'000'000);
  }
  return t;
}

StatusCollector::StatusCollector(std::unique_ptr<BusSubscriber> subscriber) : subscriber_(std::move(subscriber)) {
  thread_ = std::thread([this] { Run(); });
}

StatusCollector::~StatusCollector() { Stop(); }

void StatusCollector::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

void StatusCollector::Run() {
  while (!stopping_.load()) {
    const auto asked = std::chrono::steady_clock::now();
    // The short wait lets the loop see the stop flag about every 100 ms even when the bus is
    // silent.
    auto message = subscriber_->Next(std::chrono::milliseconds(100));
    if (!message) {
      // A subscriber whose server has gone answers at once; do not spin on it.
      if (std::chrono::steady_clock::now() - asked < std::chrono::milliseconds(50)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      continue;
    }
    // With exceptions off, broken JSON gives a discarded value, which is not an object and so is
    // counted as malformed below.
    const auto parsed = nlohmann::json::parse(message->payload, nullptr, false);
    if (!parsed.is_object() || !parsed.contains("operation_id") || !parsed.contains("phase") ||
        !parsed["operation_id"].is_string() || !parsed["phase"].is_string()) {
      ++malformed_;
      continue;
    }
    // The time is that of receipt here, not of publishing.
    Status status{parsed["operation_id"].get<std::string>(), parsed["phase"].get<std::string>(), WallNanos()};
    std::lock_guard lock(mu_);
    statuses_.push_back(std::move(status));
  }
}

std::vector<StatusCollector::Status> StatusCollector::Statuses() const {
  std::lock_guard lock(mu_);
  return statuses_;
}

std::size_t StatusCollector::Count() const {
  std::lock_guard lock(mu_);
  return statuses_.size();
}

// Returns once the collectors' total has stood still for `quiet`, or at `limit`, without telling
// which. The count starts from the present total, so if nothing ever arrives this also ends after
// `quiet`; it does not wait for a first message.
void WaitForQuiet(const std::vector<StatusCollector*>& collectors, std::chrono::milliseconds quiet,
                  std::chrono::milliseconds limit) {
  auto total = [&] {
    std::size_t n = 0;
    for (auto* c : collectors) n += c->Count();
    return n;
  };
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t last = total();
  auto lastChange = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const std::size_t now = total();
    if (now != last) {
      last = now;
      lastChange = std::chrono::steady_clock::now();
    } else if (std::chrono::steady_clock::now() - lastChange >= quiet) {
      return;
    }
  }
}

// Yields each id with the number inside it: "bundle-42" gives {"bundle-42", 42}. The pattern
// depends on the wording of the service's log line; if that changes, the list comes back empty and
// AccountStatuses has nothing to check.
std::vector<std::pair<std::string, std::int64_t>> StartedOperations(const std::string& serviceLog) {
  static const std::regex kStarted(R"(📊 Started \S+ operation (bundle-(\d+)) at beat)");
  std::vector<std::pair<std::string, std::int64_t>> ops;
  std::istringstream in(serviceLog);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_search(line, m, kStarted)) ops.emplace_back(m[1].str(), std::stoll(m[2].str()));
  }
  return ops;
}

// Judges each operation whose number lies in [fromNs, toNs) by the phases seen for it. The end is
// exclusive, so neighbouring windows never count an operation twice.
StatusAccount AccountStatuses(const std::vector<std::pair<std::string, std::int64_t>>& operations,
                              const std::vector<StatusCollector::Status>& statuses, std::int64_t fromNs,
                              std::int64_t toNs) {
  static const std::array<std::string, 5> kPhases = {"started", "traversing", "scoring", "summarizing", "completed"};
  std::map<std::string, std::vector<std::string>> byOperation;
  for (const auto& s : statuses) byOperation[s.operationID].push_back(s.phase);

  StatusAccount account;
  std::map<std::string, bool> known;
  // Holds operations outside the window too; otherwise their statuses would be taken for foreign
  // ones.
  for (const auto& [id, nanos] : operations) known[id] = true;
  for (const auto& [id, phases] : byOperation) {
    if (!known.contains(id)) account.foreign += static_cast<std::int64_t>(phases.size());
  }
  for (const auto& [id, nanos] : operations) {
    if (nanos < fromNs || nanos >= toNs) continue;
    ++account.operations;
    const auto found = byOperation.find(id);
    const std::vector<std::string> none;
    const std::vector<std::string>& phases = found != byOperation.end() ? found->second : none;
    std::int64_t missing = 0;
    std::int64_t extra = 0;
    // For started, started, scoring this finds three phases missing and one extra. An operation
    // with no status at all adds five to lost.
    for (const auto& phase : kPhases) {
      const auto n = std::count(phases.begin(), phases.end(), phase);
      if (n == 0) ++missing;
      if (n > 1) extra += n - 1;
    }
    // Anything but the five phases (a "failed", say) is a problem too.
    const auto unknown = std::count_if(phases.begin(), phases.end(), [](const std::string& p) {
      return std::find(kPhases.begin(), kPhases.end(), p) == kPhases.end();
    });
    // Given both ends, std::equal also compares lengths, so true means exactly the five phases,
    // once each and in order.
    const bool inOrder = std::equal(phases.begin(), phases.end(), kPhases.begin(), kPhases.end());
    account.lost += missing;
    account.duplicated += extra;
    // Counted only when the right phases arrived once each, so a loss or a duplicate isn't
    // reported again as wrong order.
    if (missing == 0 && extra == 0 && unknown == 0 && !inOrder) ++account.outOfOrder;
    if (inOrder) {
      ++account.complete;
    } else if (account.firstProblem.empty()) {
      std::string seen;
      for (const auto& p : phases) seen += (seen.empty() ? "" : ",") + p;
      account.firstProblem = id + ":[" + seen + "]";
    }
  }
  return account;
}

// Samples the metrics on its own thread, reconnecting when a request fails. A round without a
// clear reading, be it no connection, a non-200 answer or neither text in the body, adds to
// failed_ and leaves no sample.
BusStateMonitor::BusStateMonitor(std::uint16_t port, std::chrono::milliseconds interval)
    : port_(port), interval_(interval) {
  thread_ = std::thread([this] {
    std::optional<HttpClient> client;
    while (!stopping_.load()) {
      if (!client) {
        auto connected = HttpClient::Connect("127.0.0.1", port_, std::chrono::seconds(5));
        if (connected) client.emplace(std::move(*connected));
      }
      std::optional<bool> value;
      if (client) {
        auto reply = client->Request("GET", "/tamberlo/metrics");
        if (reply && reply->status == 200) {
          if (reply->body.find(R"("connected":true)") != std::string::npos) value = true;
          if (reply->body.find(R"("connected":false)") != std::string::npos) value = false;
        } else {
          client.reset();
        }
      }
      if (value) {
        std::lock_guard lock(mu_);
        samples_.emplace_back(WallNanos(), *value);
      } else {
        ++failed_;
      }
      std::this_thread::sleep_for(interval_);
    }
  });
}

BusStateMonitor::~BusStateMonitor() { Stop(); }

void BusStateMonitor::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
}

std::optional<std::int64_t> BusStateMonitor::FirstReading(bool value, std::int64_t afterNs) const {
  std::lock_guard lock(mu_);
  // One thread appends the samples as it takes them, so the first match is also the earliest. The
  // comparison is strict: a reading at afterNs itself doesn't count.
  for (const auto& [at, v] : samples_) {
    if (at > afterNs && v == value) return at;
  }
  return std::nullopt;
}

std::optional<std::int64_t> BusStateMonitor::WaitForReading(bool value, std::int64_t afterNs,
                                                            std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Looks before testing the deadline, so even a zero limit checks once. The lock is held only
    // within FirstReading, which lets the monitor add samples between looks.
    if (auto at = FirstReading(value, afterNs)) return at;
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::int64_t BusStateMonitor::Readings(bool value) const {
  std::lock_guard lock(mu_);
  return std::count_if(samples_.begin(), samples_.end(), [&](const auto& s) { return s.second == value; });
}

// On failure the destructor of `c` closes the socket, so the error returns need no cleanup.
Result<RawConnection> RawConnection::Connect(std::uint16_t port) {
  RawConnection c;
  c.fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (c.fd_ < 0) return Fail(std::string("socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(port);
  if (::connect(c.fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    return Fail(std::string("connect: ") + std::strerror(errno));
  }
  // Turns off Nagle's algorithm, so small pieces of a request go out at once instead of being held
  // back and joined.
  const int one = 1;
  ::setsockopt(c.fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return c;
}

// Leaves -1 in the source, so just one object closes the descriptor.
RawConnection::RawConnection(RawConnection&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

RawConnection& RawConnection::operator=(RawConnection&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

RawConnection::~RawConnection() { Close(); }

// Sends all bytes or fails, though part may have gone out by then. The 10 s limit applies to each
// wait, not to the whole, so a slow reader that keeps taking bytes is tolerated.
Status RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    if (fd_ < 0) return Fail("send: not connected");
    pollfd pfd{fd_, POLLOUT, 0};
    // Bounded: a server that stops reading without closing fails the send instead of hanging it.
    if (::poll(&pfd, 1, 10'000) <= 0) return Fail("send: timed out");
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the test process. MSG_DONTWAIT makes it take what fits, so the wait stays in the bounded
    // poll.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return Fail(std::string("send: ") + std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

// Also true when the peer has closed or reset the connection, since poll reports that as well;
// only a read tells the cases apart.
bool RawConnection::Readable(std::chrono::milliseconds timeout) {
  if (fd_ < 0) return false;
  pollfd pfd{fd_, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(timeout.count())) > 0;
}

// True means the connection has ended, by close, reset or having no descriptor; false means it
// stayed silent for `timeout`. The limit starts anew with each chunk, and what was read before is
// kept in `out` either way.
bool RawConnection::ReadUntilClosed(std::string& out, std::chrono::milliseconds timeout) {
  char chunk[64 * 1024];
  while (fd_ >= 0) {
    if (!Readable(timeout)) return false;
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      return true;  // reset
    }
    out.append(chunk, static_cast<std::size_t>(n));
  }
  return true;
}

void RawConnection::Abort() {
  if (fd_ < 0) return;
  // Lingering for zero seconds makes close drop unsent data and send a reset instead of an orderly
  // end.
  linger l{1, 0};
  ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

void RawConnection::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::int64_t RssKiB(pid_t pid) {
  std::ifstream status(fmt::format("/proc/{}/status", pid));
  for (std::string line; std::getline(status, line);) {
    // The label is 6 characters long; strtoll skips the blanks after it and stops at the unit, so
    // "VmRSS: 5120 kB" gives 5120. If the process is gone, the result is -1.
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoll(line.c_str() + 6, nullptr, 10);
  }
  return -1;
}

PeakRss::PeakRss(pid_t pid) : pid_(pid), thread_([this] { Run(); }) {}

PeakRss::~PeakRss() { Stop(); }

std::int64_t PeakRss::Stop() {
  stopping_ = true;
  if (thread_.joinable()) thread_.join();
  return peak_.load();
}

// Samples every 5 ms, so a shorter spike can be missed. Only this thread writes peak_, and a -1
// from a vanished process can't lower the maximum.
void PeakRss::Run() {
  while (!stopping_) {
    peak_ = std::max(peak_.load(), RssKiB(pid_));
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FdCount OpenFds(pid_t pid) {
  FdCount count;
  const std::string dir = fmt::format("/proc/{}/fd", pid);
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return FdCount{-1, -1};
  while (dirent* entry = ::readdir(d)) {
    // Skips "." and ".."; the other entries are named by descriptor number.
    if (entry->d_name[0] == '.') continue;
    ++count.total;
    char target[256];
    const std::string link = dir + "/" + entry->d_name;
    // readlink adds no terminating zero, so the text is taken by its length. A descriptor closed
    // since the listing fails here and stays in total but not in sockets.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n > 0 && std::string_view(target, static_cast<std::size_t>(n)).starts_with("socket:")) ++count.sockets;
  }
  ::closedir(d);
  return count;
}

// Returns the last count whether or not it reached `sockets`, so the caller has to compare.
FdCount WaitForSockets(pid_t pid, int sockets, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  FdCount now = OpenFds(pid);
  while (now.sockets != sockets && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = OpenFds(pid);
  }
  return now;
}

// Opens a new connection for each call, so the result doesn't hang on an earlier one still being
// alive.
Result<std::string> GetBody(std::uint16_t port, const std::string& target) {
  auto client = HttpClient::Connect("127.0.0.1", port, std::chrono::seconds(10));
  if (!client) return std::unexpected(client.error());
  auto reply = client->Request("GET", target);
  if (!reply) return std::unexpected(reply.error());
  if (reply->status != 200) return Fail(fmt::format("GET {}: {} {}", target, reply->status, reply->body));
  return reply->body;
}

// Keeps "not connected" apart from "can't tell": a failed request or a body with neither text is
// an error, never false. The match is on exact text, with no blank after the colon.
Result<bool> BusConnected(std::uint16_t port) {
  auto body = GetBody(port, "/tamberlo/metrics");
  if (!body) return std::unexpected(body.error());
  if (body->find(R"("connected":true)") != std::string::npos) return true;
  if (body->find(R"("connected":false)") != std::string::npos) return false;
  return Fail("metrics without \"connected\": " + *body);
}

}  // namespace pellith::test
