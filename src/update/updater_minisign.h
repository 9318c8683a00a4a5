// Update signatures in the minisign format, verified with libsodium.
//
// Public key: base64 of "Ed" + 8-byte key id + 32-byte Ed25519 key (the second line of a
// minisign .pub file). Signature: the text of a .minisig file, or that text in base64:
//   untrusted comment: ...
//   base64("ED" + key id + Ed25519 signature of the file's BLAKE2b-512 hash)
//   trusted comment: ...
//   base64(Ed25519 signature of the file signature followed by the trusted comment)
// Legacy signatures of the unhashed file ("Ed") are refused.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <string_view>

namespace updater {

struct PublicKey {
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 32> key{};
};

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64);

// Verifies the signature of the data with the key; answers the signature's trusted comment.
std::expected<std::string, std::string>
verify_signature(const PublicKey& key, std::string_view data, std::string_view signature);

// A key id as minisign prints it (upper-case hex of the little-endian number).
std::string key_id_text(const std::array<unsigned char, 8>& key_id);

} // namespace updater
