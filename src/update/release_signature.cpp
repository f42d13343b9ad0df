/*
 * Decodes the updater's public key and release signatures, and verifies them with Ed25519 through
 * libsodium. Both arrive as Base64 around a small text whose lines hold further Base64, so the
 * parsers decode twice and check exact sizes before copying fields. ReleaseHasher digests a file
 * piece by piece for signatures made over a hash. Verification covers the trusted comment first
 * and then the file, and both must pass.
 */
#include "update/release_signature.h"

#include <sodium.h>

#include <cstring>

namespace tavlo::update {
namespace {

constexpr const char* kBadSignature = "The release signature could not be read.";
constexpr const char* kRefused = "The release signature does not match the update's signing key.";

// Splits text into lines without their line ends ("\r\n" or "\n").
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  // A line end at the very end adds no empty line, but blank lines in between are kept, so the
  // parsers can rely on fixed line positions.
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(start, end - start));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    out.push_back(std::move(line));
    start = end + 1;
  }
  return out;
}

bool starts_with(const std::string& text, std::string_view prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

std::vector<std::uint8_t> decode_base64(std::string_view text, bool& ok) {
  ok = false;
  // sodium_init may be called repeatedly and is negative only on failure, so each entry point can
  // call it without a set order.
  if (sodium_init() < 0) return {};
  // Four characters give at most three bytes, and the extra 3 covers an incomplete group: 10
  // characters reserve 2 * 3 + 3 = 9. The buffer is also never empty.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Whitespace is skipped, but decoding may stop early at a foreign character and still return 0.
  // Comparing the end pointer rejects such trailing text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return {};
  }
  out.resize(length);
  // The flag is needed because an empty text decodes successfully to an empty result, which looks
  // the same as a failure.
  ok = true;
  return out;
}

Result<PublicKey> parse_public_key(std::string_view base64_text) {
  bool ok = false;
  auto text_bytes = decode_base64(base64_text, ok);
  if (!ok) return failure("The updater's public key is not valid Base64.");
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size()));
  if (lines.size() < 2 || !starts_with(lines[0], "untrusted comment:"))
    return failure("The updater's public key is not a signing key.");
  auto raw = decode_base64(lines[1], ok);
  // The 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which fixes the
  // copy offsets 2 and 10 below.
  if (!ok || raw.size() != 42 || raw[0] != 'E' || raw[1] != 'd')
    return failure("The updater's public key is not an Ed25519 key.");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw.data() + 2, 8);
  std::memcpy(key.key.data(), raw.data() + 10, 32);
  return key;
}

Result<ReleaseSignature> parse_release_signature(std::string_view base64_text) {
  bool ok = false;
  auto text_bytes = decode_base64(base64_text, ok);
  if (!ok) return failure(kBadSignature);
  auto lines = lines_of(std::string_view(reinterpret_cast<const char*>(text_bytes.data()), text_bytes.size()));
  // The four lines are the untrusted comment, the file signature, the trusted comment and the
  // global signature. Further lines are ignored.
  if (lines.size() < 4 || !starts_with(lines[0], "untrusted comment:") || !starts_with(lines[2], "trusted comment: "))
    return failure(kBadSignature);
  auto raw = decode_base64(lines[1], ok);
  // Here the 74 bytes are 2 + 8 + 64. "Ed" marks a signature over the file itself, "ED" one over
  // its 64-byte hash.
  if (!ok || raw.size() != 74 || raw[0] != 'E' || (raw[1] != 'd' && raw[1] != 'D')) return failure(kBadSignature);
  auto global = decode_base64(lines[3], ok);
  if (!ok || global.size() != 64) return failure(kBadSignature);
  ReleaseSignature signature;
  signature.prehashed = raw[1] == 'D';
  std::memcpy(signature.key_id.data(), raw.data() + 2, 8);
  std::memcpy(signature.signature.data(), raw.data() + 10, 64);
  // The prefix is cut because the global signature covers only the text after it; keeping it would
  // make verification fail.
  signature.trusted_comment = lines[2].substr(std::strlen("trusted comment: "));
  std::memcpy(signature.global_signature.data(), global.data(), 64);
  return signature;
}

ReleaseHasher::ReleaseHasher() {
  // The state lives in raw storage, so this stops the build if libsodium's type would not fit.
  static_assert(sizeof(state_) >= sizeof(crypto_generichash_state));
  if (sodium_init() < 0) return;
  // No key is used, and the 64-byte length must match the one finish asks for.
  crypto_generichash_init(reinterpret_cast<crypto_generichash_state*>(state_), nullptr, 0, 64);
}

// Pieces must arrive in file order, but how the file is divided does not affect the hash.
void ReleaseHasher::update(const std::uint8_t* data, std::size_t size) {
  crypto_generichash_update(reinterpret_cast<crypto_generichash_state*>(state_), data, size);
}

std::array<std::uint8_t, 64> ReleaseHasher::finish() {
  std::array<std::uint8_t, 64> out{};
  // This closes the hash state, so finish is called once, after the last update.
  crypto_generichash_final(reinterpret_cast<crypto_generichash_state*>(state_), out.data(), out.size());
  return out;
}

Status verify_trusted_comment(const PublicKey& key, const ReleaseSignature& signature) {
  if (sodium_init() < 0) return failure("The signature library could not start.");
  // The key id only tells which key was meant and proves nothing by itself; the signature checks
  // do that.
  if (key.key_id != signature.key_id) return failure(kRefused);
  // The signed message is the 64 signature bytes followed by the comment, so a 6-byte comment
  // gives 70 bytes. This ties the comment to one file signature, and it cannot be moved to
  // another.
  std::vector<std::uint8_t> global_message(signature.signature.begin(), signature.signature.end());
  global_message.insert(global_message.end(), signature.trusted_comment.begin(), signature.trusted_comment.end());
  if (crypto_sign_verify_detached(signature.global_signature.data(), global_message.data(), global_message.size(),
                                  key.key.data()) != 0)
    return failure(kRefused);
  return {};
}

Status verify_release(const PublicKey& key, const ReleaseSignature& signature,
                      const std::array<std::uint8_t, 64>& file_hash, std::span<const std::uint8_t> file) {
  if (auto trusted = verify_trusted_comment(key, signature); !trusted) return trusted;
  // The flag decides which argument counts and the other is ignored: a prehashed signature needs
  // the finished hash of the whole file, the other kind needs all of the file's bytes in memory.
  const int verified = signature.prehashed
                           ? crypto_sign_verify_detached(signature.signature.data(), file_hash.data(), file_hash.size(),
                                                         key.key.data())
                           : crypto_sign_verify_detached(signature.signature.data(), file.data(), file.size(),
                                                         key.key.data());
  if (verified != 0) return failure(kRefused);
  return {};
}

}  // namespace tavlo::update
