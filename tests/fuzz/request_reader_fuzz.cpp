// The bundle request reader on arbitrary bodies. Besides never crashing, throwing out of the
// reader (its catch-all message would show that) or leaking, a body that decodes must decode the
// same way again from its fields written back as JSON, from a spelling of those fields that uses
// case-folded keys, nulls and unknown members, and from itself followed by junk.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "json/reader.h"
#include "json/writer.h"
#include "models/decision.h"

namespace {

using pellith::DecisionBundleRequest;
using pellith::json::decodeBundleRequest;
using pellith::json::Writer;

bool sameRequest(const DecisionBundleRequest& a, const DecisionBundleRequest& b) {
  return a.StartID == b.StartID && a.Query == b.Query && a.Role == b.Role && a.MaxHops == b.MaxHops &&
         a.TopK == b.TopK && a.IncludeFullDR == b.IncludeFullDR && a.Redaction == b.Redaction;
}

std::string describe(const DecisionBundleRequest& r) {
  return "start_id=" + r.StartID + " query=" + r.Query + " role=" + r.Role + " max_hops=" + std::to_string(r.MaxHops) +
         " top_k=" + std::to_string(r.TopK) + " include_full_dr=" + std::to_string(r.IncludeFullDR) +
         " redaction=" + std::to_string(r.Redaction);
}

// The fields as a plain JSON object with the canonical keys.
std::string canonicalBody(const DecisionBundleRequest& r) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("start_id");
  w.writeString(r.StartID);
  w.key("query");
  w.writeString(r.Query);
  w.key("role");
  w.writeString(r.Role);
  w.key("max_hops");
  w.writeInt(r.MaxHops);
  w.key("top_k");
  w.writeInt(r.TopK);
  w.key("include_full_dr");
  w.writeBool(r.IncludeFullDR);
  w.key("redaction");
  w.writeBool(r.Redaction);
  w.endObject();
  return out;
}

// The same fields in reverse order under keys that only match after case folding (U+017F for s,
// U+212A for k, capitals), each value followed by a null of the exact key (null changes nothing)
// and surrounded by members no field takes.
std::string foldedBody(const DecisionBundleRequest& r) {
  std::string out;
  Writer w(out);
  w.beginObject();
  w.key("unknown");
  w.beginArray();
  w.writeString("start_id");
  w.beginObject();
  w.key("max_hops");
  w.writeString("not a number");
  w.endObject();
  w.endArray();
  w.key("Redaction");
  w.writeBool(r.Redaction);
  w.key("redaction");
  w.writeNull();
  w.key("INCLUDE_FULL_DR");
  w.writeBool(r.IncludeFullDR);
  w.key("include_full_dr");
  w.writeNull();
  w.key("top_\xE2\x84\xAA");  // U+212A KELVIN SIGN
  w.writeInt(r.TopK);
  w.key("top_k");
  w.writeNull();
  w.key("Max_Hops");
  w.writeInt(r.MaxHops);
  w.key("max_hops");
  w.writeNull();
  w.key("ROLE");
  w.writeString(r.Role);
  w.key("role");
  w.writeNull();
  w.key("QUERY");
  w.writeString(r.Query);
  w.key("query");
  w.writeNull();
  w.key("\xC5\xBFtart_id");  // U+017F LATIN SMALL LETTER LONG S
  w.writeString(r.StartID);
  w.key("start_id");
  w.writeNull();
  w.key("start_id_");
  w.writeInt(1);
  w.endObject();
  return out;
}

void checkStable(const DecisionBundleRequest& first, const std::string& body, const char* form) {
  const auto again = decodeBundleRequest(body);
  FUZZ_CHECK(again.has_value(), std::string(form) + ": " + body + " -> " + again.error().message);
  FUZZ_CHECK(sameRequest(*again, first), std::string(form) + ": " + describe(*again) + " vs " + describe(first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto first = decodeBundleRequest(body);
  if (!first) {
    const std::string& message = first.error().message;
    FUZZ_CHECK(!message.empty(), body);
    // The reader's last-resort handlers: reaching them means something inside threw.
    FUZZ_CHECK(message != "json: cannot decode request body", body);
    FUZZ_CHECK(message != "json: out of memory decoding request body", body);
    return 0;
  }

  // Only the first value counts, so what follows it cannot change the outcome.
  checkStable(*first, std::string(body) + " ]}\x01junk", "with trailing junk");
  checkStable(*first, canonicalBody(*first), "written back");
  checkStable(*first, foldedBody(*first), "written back with folded keys");
  return 0;
}
