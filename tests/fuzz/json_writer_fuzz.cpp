// The JSON writer on free-form values built from the input. An encoding that succeeds must be JSON
// that nlohmann reads back as the same value (strings after replacing each byte that does not begin
// well-formed UTF-8 by U+FFFD, doubles bit for bit, object members in ascending key order), and
// whose text keeps the escaping rules. A value holding NaN or an infinity must fail with the
// message naming the first such double in writing order.
//
// Input format, one value after another, read front to back (missing bytes read as zero):
//   'n' null   't' true   'f' false
//   'i' int64, 'u' uint64, 'd' double: each 8 bytes, little-endian (the double as its bit pattern)
//   's' string: one length byte, then that many bytes
//   '[' array: one count byte, then that many values
//   '{' object: one count byte, then that many pairs of a string (length byte, bytes) and a value
// Any other tag byte picks one of these by its value modulo 9.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "json/records.h"
#include "json/writer.h"
#include "models/value.h"

namespace {

using pellith::json::Array;
using pellith::json::Object;
using pellith::json::Value;
using OrderedJson = nlohmann::ordered_json;

constexpr int kMaxDepth = 24;

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

  bool Empty() const { return pos_ >= size_; }
  std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  std::uint64_t Word() {
    std::uint64_t v = 0;
    for (int k = 0; k < 8; ++k) v |= static_cast<std::uint64_t>(Byte()) << (8 * k);
    return v;
  }
  std::string Text() {
    const std::size_t n = Byte();
    const std::size_t take = std::min(n, size_ - std::min(pos_, size_));
    std::string s(reinterpret_cast<const char*>(data_) + std::min(pos_, size_), take);
    pos_ += take;
    return s;
  }

 private:
  const std::uint8_t* data_;
  std::size_t size_;
  std::size_t pos_ = 0;
};

Value ReadValue(Input& in, int depth) {
  static constexpr char kTags[] = {'n', 't', 'f', 'i', 'u', 'd', 's', '[', '{'};
  char tag = static_cast<char>(in.Byte());
  if (std::strchr("ntfiuds[{", tag) == nullptr || tag == '\0') tag = kTags[static_cast<std::uint8_t>(tag) % 9];
  switch (tag) {
    case 'n':
      return Value(nullptr);
    case 't':
      return Value(true);
    case 'f':
      return Value(false);
    case 'i':
      return Value(static_cast<long long>(in.Word()));
    case 'u':
      return Value(static_cast<unsigned long long>(in.Word()));
    case 'd':
      return Value(std::bit_cast<double>(in.Word()));
    case 's':
      return Value(in.Text());
    case '[': {
      const int n = in.Byte();
      Array a;
      if (depth >= kMaxDepth) return Value(std::move(a));
      for (int k = 0; k < n && !in.Empty(); ++k) a.push_back(ReadValue(in, depth + 1));
      return Value(std::move(a));
    }
    default: {
      const int n = in.Byte();
      Object o;
      if (depth >= kMaxDepth) return Value(std::move(o));
      for (int k = 0; k < n && !in.Empty(); ++k) {
        std::string key = in.Text();
        Value v = ReadValue(in, depth + 1);
        o.insert_or_assign(std::move(key), std::move(v));
      }
      return Value(std::move(o));
    }
  }
}

// The message for the first double the writer cannot write, in the order it writes them.
std::optional<std::string> FirstUnsupported(const Value& v) {
  if (const double* d = v.Find<double>()) {
    if (std::isnan(*d)) return "json: unsupported value: NaN";
    if (std::isinf(*d)) return *d > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf";
    return std::nullopt;
  }
  if (const Array* a = v.Find<Array>()) {
    for (const Value& e : *a) {
      if (auto m = FirstUnsupported(e)) return m;
    }
  }
  if (const Object* o = v.Find<Object>()) {
    for (const auto& [k, e] : *o) {
      if (auto m = FirstUnsupported(e)) return m;
    }
  }
  return std::nullopt;
}

// Every finite double of the value, written alone, in the service's number form.
void CheckDoubles(const Value& v) {
  if (const double* d = v.Find<double>()) {
    if (!std::isfinite(*d)) return;
    std::string text;
    pellith::json::AppendDouble(text, *d);
    FUZZ_CHECK(pellith::fuzz::ParsesBackTo(text, *d), text);
    const double a = std::fabs(*d);
    const bool plain = a == 0 || (a >= 1e-6 && a < 1e21);
    const std::size_t e = text.find('e');
    FUZZ_CHECK(plain == (e == std::string::npos), text);
    if (!plain) {
      // A lower-case e, an explicit sign, and two exponent digits except for a one-digit negative one.
      FUZZ_CHECK(e + 2 < text.size() && (text[e + 1] == '+' || text[e + 1] == '-'), text);
      const std::string_view digits = std::string_view(text).substr(e + 2);
      FUZZ_CHECK(digits.find_first_not_of("0123456789") == std::string_view::npos, text);
      if (text[e + 1] == '+') {
        FUZZ_CHECK(digits.size() >= 2, text);
      } else {
        FUZZ_CHECK(digits.front() != '0', text);
      }
    }
    const auto dd = pellith::fuzz::ParseDecimalDigits(text);
    FUZZ_CHECK(dd.ok, text);
    FUZZ_CHECK(pellith::fuzz::NoShorterDecimal(*d, dd), text);
    return;
  }
  if (const Array* a = v.Find<Array>()) {
    for (const Value& e : *a) CheckDoubles(e);
  }
  if (const Object* o = v.Find<Object>()) {
    for (const auto& [k, e] : *o) CheckDoubles(e);
  }
}

bool SameNumber(const OrderedJson& j, std::int64_t i) {
  if (j.is_number_unsigned()) return i >= 0 && j.get<std::uint64_t>() == static_cast<std::uint64_t>(i);
  return j.is_number_integer() && j.get<std::int64_t>() == i;
}

bool SameNumber(const OrderedJson& j, std::uint64_t u) {
  if (j.is_number_unsigned()) return j.get<std::uint64_t>() == u;
  return j.is_number_integer() && j.get<std::int64_t>() >= 0 && static_cast<std::uint64_t>(j.get<std::int64_t>()) == u;
}

bool SameNumber(const OrderedJson& j, double d) {
  if (j.is_number_float()) return std::bit_cast<std::uint64_t>(j.get<double>()) == std::bit_cast<std::uint64_t>(d);
  // Integral doubles in plain form read back as integers; the digits were the double's shortest
  // ones, so converting the integer back gives the double (and -0 reads as 0).
  if (j.is_number_unsigned()) return static_cast<double>(j.get<std::uint64_t>()) == d;
  if (j.is_number_integer()) return static_cast<double>(j.get<std::int64_t>()) == d;
  return false;
}

bool SameValue(const Value& v, const OrderedJson& j) {
  return std::visit(
      [&](const auto& x) -> bool {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::nullptr_t>) {
          return j.is_null();
        } else if constexpr (std::is_same_v<T, bool>) {
          return j.is_boolean() && j.get<bool>() == x;
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::uint64_t> ||
                             std::is_same_v<T, double>) {
          return SameNumber(j, x);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return j.is_string() && j.get_ref<const std::string&>() == pellith::fuzz::ReplaceInvalidUtf8(x);
        } else if constexpr (std::is_same_v<T, Array>) {
          if (!j.is_array() || j.size() != x.size()) return false;
          for (std::size_t k = 0; k < x.size(); ++k) {
            if (!SameValue(x[k], j[k])) return false;
          }
          return true;
        } else {
          // Keys that differ only in invalid bytes become one key after replacement. The reader
          // keeps such a key where it first appeared, with the last value written for it.
          if (!j.is_object()) return false;
          std::vector<std::pair<std::string, const Value*>> expected;
          for (const auto& [k, e] : x) {
            std::string key = pellith::fuzz::ReplaceInvalidUtf8(k);
            bool merged = false;
            for (auto& [ek, ev] : expected) {
              if (ek == key) {
                ev = &e;
                merged = true;
              }
            }
            if (!merged) expected.emplace_back(std::move(key), &e);
          }
          if (j.size() != expected.size()) return false;
          std::size_t k = 0;
          for (const auto& [jk, jv] : j.items()) {
            if (jk != expected[k].first || !SameValue(*expected[k].second, jv)) return false;
            ++k;
          }
          return true;
        }
      },
      v.Variant());
}

// The text rules that the value comparison cannot see: only escapes the writer is meant to use,
// lower-case hex, and none of the bytes that must be escaped left raw.
void CheckText(const std::string& text) {
  FUZZ_CHECK(pellith::fuzz::IsValidUtf8(text), text);
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string::npos && text.find("\xE2\x80\xA9") == std::string::npos, text);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    FUZZ_CHECK(c >= 0x20 && c != '<' && c != '>' && c != '&', text);
    if (c != '\\') continue;
    FUZZ_CHECK(i + 1 < text.size(), text);
    const char e = text[++i];
    if (std::strchr("\"\\bfnrt", e) != nullptr) continue;
    FUZZ_CHECK(e == 'u' && i + 4 < text.size(), text);
    const std::string hex = text.substr(i + 1, 4);
    i += 4;
    FUZZ_CHECK(hex.find_first_not_of("0123456789abcdef") == std::string::npos, text);
    const unsigned long cp = std::stoul(hex, nullptr, 16);
    const bool shortForm = cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t';
    FUZZ_CHECK((cp < 0x20 && !shortForm) || cp == '<' || cp == '>' || cp == '&' || cp == 0x2028 || cp == 0x2029 ||
                   cp == 0xFFFD,
               text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const Value value = ReadValue(in, 0);
  CheckDoubles(value);

  const auto encoded = pellith::json::Encode(value);
  const auto unsupported = FirstUnsupported(value);
  if (unsupported) {
    FUZZ_CHECK(!encoded.has_value(), *encoded);
    FUZZ_CHECK(encoded.error().message == *unsupported, encoded.error().message + " vs " + *unsupported);
    return 0;
  }
  FUZZ_CHECK(encoded.has_value(), encoded.error().message);
  const std::string& text = *encoded;
  CheckText(text);
  const OrderedJson back = OrderedJson::parse(text, nullptr, /*allow_exceptions=*/false);
  FUZZ_CHECK(!back.is_discarded(), text);
  FUZZ_CHECK(SameValue(value, back), text);
  return 0;
}
