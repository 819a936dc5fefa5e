// Throughput of the JSON writer, the request reader, the stored JSON columns' parsers and checks,
// and the stored time texts' conversion, on the service's typical texts.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "json/reader.h"
#include "json/records.h"
#include "json/writer.h"
#include "storage/json_columns.h"
#include "storage/stored_time.h"

namespace {

using namespace pellith;

// Both escape benchmarks run through this loop. The buffer lives outside it, so later iterations
// reuse the capacity the first ones grew and mostly time the escaping, not allocation.
void EscapeBench(benchmark::State& state, const std::string& text) {
  std::string out;
  for (auto _ : state) {
    // The escaped text is appended, so without this the buffer would grow by one whole copy per
    // iteration.
    out.clear();
    json::AppendEscaped(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  // Counts the bytes read, not the longer escaped output, so rates for different texts share one
  // basis.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_EscapePlainAscii(benchmark::State& state) {
  // Whole sentences are added until the size reaches 4096: at 60 bytes each, 69 of them make 4140.
  std::string text;
  while (text.size() < 4096) text += "The decision to adopt SQLite for local state was validated. ";
  EscapeBench(state, text);
}
BENCHMARK(BM_EscapePlainAscii);

void BM_EscapeMixed(benchmark::State& state) {
  // Each 37-byte unit mixes quotes, a newline, angle brackets, an ampersand and two- and
  // three-byte UTF-8 characters. Only whole units are appended, so no character is cut at the end;
  // 111 units make 4107 bytes.
  std::string text;
  while (text.size() < 4096) text += "Caf\xc3\xa9 <b>\"quoted\"</b> & line\n \xe2\x82\xac 42 ";
  EscapeBench(state, text);
}
BENCHMARK(BM_EscapeMixed);

void BM_WriteDoubles(benchmark::State& state) {
  // The set varies in digits and magnitude: 0.44999999999999996 needs 17 significant digits, 3.0
  // has no fraction, and 1e-7 and 1e21 lie far apart.
  const std::vector<double> values = {0.6, 0.44999999999999996, 1e-7, 123456789.0, 1e21, 0.5249999999999999, 3.0};
  std::string out;
  for (auto _ : state) {
    out.clear();
    // A new writer is made over the cleared buffer each time, so its setup is part of the measured
    // cost.
    json::Writer w(out);
    w.BeginArray();
    for (double d : values) w.WriteDouble(d);
    w.EndArray();
    benchmark::DoNotOptimize(out.data());
  }
  // An item is one double, seven per iteration; the time for the array brackets is spread over
  // them.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * values.size()));
}
BENCHMARK(BM_WriteDoubles);

DecisionBundleResponse SampleBundle() {
  DecisionBundleResponse b;
  b.BundleID = "bundle-1756251303000000000";
  b.StartID = "dr-0042";
  b.GeneratedAt = "2025-08-26T23:35:03Z";
  b.Summary = "Decision bundle for dr-0042 with 10 related decisions";
  std::vector<DecisionRecordSummary> timeline;
  for (int i = 0; i < 10; ++i) {
    DecisionRecordSummary s;
    // Gives dr-0040 to dr-0049, so the start id dr-0042 is itself in the timeline.
    s.ID = "dr-00" + std::to_string(40 + i);
    s.Timestamp = "2025-08-2" + std::to_string(i % 10) + "T10:00:00Z";
    s.Statement = "Adopt an event log for <audit> & replay of decision " + std::to_string(i);
    s.LifecycleState = i % 2 == 0 ? "active" : "validated";
    // Falls from 1 through 0.5 to 0.1; values such as 1/3 have no short decimal form, so the
    // encoder also meets long fractions.
    s.Score = 1.0 / (1 + i);
    s.Tags = std::vector<std::string>{"constraint", "policy"};
    // The auditor flag is true for i = 0, 3, 6 and 9, which puts both boolean values into the
    // output.
    s.RoleExposure = std::map<std::string, bool>{{"architect", true}, {"auditor", i % 3 == 0}};
    timeline.push_back(std::move(s));
  }
  b.Timeline = std::move(timeline);
  b.ConstraintsSummary = {"dr-0040: Adopt an event log", "dr-0042: Keep it local"};
  b.KeyEvidenceRefs = {"dr-0040", "dr-0041"};
  b.GoalAlignment = GoalAlignment{0.8, {"Query: why", "5 active decisions"}};
  b.SuggestedActions = {SuggestedAction{"review", "Review active decisions", "architect", 0.7}};
  b.Escalation = Escalation{true, {"architect", "auditor"}};
  return b;
}

void BM_EncodeBundle(benchmark::State& state) {
  const DecisionBundleResponse b = SampleBundle();
  // Summed from the encoded texts, because the output length is known only after encoding. Each
  // iteration gets a string of its own, so its allocation is timed too.
  std::size_t bytes = 0;
  for (auto _ : state) {
    const Result<std::string> text = json::Encode(b);
    bytes += text->size();
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_EncodeBundle);

void BM_DecodeRequest(benchmark::State& state) {
  // The two raw literals join into one body. The object under "extra" nests an array and another
  // object, so the reader has to get through deeper values as well.
  const std::string body =
      R"({"start_id":"dr-0042","query":"why do we keep state local?","role":"architect","max_hops":3,)"
      R"("top_k":10,"include_full_dr":false,"redaction":true,"extra":{"nested":[1,2,3,{"a":"b"}]}})";
  for (auto _ : state) {
    const Result<DecisionBundleRequest> r = json::DecodeBundleRequest(body);
    benchmark::DoNotOptimize(r->TopK);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRequest);

// A request whose query is a long plain text: the string scan dominates.
void BM_DecodeRequestLongQuery(benchmark::State& state) {
  std::string query;
  while (query.size() < 4096) query += "why do we keep the decision state local and read-only? ";
  // The query is spliced in unescaped, which is valid JSON only while the repeated phrase holds no
  // quote, backslash or control character.
  const std::string body = R"({"start_id":"dr-0042","query":")" + query + R"(","role":"architect","top_k":10})";
  for (auto _ : state) {
    const Result<DecisionBundleRequest> r = json::DecodeBundleRequest(body);
    benchmark::DoNotOptimize(r->Query.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeRequestLongQuery);

// The tags column of a typical stored decision.
void BM_ParseTags(benchmark::State& state) {
  const std::string text = R"(["constraint","policy","high-risk","architecture"])";
  for (auto _ : state) {
    const auto tags = ParseTags(text);
    // The result is wrapped twice: the star opens the outer wrapper and the arrow the inner one.
    benchmark::DoNotOptimize((*tags)->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTags);

// A tags column with many entries, some of them with escapes and non-ASCII text.
void BM_ParseTagsMany(benchmark::State& state) {
  std::string text = "[";
  for (int i = 0; i < 64; ++i) {
    if (i > 0) text += ", ";
    text += i % 8 == 0 ? R"("caf\u00e9-)" + std::to_string(i) + "\"" : "\"tag-\xc3\xa9-" + std::to_string(i) + "\"";
  }
  text += "]";
  for (auto _ : state) {
    const auto tags = ParseTags(text);
    benchmark::DoNotOptimize((*tags)->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseTagsMany);

// The role_exposure column of a typical stored decision.
void BM_ParseRoleExposure(benchmark::State& state) {
  const std::string text = R"({"architect":true,"auditor":false,"sre":true,"product_owner":false})";
  for (auto _ : state) {
    const auto roles = ParseRoleExposure(text);
    benchmark::DoNotOptimize((*roles)->size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseRoleExposure);

// The checks a walk runs on every row it reads: the plain forms the check scans by itself, and a
// text with an escape, which the full reading decides.
void CheckBench(benchmark::State& state, const std::string& text, Status (*check)(std::string_view)) {
  for (auto _ : state) {
    const Status ok = check(text);
    benchmark::DoNotOptimize(ok.has_value());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

// The text is the one BM_ParseTags uses, so the two rates compare checking a column with parsing
// it.
void BM_CheckTags(benchmark::State& state) {
  CheckBench(state, R"(["constraint","policy","high-risk","architecture"])", CheckTags);
}
BENCHMARK(BM_CheckTags);

void BM_CheckTagsEscaped(benchmark::State& state) {
  CheckBench(state, R"(["constraint","café","high-risk","architecture"])", CheckTags);
}
BENCHMARK(BM_CheckTagsEscaped);

// Likewise the text of BM_ParseRoleExposure, for the same comparison.
void BM_CheckRoleExposure(benchmark::State& state) {
  CheckBench(state, R"({"architect":true,"auditor":false,"sre":true,"product_owner":false})", CheckRoleExposure);
}
BENCHMARK(BM_CheckRoleExposure);

// A stored time text converted into a buffer reused between rows, as the store does; the forms
// the generator writes and one with a fraction and an offset.
void TimeTextBench(benchmark::State& state, std::string_view text) {
  // Unlike in EscapeBench, the loop does not clear this buffer; each conversion receives it as the
  // last one left it.
  std::string out;
  for (auto _ : state) {
    TimeTextFromStoredText(text, out);
    benchmark::DoNotOptimize(out.data());
  }
}

void BM_TimeTextFromStoredText(benchmark::State& state) { TimeTextBench(state, "2025-06-30 11:59:17"); }
BENCHMARK(BM_TimeTextFromStoredText);

// Same clock reading as the plain case, but with a T separator, milliseconds and an offset; the
// instant is 09:59:17.25 UTC.
void BM_TimeTextFromStoredTextOffset(benchmark::State& state) { TimeTextBench(state, "2025-06-30T11:59:17.250+02:00"); }
BENCHMARK(BM_TimeTextFromStoredTextOffset);

}  // namespace
