// The bundle request reader on arbitrary bodies. Besides never crashing, throwing out of the
// reader (its catch-all message would show that) or leaking:
//  - a body decodes exactly as its rewriting with U+FFFD for each ill-formed byte and each lone
//    surrogate escape inside its strings does (same fields or same error);
//  - decoded texts are well-formed UTF-8; error descriptions are short and show no raw ill-formed
//    byte or control character;
//  - a body that decodes must decode the same way again from its fields written back as JSON, from
//    a spelling of those fields that uses case-folded keys, nulls and unknown members (huge
//    numbers, bad bytes, lone surrogates, nesting among them), and from itself followed by junk.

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
using pellith::fuzz::IsCleanText;
using pellith::fuzz::IsValidUtf8;
using pellith::fuzz::SanitizeJsonStrings;
using pellith::json::DecodeBundleRequest;
using pellith::json::Writer;

bool SameRequest(const DecisionBundleRequest& a, const DecisionBundleRequest& b) {
  return a.StartID == b.StartID && a.Query == b.Query && a.Role == b.Role && a.MaxHops == b.MaxHops &&
         a.TopK == b.TopK && a.IncludeFullDR == b.IncludeFullDR && a.Redaction == b.Redaction;
}

std::string Describe(const DecisionBundleRequest& r) {
  return "start_id=" + r.StartID + " query=" + r.Query + " role=" + r.Role + " max_hops=" + std::to_string(r.MaxHops) +
         " top_k=" + std::to_string(r.TopK) + " include_full_dr=" + std::to_string(r.IncludeFullDR) +
         " redaction=" + std::to_string(r.Redaction);
}

// The fields as a plain JSON object with the canonical keys.
std::string CanonicalBody(const DecisionBundleRequest& r) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("start_id");
  w.WriteString(r.StartID);
  w.Key("query");
  w.WriteString(r.Query);
  w.Key("role");
  w.WriteString(r.Role);
  w.Key("max_hops");
  w.WriteInt(r.MaxHops);
  w.Key("top_k");
  w.WriteInt(r.TopK);
  w.Key("include_full_dr");
  w.WriteBool(r.IncludeFullDR);
  w.Key("redaction");
  w.WriteBool(r.Redaction);
  w.EndObject();
  return out;
}

// The same fields in reverse order under keys that only match after case folding (U+017F for s,
// U+212A for k, capitals), each value followed by a null of the exact key (null changes nothing)
// and surrounded by members no field takes.
std::string FoldedBody(const DecisionBundleRequest& r) {
  std::string out;
  Writer w(out);
  w.BeginObject();
  w.Key("unknown");
  w.BeginArray();
  w.WriteString("start_id");
  w.BeginObject();
  w.Key("max_hops");
  w.WriteString("not a number");
  w.EndObject();
  w.EndArray();
  w.Key("Redaction");
  w.WriteBool(r.Redaction);
  w.Key("redaction");
  w.WriteNull();
  w.Key("INCLUDE_FULL_DR");
  w.WriteBool(r.IncludeFullDR);
  w.Key("include_full_dr");
  w.WriteNull();
  w.MapKey("top_\xE2\x84\xAA");  // U+212A KELVIN SIGN
  w.WriteInt(r.TopK);
  w.Key("top_k");
  w.WriteNull();
  w.Key("Max_Hops");
  w.WriteInt(r.MaxHops);
  w.Key("max_hops");
  w.WriteNull();
  w.Key("ROLE");
  w.WriteString(r.Role);
  w.Key("role");
  w.WriteNull();
  w.Key("QUERY");
  w.WriteString(r.Query);
  w.Key("query");
  w.WriteNull();
  w.MapKey("\xC5\xBFtart_id");  // U+017F LATIN SMALL LETTER LONG S
  w.WriteString(r.StartID);
  w.Key("start_id");
  w.WriteNull();
  w.Key("start_id_");
  w.WriteInt(1);
  w.EndObject();
  // Members no field takes, whatever their well-formed value, written raw after the brace.
  std::string unknown = R"("big":1e400,"small":-1e999999,"digits":)" + std::string(400, '9') +
                        ",\"bad\":\"\xff\xe2\x82\xed\xa0\x80\",\"start_id\xe9\":\"x\"," +
                        R"("lone":"\ud800\u0041\udc00","top_k\ud800":"x","deep":)" + std::string(100, '[') + "1e400" +
                        std::string(100, ']') + ",";
  out.insert(1, unknown);
  return out;
}

void CheckStable(const DecisionBundleRequest& first, const std::string& body, const char* form) {
  const auto again = DecodeBundleRequest(body);
  FUZZ_CHECK(again.has_value(), std::string(form) + ": " + body + " -> " + again.error().message);
  FUZZ_CHECK(SameRequest(*again, first), std::string(form) + ": " + Describe(*again) + " vs " + Describe(first));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto first = DecodeBundleRequest(body);

  const std::string sanitized = SanitizeJsonStrings(body).text;
  const auto plain = DecodeBundleRequest(sanitized);
  FUZZ_CHECK(first.has_value() == plain.has_value(), body);
  if (!first) {
    const std::string& message = first.error().message;
    FUZZ_CHECK(!message.empty(), body);
    // The reader's last-resort handlers: reaching them means something inside threw.
    FUZZ_CHECK(message != "json: cannot decode request body", body);
    FUZZ_CHECK(message != "json: out of memory decoding request body", body);
    FUZZ_CHECK(IsCleanText(message), message);
    FUZZ_CHECK(message.size() <= 120, message);
    FUZZ_CHECK(message == plain.error().message, message + " vs " + plain.error().message);
    return 0;
  }
  FUZZ_CHECK(SameRequest(*first, *plain), Describe(*first) + " vs " + Describe(*plain));
  FUZZ_CHECK(IsValidUtf8(first->StartID) && IsValidUtf8(first->Query) && IsValidUtf8(first->Role), body);

  // Only the first value counts, so what follows it cannot change the outcome.
  CheckStable(*first, std::string(body) + " ]}\x01junk", "with trailing junk");
  CheckStable(*first, CanonicalBody(*first), "written back");
  CheckStable(*first, FoldedBody(*first), "written back with folded keys");
  return 0;
}
