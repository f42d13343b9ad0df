#pragma once
// Release signatures in the minisign form: a public key text (comment line + Base64 of "Ed",
// an 8-byte key id and the 32-byte Ed25519 key) and a signature text (comment line, Base64 of the
// algorithm, key id and 64-byte signature, a trusted comment line and its global signature).
// "Ed" signs the file itself; "ED" signs its BLAKE2b-512 hash, which can be computed while the
// file streams in.
#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "fs/result.h"

namespace tavlo::update {

struct PublicKey {
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 32> key{};
};

struct ReleaseSignature {
  bool prehashed = false;  // "ED": the signature covers the BLAKE2b-512 hash of the file
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

std::vector<std::uint8_t> decode_base64(std::string_view text, bool& ok);
// `base64_text`: Base64 of the key's two-line text (how the key is compiled in).
Result<PublicKey> parse_public_key(std::string_view base64_text);
// `base64_text`: Base64 of the signature file's text (how the release answer carries it).
Result<ReleaseSignature> parse_release_signature(std::string_view base64_text);

// Incremental BLAKE2b-512 of the downloaded bytes.
class ReleaseHasher {
 public:
  ReleaseHasher();
  void update(const std::uint8_t* data, std::size_t size);
  std::array<std::uint8_t, 64> finish();

 private:
  alignas(64) unsigned char state_[384];
};

// Checks the key id and the trusted comment's global signature: after this the trusted comment
// (which names the signed file) can be relied on before a byte is downloaded.
Status verify_trusted_comment(const PublicKey& key, const ReleaseSignature& signature);
// Checks the key id, the trusted comment's global signature and the file signature. `file` is
// needed only for "Ed" signatures; "ED" ones use `file_hash`.
Status verify_release(const PublicKey& key, const ReleaseSignature& signature,
                      const std::array<std::uint8_t, 64>& file_hash, std::span<const std::uint8_t> file);

}  // namespace tavlo::update
