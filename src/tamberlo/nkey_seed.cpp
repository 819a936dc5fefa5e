#include "tamberlo/nkey_seed.h"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

namespace pellith {

namespace {

// An nkey is a prefix byte naming its kind, the 32 bytes of an Ed25519 key and a CRC-16 of both,
// in base32 without padding. A seed has two prefix bytes: the seed marker with the kind after it.
constexpr std::uint8_t kPrefixSeed = 18 << 3;
constexpr std::uint8_t kPrefixUser = 20 << 3;
constexpr std::size_t kKeyBytes = 32;
constexpr std::size_t kSeedLength = 58;       // characters of 2 + 32 + 2 bytes
constexpr std::size_t kPublicKeyLength = 56;  // characters of 1 + 32 + 2 bytes
constexpr std::string_view kBase32 = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// CRC-16/XMODEM: polynomial 0x1021, starting at 0.
std::uint16_t Crc16(const std::uint8_t* data, std::size_t size) {
  std::uint16_t crc = 0;
  for (std::size_t i = 0; i < size; ++i) {
    crc ^= static_cast<std::uint16_t>(data[i] << 8);
    for (int bit = 0; bit < 8; ++bit) {
      crc =
          (crc & 0x8000) != 0 ? static_cast<std::uint16_t>((crc << 1) ^ 0x1021) : static_cast<std::uint16_t>(crc << 1);
    }
  }
  return crc;
}

// Wipes what it holds when it goes: the seed's bytes never outlive their use.
template <std::size_t N>
struct SecretBytes {
  std::array<std::uint8_t, N> bytes{};
  SecretBytes() = default;
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

// Decodes `text` (base32, no padding) into `out`; false on a character outside the alphabet or a
// length that does not fill `out` exactly.
template <std::size_t N>
bool DecodeBase32(std::string_view text, std::array<std::uint8_t, N>& out) {
  if (text.size() * 5 / 8 != N) return false;
  std::uint32_t buffer = 0;
  int bits = 0;
  std::size_t at = 0;
  for (const char c : text) {
    const std::size_t value = kBase32.find(c);
    if (value == std::string_view::npos) return false;
    buffer = (buffer << 5) | static_cast<std::uint32_t>(value);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out[at++] = static_cast<std::uint8_t>(buffer >> bits);
    }
  }
  buffer = 0;
  return at == N;
}

std::string EncodeBase32(const std::uint8_t* data, std::size_t size) {
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < size; ++i) {
    buffer = (buffer << 8) | data[i];
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out.push_back(kBase32[(buffer >> bits) & 31]);
    }
  }
  if (bits > 0) out.push_back(kBase32[(buffer << (5 - bits)) & 31]);
  return out;
}

struct PkeyDeleter {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};

// The first word of `text` that has a user seed's form (two letters "SU", then base32 to the length).
std::optional<std::string_view> FindUserSeed(std::string_view text) {
  std::size_t at = 0;
  while (at < text.size()) {
    const std::size_t start = text.find_first_not_of(" \t\r\n", at);
    if (start == std::string_view::npos) break;
    std::size_t end = text.find_first_of(" \t\r\n", start);
    if (end == std::string_view::npos) end = text.size();
    const std::string_view word = text.substr(start, end - start);
    if (word.size() == kSeedLength && word.starts_with("SU")) return word;
    at = end;
  }
  return std::nullopt;
}

}  // namespace

Result<std::string> NkeyUserPublicKey(std::string_view text) {
  const std::optional<std::string_view> seedText = FindUserSeed(text);
  if (!seedText) return Fail("holds no user nkey seed (a word of 58 characters beginning with SU)");
  SecretBytes<2 + kKeyBytes + 2> seed;
  if (!DecodeBase32(*seedText, seed.bytes)) return Fail("holds a user nkey seed that is not base32");
  const std::uint16_t stored = static_cast<std::uint16_t>(seed.bytes[34] | (seed.bytes[35] << 8));
  if (Crc16(seed.bytes.data(), 34) != stored) return Fail("holds a user nkey seed whose checksum does not match");
  const std::uint8_t kind = static_cast<std::uint8_t>(((seed.bytes[0] & 7) << 5) | ((seed.bytes[1] & 0xf8) >> 3));
  if ((seed.bytes[0] & 0xf8) != kPrefixSeed || kind != kPrefixUser)
    return Fail("holds an nkey seed that is not a user's");

  std::unique_ptr<EVP_PKEY, PkeyDeleter> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, seed.bytes.data() + 2, kKeyBytes));
  if (!key) return Fail("holds a user nkey seed that is not an Ed25519 key");
  std::array<std::uint8_t, 1 + kKeyBytes + 2> pub{};
  pub[0] = kPrefixUser;
  std::size_t length = kKeyBytes;
  if (EVP_PKEY_get_raw_public_key(key.get(), pub.data() + 1, &length) != 1 || length != kKeyBytes) {
    return Fail("holds a user nkey seed whose public key cannot be made");
  }
  const std::uint16_t crc = Crc16(pub.data(), 1 + kKeyBytes);
  pub[1 + kKeyBytes] = static_cast<std::uint8_t>(crc & 0xff);
  pub[2 + kKeyBytes] = static_cast<std::uint8_t>(crc >> 8);
  std::string encoded = EncodeBase32(pub.data(), pub.size());
  if (encoded.size() != kPublicKeyLength) return Fail("holds a user nkey seed whose public key cannot be made");
  return encoded;
}

Result<std::string> NkeyUserPublicKeyOfFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rbe");
  if (file == nullptr) return Fail(fmt::format("cannot read nkey seed file {}: {}", path, std::strerror(errno)));
  // A seed file is one line; anything far larger is not one.
  std::vector<char> text(64u << 10);
  const std::size_t size = std::fread(text.data(), 1, text.size(), file);
  const bool failed = std::ferror(file) != 0;
  std::fclose(file);
  if (failed) {
    OPENSSL_cleanse(text.data(), text.size());
    return Fail(fmt::format("cannot read nkey seed file {}: read error", path));
  }
  Result<std::string> pub = NkeyUserPublicKey(std::string_view(text.data(), size));
  OPENSSL_cleanse(text.data(), text.size());
  if (!pub) return Fail(fmt::format("nkey seed file {} {}", path, pub.error().message));
  return pub;
}

}  // namespace pellith
