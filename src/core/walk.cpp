#include "core/walk.h"

#include <fmt/format.h>

#include <algorithm>
#include <cassert>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <memory_resource>
#include <optional>
#include <string>
#include <utility>

#include "common/byte_word.h"
#include "core/ranking_heap.h"
#include "json/records.h"

namespace pellith {

double WalkScore(std::int64_t maxHops, std::int64_t depth) {
  // With no hops to spread the score over, the start keeps the full distance share, as it does
  // under every other limit (the plain formula would divide 0 by 0).
  if (maxHops == 0) return 1.0 * 0.3 + 0.3;
  // The difference is taken as an exact integer; a wider type keeps it from overflowing for any
  // pair of inputs while converting to the same double as the 64-bit difference wherever that fits.
  __extension__ using Wide = __int128;
  const Wide remaining = static_cast<Wide>(maxHops) - static_cast<Wide>(depth);
  const double distScore = static_cast<double>(remaining) / static_cast<double>(maxHops) * 0.3;
  return distScore + 0.3;
}

namespace {

// The visited set: ids held elsewhere (in the walk's arena), found through an open-addressing table
// of their indexes with 32 bits of each id's hash beside, so that most probes compare no text.
class IdSet {
 public:
  static constexpr std::uint32_t kAbsent = std::numeric_limits<std::uint32_t>::max();

  // Ids are short: eight bytes at a time (the last word overlapping the one before), each folded
  // in by a multiplication whose two 64-bit halves are combined, which mixes every input bit into
  // the low bits the table indexes by.
  static std::size_t Hash(std::string_view id) {
    const char* p = id.data();
    std::size_t n = id.size();
    std::uint64_t h = kSeed ^ n;
    if (n >= 8) {
      for (; n > 8; p += 8, n -= 8) h = Mix(h ^ LoadByteWord(p));
      return Mix(Mix(h ^ LoadByteWord(p + n - 8)));
    }
    std::uint64_t tail = 0;
    for (std::size_t i = 0; i < n; ++i) tail |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return Mix(Mix(h ^ tail));
  }

  std::string_view At(std::uint32_t index) const { return ids_[index]; }

  bool Contains(std::string_view id, std::size_t hash) const {
    if (slots_.empty()) return false;
    for (std::size_t i = hash & mask_;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == kAbsent) return false;
      if (s.hash == static_cast<std::uint32_t>(hash) && ids_[s.index] == id) return true;
    }
  }

  // Adds `id` (whose text must outlive the set's use) unless present; its index, and whether it
  // was added.
  std::pair<std::uint32_t, bool> Insert(std::string_view id, std::size_t hash) {
    if (2 * (ids_.size() + 1) > slots_.size()) Grow();
    std::size_t i = hash & mask_;
    for (;; i = (i + 1) & mask_) {
      const Slot& s = slots_[i];
      if (s.index == kAbsent) break;
      if (s.hash == static_cast<std::uint32_t>(hash) && ids_[s.index] == id) return {s.index, false};
    }
    const auto index = static_cast<std::uint32_t>(ids_.size());
    slots_[i] = Slot{static_cast<std::uint32_t>(hash), index};
    ids_.push_back(id);
    places_.push_back(static_cast<std::uint32_t>(i));
    return {index, true};
  }

  // Empties the set; its memory is kept unless it is above `keepBytes`. Only the slots in use are
  // cleared, so a table grown by one large walk costs the small ones after it nothing.
  void Clear(std::size_t keepBytes) {
    if (slots_.capacity() * sizeof(Slot) + ids_.capacity() * (sizeof(std::string_view) + sizeof(std::uint32_t)) >
        keepBytes) {
      slots_ = {};
      ids_ = {};
      places_ = {};
      mask_ = 0;
      return;
    }
    for (const std::uint32_t place : places_) slots_[place] = Slot{0, kAbsent};
    ids_.clear();
    places_.clear();
  }

 private:
  static constexpr std::uint64_t kSeed = 0x9E3779B97F4A7C15ull;
  static std::uint64_t Mix(std::uint64_t x) {
    __extension__ using Wide = unsigned __int128;
    const Wide product = static_cast<Wide>(x) * 0xD6E8FEB86659FD93ull;
    return static_cast<std::uint64_t>(product) ^ static_cast<std::uint64_t>(product >> 64);
  }

  struct Slot {
    std::uint32_t hash;
    std::uint32_t index;  // into ids_; kAbsent when free
  };

  // Doubles the table (at least 64 slots), keeping it at most half full.
  void Grow() {
    const std::size_t size = std::max<std::size_t>(64, 2 * slots_.size());
    std::vector<Slot> slots(size, Slot{0, kAbsent});
    const std::size_t mask = size - 1;
    for (const Slot& s : slots_) {
      if (s.index == kAbsent) continue;
      // The low 32 bits of the hash are all a table below 2^32 slots probes with.
      std::size_t i = s.hash & mask;
      while (slots[i].index != kAbsent) i = (i + 1) & mask;
      slots[i] = s;
      places_[s.index] = static_cast<std::uint32_t>(i);
    }
    slots_ = std::move(slots);
    mask_ = mask;
  }

  std::vector<Slot> slots_;
  std::vector<std::string_view> ids_;
  std::vector<std::uint32_t> places_;  // by index: the slot holding ids_[index]
  std::size_t mask_ = 0;
};

struct QueueEntry {
  std::uint32_t id;  // index into the visited set
  std::int64_t depth;
};

// An ancestor id read but not yet taken into the walk: it is taken only once the whole list has
// been read.
struct PendingAncestor {
  std::string_view id;
  std::size_t hash;
};

// What one thread keeps between walks, so that a walk allocates nothing once the thread has served
// one of its size: the buffer of the walk's arena (ids and kept row texts) and the walk's tables.
// Whatever a walk grows beyond kKeepBytes per table, or beyond the arena's buffer, is released when
// it ends.
struct WalkScratch {
  static constexpr std::size_t kArenaBytes = 256 * 1024;
  static constexpr std::size_t kKeepBytes = 256 * 1024;

  std::unique_ptr<std::byte[]> arena = std::make_unique_for_overwrite<std::byte[]>(kArenaBytes);
  IdSet visited;
  std::vector<QueueEntry> queue;
  std::vector<HeapEntry> heap;
  std::vector<DecisionRowText> rows;  // kept rows, their texts in the arena
  std::vector<PendingAncestor> pending;
  std::vector<std::string_view> level;      // the ids of the level being read, in queue order
  std::vector<std::uint32_t> levelIndexes;  // their indexes in the visited set
  bool inUse = false;

  template <class T>
  static void ClearKeeping(std::vector<T>& v) {
    if (v.capacity() * sizeof(T) > kKeepBytes) {
      v = {};
    } else {
      v.clear();
    }
  }

  void Clear() {
    visited.Clear(2 * kKeepBytes);
    ClearKeeping(queue);
    ClearKeeping(heap);
    ClearKeeping(rows);
    ClearKeeping(pending);
    ClearKeeping(level);
    ClearKeeping(levelIndexes);
  }
};

// The calling thread's scratch, or a scratch of its own for a walk that starts while the thread's
// is taken (a store that walks from inside a walk).
class ScratchLease {
 public:
  ScratchLease() {
    thread_local WalkScratch mine;
    if (!mine.inUse) {
      scratch_ = &mine;
    } else {
      own_ = std::make_unique<WalkScratch>();
      scratch_ = own_.get();
    }
    scratch_->inUse = true;
  }
  ~ScratchLease() {
    scratch_->Clear();
    scratch_->inUse = false;
  }
  ScratchLease(const ScratchLease&) = delete;
  ScratchLease& operator=(const ScratchLease&) = delete;

  WalkScratch& Get() { return *scratch_; }

 private:
  std::unique_ptr<WalkScratch> own_;
  WalkScratch* scratch_;
};

// Where a heap entry's decision is kept: an index into the kept rows, into the kept summaries (with
// kSummarySlot set), into the decisions to read again (with kRereadSlot set), or nowhere for a
// decision that can no longer make the timeline. Indexes stay below 2^30 (kMostWalkDecisions).
constexpr std::uint32_t kSummarySlot = 0x80000000u;
constexpr std::uint32_t kRereadSlot = 0x40000000u;
constexpr std::uint32_t kIndexBits = kRereadSlot - 1;
constexpr std::uint32_t kDroppedSlot = std::numeric_limits<std::uint32_t>::max();
static_assert(kMostWalkDecisions <= kIndexBits);

// The bytes of a decision's texts that its timeline entry writes as they are (escaping only adds).
std::size_t WrittenTextBytes(std::string_view id, std::string_view timestamp, std::string_view statement,
                             std::string_view lifecycleState) {
  return id.size() + timestamp.size() + statement.size() + lifecycleState.size();
}

std::size_t HeldBytes(const DecisionRecordSummary& s) {
  std::size_t bytes = WrittenTextBytes(s.ID, s.Timestamp, s.Statement, s.LifecycleState) + s.Type.size() +
                      s.Rationale.size() + s.RelationToStart.size() + s.FullPayloadRef.size();
  if (s.Tags) {
    for (const std::string& tag : *s.Tags) bytes += tag.size();
  }
  if (s.RoleExposure) {
    for (const auto& [role, exposed] : *s.RoleExposure) bytes += role.size();
  }
  for (const std::string& ref : s.EvidenceRefs) bytes += ref.size();
  return bytes;
}

// Takes the decision a store reads again for the timeline.
class RereadSink final : public DecisionRowSink {
 public:
  void Row(const DecisionRowText& row) override { summary = SummaryFromRowText(row); }
  void Summary(DecisionRecordSummary&& s) override { summary = std::move(s); }

  std::optional<DecisionRecordSummary> summary;
};

// One walk: the queue, the visited set, the heap and what is kept of each decision read.
//
// A decision is kept only while it can still be among the first topK pops. Scores are pushed in
// walk order, and the heap always pops a highest priority, so once topK decisions have been pushed,
// one whose priority is below the lowest of those first topK never comes out within topK pops: at
// least topK items rank above it. It still goes on the heap (its place shapes the order among equal
// priorities), only its row is not kept.
class Walk final : public LevelSink {
 public:
  Walk(WalkScratch& scratch, Storage& store, std::int64_t maxHops, std::int64_t topK, const BundleBudget& bundleBudget,
       WalkStats& counted, RequestBudget* budget)
      : s_(scratch),
        store_(store),
        counted_(counted),
        budget_(budget),
        arena_(scratch.arena.get(), WalkScratch::kArenaBytes),
        maxHops_(maxHops),
        topK_(topK > 0 ? static_cast<std::uint64_t>(topK) : 0),
        maxDecisions_(std::max<std::uint64_t>(1, std::min(bundleBudget.maxWalkDecisions, kMostWalkDecisions))),
        maxAnswerBytes_(bundleBudget.maxAnswerBytes) {}

  // The queue holds one breadth-first level after another, so each level is a run of entries of one
  // depth, read from the store at once while the next level is appended behind it.
  Result<std::optional<std::vector<DecisionRecordSummary>>> Run(std::string_view startID) {
    const std::string_view start = Copy(startID);
    s_.queue.push_back(QueueEntry{s_.visited.Insert(start, IdSet::Hash(start)).first, 0});
    for (std::size_t head = 0; head < s_.queue.size();) {
      depth_ = s_.queue[head].depth;
      // Entries past the limit are never queued; only the start can be, under a negative limit.
      if (depth_ > maxHops_) break;
      if (Stopped()) break;
      std::size_t end = head;
      s_.level.clear();
      s_.levelIndexes.clear();
      for (; end < s_.queue.size() && s_.queue[end].depth == depth_; ++end) {
        s_.level.push_back(s_.visited.At(s_.queue[end].id));
        s_.levelIndexes.push_back(s_.queue[end].id);
      }
      score_ = WalkScore(maxHops_, depth_);
      // The ancestors of the last level are not followed, so a store need not read them.
      store_.ReadLevelForWalk(s_.level, depth_ < maxHops_, *this);
      if (stop_ != StopReason::kNone) break;
      // Past the budget the rest of the level has been read but nothing more is taken from it.
      if (overBudget_) return WalkDecisionsOverBudget(maxDecisions_);
      head = end;
    }
    if (stop_ != StopReason::kNone) return std::unexpected(StoppedError(stop_));
    return Timeline();
  }

  // Between the store's reads: a store that reads the level decision by decision stops here. The
  // client's going is looked at before every read, the clock before every kClockEvery-th.
  bool BeginDecision(std::size_t index) override {
    if (budget_ != nullptr && (budget_->Gone() || ++sinceClock_ == kClockEvery) && Stopped()) return false;
    current_ = s_.level[index];
    currentIndex_ = s_.levelIndexes[index];
    keep_ = !overBudget_ && (pushes_ < topK_ || score_ >= cutoff_);
    slot_ = kDroppedSlot;
    s_.pending.clear();
    return true;
  }

  void DecisionRead(std::size_t /*index*/, const Result<bool>& found) override {
    if (!found) {
      ++counted_.skippedRows;
      return;
    }
    if (!*found) return;
    ++counted_.reached;
    Push(score_);
  }

  void AncestorsRead(std::size_t /*index*/, const Status& read) override {
    if (!read) {
      ++counted_.skippedAncestors;
      return;
    }
    // Ancestors of a decision at the limit are not taken in (Ancestor leaves them out): they could
    // only be dropped at the head of the queue, and not queuing them keeps depth + 1 from
    // overflowing. So every id in the visited set is queued, and the queue counts the decisions met.
    for (const PendingAncestor& ancestor : s_.pending) {
      if (s_.queue.size() >= maxDecisions_) [[unlikely]] {
        if (s_.visited.Contains(ancestor.id, ancestor.hash)) continue;
        overBudget_ = true;
        return;
      }
      auto [index, inserted] = s_.visited.Insert(ancestor.id, ancestor.hash);
      if (inserted) s_.queue.push_back(QueueEntry{index, depth_ + 1});
    }
  }

  void Row(const DecisionRowText& row) override {
    if (!keep_) return;
    const bool sameID = row.ID == current_;
    const std::size_t bytes = (sameID ? 0 : row.ID.size()) + row.Timestamp.size() + row.Statement.size() +
                              row.LifecycleState.size() + row.RoleExposure.size() + row.Tags.size();
    if (bytes > maxAnswerBytes_ - heldBytes_) [[unlikely]] {
      ReadAgainLater();
      return;
    }
    heldBytes_ += bytes;
    const DecisionRowText kept{sameID ? current_ : Copy(row.ID), Copy(row.Timestamp),    Copy(row.Statement),
                               Copy(row.LifecycleState),         Copy(row.RoleExposure), Copy(row.Tags)};
    slot_ = static_cast<std::uint32_t>(s_.rows.size());
    s_.rows.push_back(kept);
  }

  void Summary(DecisionRecordSummary&& summary) override {
    if (!keep_) return;
    const std::size_t bytes = HeldBytes(summary);
    if (bytes > maxAnswerBytes_ - heldBytes_) [[unlikely]] {
      ReadAgainLater();
      return;
    }
    heldBytes_ += bytes;
    slot_ = kSummarySlot | static_cast<std::uint32_t>(summaries_.size());
    summaries_.push_back(std::move(summary));
  }

  void Ancestor(std::string_view id) override {
    // The ancestors of the last level are not followed, and nothing is taken past the budget.
    if (depth_ >= maxHops_ || overBudget_) return;
    const std::size_t hash = IdSet::Hash(id);
    // A known id changes nothing; only new ones need a copy that outlives the store's row.
    if (s_.visited.Contains(id, hash)) return;
    // One decision listing more new ancestors than the walk may reach in all is past the budget
    // already (repeats in its list count here; AncestorsRead counts exactly).
    if (s_.pending.size() >= maxDecisions_) [[unlikely]] {
      overBudget_ = true;
      return;
    }
    s_.pending.push_back(PendingAncestor{Copy(id), hash});
  }

 private:
  // Whether the budget says to stop; the reason is kept.
  bool Stopped() {
    if (budget_ == nullptr) return false;
    sinceClock_ = 0;
    stop_ = budget_->Check();
    return stop_ != StopReason::kNone;
  }

  // Reads of a level between two looks at the clock: a few milliseconds of reads at most without
  // the index, and a clock read saved on most reads of a typical walk.
  static constexpr unsigned kClockEvery = 8;

  std::string_view Copy(std::string_view text) {
    if (text.empty()) return {};
    auto* p = static_cast<char*>(arena_.allocate(text.size(), 1));
    std::memcpy(p, text.data(), text.size());
    return {p, text.size()};
  }

  // The decision being read could make the timeline, but the rows held are at the budget: it is
  // pushed with a note to read it again, should it be taken.
  void ReadAgainLater() {
    slot_ = kRereadSlot | static_cast<std::uint32_t>(rereads_.size());
    rereads_.push_back(currentIndex_);
  }

  void Push(double priority) {
    const std::size_t n = s_.heap.size();
    s_.heap.push_back(HeapEntry{priority, slot_});
    HeapSiftUp(s_.heap.data(), n, [](std::size_t, std::size_t) {});
    if (pushes_ < topK_) cutoff_ = std::min(cutoff_, priority);
    ++pushes_;
  }

  Result<std::optional<std::vector<DecisionRecordSummary>>> Timeline() {
    if (topK_ == 0 || s_.heap.empty()) return std::nullopt;
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(topK_, s_.heap.size()));
    // Every pop first: the popped entries end up at the heap's back, the first popped last.
    const std::size_t size = s_.heap.size();
    for (std::size_t n = size; n > size - take;) {
      --n;
      std::swap(s_.heap[0], s_.heap[n]);
      HeapSiftDown(s_.heap.data(), 0, n, [](std::size_t, std::size_t) {});
    }
    // Before anything is built: the least the answer takes for these decisions.
    std::uint64_t answerFloor = 0;
    for (std::size_t i = size; i > size - take; --i) {
      answerFloor += json::kTimelineEntryFloorBytes + WrittenBytes(s_.heap[i - 1].slot);
      if (answerFloor > maxAnswerBytes_) return AnswerBytesOverBudget(maxAnswerBytes_);
    }
    std::vector<DecisionRecordSummary> timeline;
    timeline.reserve(take);
    for (std::size_t i = size; i > size - take; --i) {
      const HeapEntry popped = s_.heap[i - 1];
      // Within topK pops only kept decisions come out (see the class comment).
      assert(popped.slot != kDroppedSlot);
      if ((popped.slot & kSummarySlot) != 0) {
        timeline.push_back(std::move(summaries_[popped.slot & ~kSummarySlot]));
      } else if ((popped.slot & kRereadSlot) != 0) {
        auto again = ReadAgain(rereads_[popped.slot & kIndexBits]);
        PELLITH_RETURN_IF_ERROR(again);
        const DecisionRecordSummary& s = *again;
        answerFloor += WrittenTextBytes(s.ID, s.Timestamp, s.Statement, s.LifecycleState);
        if (answerFloor > maxAnswerBytes_) return AnswerBytesOverBudget(maxAnswerBytes_);
        timeline.push_back(std::move(*again));
      } else {
        timeline.push_back(SummaryFromRowText(s_.rows[popped.slot]));
      }
      timeline.back().Score = popped.priority;
    }
    return timeline;
  }

  // The bytes of what the decision in `slot` writes as it is in its timeline entry; 0 for one not
  // held (counted once it has been read again).
  std::size_t WrittenBytes(std::uint32_t slot) const {
    if ((slot & kSummarySlot) != 0) {
      const DecisionRecordSummary& s = summaries_[slot & ~kSummarySlot];
      return WrittenTextBytes(s.ID, s.Timestamp, s.Statement, s.LifecycleState);
    }
    if ((slot & kRereadSlot) != 0) return 0;
    const DecisionRowText& row = s_.rows[slot];
    return WrittenTextBytes(row.ID, row.Timestamp, row.Statement, row.LifecycleState);
  }

  // A decision the walk read but did not hold, read again in the same read of the store. Failing
  // that (a store whose reads are not one version of the data, say) the walk fails.
  Result<DecisionRecordSummary> ReadAgain(std::uint32_t visitedIndex) {
    const std::string_view id = s_.visited.At(visitedIndex);
    RereadSink sink;
    const Result<bool> found = store_.ReadDecisionForWalk(id, sink);
    if (!found) return Fail(fmt::format("decision {} could not be read again: {}", id, found.error().message));
    if (!*found || !sink.summary) return Fail(fmt::format("decision {} could not be read again: it is gone", id));
    return std::move(*sink.summary);
  }

  WalkScratch& s_;
  Storage& store_;
  WalkStats& counted_;
  RequestBudget* const budget_;                   // nullptr: the walk runs to its end
  StopReason stop_ = StopReason::kNone;           // why it stopped early
  unsigned sinceClock_ = 0;                       // reads since the budget's clock was last read
  std::pmr::monotonic_buffer_resource arena_;     // over the thread's buffer; anything beyond is freed at the end
  std::vector<DecisionRecordSummary> summaries_;  // kept decisions of stores that hand over summaries
  std::vector<std::uint32_t> rereads_;            // visited indexes of decisions to read again if taken
  const std::int64_t maxHops_;
  const std::uint64_t topK_;
  const std::uint64_t maxDecisions_;
  const std::uint64_t maxAnswerBytes_;
  std::uint64_t heldBytes_ = 0;  // of the rows and summaries kept
  bool overBudget_ = false;      // the walk has met more decisions than it may reach
  std::uint64_t pushes_ = 0;
  double cutoff_ = std::numeric_limits<double>::infinity();  // lowest priority of the first topK pushes
  std::int64_t depth_ = 0;                                   // of the level being read
  double score_ = 0;                                         // of every decision of that level
  std::string_view current_;                                 // the id being read
  std::uint32_t currentIndex_ = 0;                           // its index in the visited set
  bool keep_ = false;                                        // whether the decision being read is to be kept
  std::uint32_t slot_ = kDroppedSlot;
};

}  // namespace

Error StoppedError(StopReason reason) {
  if (reason == StopReason::kClientGone) return Error{"client gone", ErrorKind::kGone};
  return Error{"bundle deadline exceeded", ErrorKind::kDeadline};
}

Result<std::optional<std::vector<DecisionRecordSummary>>> WalkBack(Storage& store, std::string_view startID,
                                                                   std::string_view /*query*/,
                                                                   std::string_view /*role*/, std::int64_t maxHops,
                                                                   std::int64_t topK, WalkStats* stats,
                                                                   RequestBudget* budget,
                                                                   const BundleBudget& bundleBudget) {
  ScratchLease lease;
  WalkStats counted;
  Walk walk(lease.Get(), store, maxHops, topK, bundleBudget, counted, budget);
  auto timeline = walk.Run(startID);
  if (stats != nullptr) *stats = counted;
  return timeline;
}

}  // namespace pellith
