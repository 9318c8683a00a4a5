/*
 * Parses minisign public keys and signature files and verifies a downloaded file's signature with
 * libsodium. verify_signature parses the signature text and requires the hashed algorithm and a
 * key id equal to the key's. It then checks the Ed25519 signature of the file's BLAKE2b hash, then
 * the global signature over that signature and the trusted comment, and only then hands back the
 * trusted comment. Both public entry points initialise libsodium before use.
 */
#include "update/updater_minisign.h"

#include "util/text.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <expected>
#include <fmt/core.h>
#include <optional>
#include <sodium.h> // IWYU pragma: keep
#include <string>
#include <string_view>
#include <vector>

namespace updater {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment:";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
constexpr std::string_view HASHED_ALGORITHM = "ED";
constexpr std::string_view LEGACY_ALGORITHM = "Ed";

using Bytes = std::vector<unsigned char>;

// Strict base64 (standard alphabet, padded); surrounding white space is dropped.
std::optional<Bytes> decode_base64(std::string_view text) {
    text = trim(text);
    // Room for every full group plus slack; 56 characters give 42+3 bytes, and the decoder reports
    // the true length, to which the vector is then cut.
    Bytes out(text.size() / 4 * 3 + 3);
    std::size_t len = 0;
    const char* end = nullptr;
    // No characters are ignored inside the text, and the decoder must consume all of the trimmed
    // text, so a stray character anywhere fails the decode.
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0 ||
        end != text.data() + text.size())
        return std::nullopt;
    out.resize(len);
    return out;
}

std::expected<void, std::string> ready_sodium() {
    // sodium_init may be called repeatedly; only a negative result is a failure.
    if (sodium_init() < 0)
        return std::unexpected(std::string("libsodium could not be initialised"));
    return {};
}

struct SignatureFile {
    std::string algorithm;
    std::array<unsigned char, 8> key_id{};
    std::array<unsigned char, 64> signature{};
    std::string trusted_comment;
    std::array<unsigned char, 64> global_signature{};
};

std::expected<SignatureFile, std::string> parse_signature_file(std::string_view text) {
    // Feeds often carry the file base64-encoded, to keep it on one line.
    std::string decoded;
    if (!trim(text).starts_with(UNTRUSTED_PREFIX)) {
        auto bytes = decode_base64(text);
        if (!bytes)
            return std::unexpected(std::string("the signature is not a minisign signature"));
        decoded.assign(bytes->begin(), bytes->end());
        text = decoded;
    }
    // Only the first four lines are read, in order: untrusted comment, signature, trusted comment,
    // global signature; anything after them is ignored.
    std::vector<std::string> lines = split_lines(trim(text));
    if (lines.size() < 4 || !lines[0].starts_with(UNTRUSTED_PREFIX) ||
        !lines[2].starts_with(TRUSTED_PREFIX))
        return std::unexpected(std::string("the signature is not a minisign signature"));

    SignatureFile file;
    auto sig = decode_base64(lines[1]);
    // 2 algorithm bytes, 8 of key id and 64 of signature: exactly 74 decoded bytes.
    if (!sig || sig->size() != 2 + file.key_id.size() + file.signature.size())
        return std::unexpected(std::string("the signature line is malformed"));
    file.algorithm.assign(sig->begin(), sig->begin() + 2);
    std::copy_n(sig->begin() + 2, file.key_id.size(), file.key_id.begin());
    std::copy_n(sig->begin() + 10, file.signature.size(), file.signature.begin());

    // This exact text after the prefix, its space excluded, is what the global signature covers.
    file.trusted_comment = lines[2].substr(TRUSTED_PREFIX.size());
    auto global = decode_base64(lines[3]);
    // The global signature is a bare 64-byte Ed25519 signature, with no algorithm or key id in
    // front.
    if (!global || global->size() != file.global_signature.size())
        return std::unexpected(std::string("the trusted comment's signature is malformed"));
    std::copy(global->begin(), global->end(), file.global_signature.begin());
    return file;
}

} // namespace

std::string key_id_text(const std::array<unsigned char, 8>& key_id) {
    std::string out;
    // Bytes are printed last first: key id bytes 01 02 … 08 read as 0807060504030201.
    for (auto it = key_id.rbegin(); it != key_id.rend(); ++it)
        out += fmt::format("{:02X}", *it);
    return out;
}

std::expected<PublicKey, std::string> parse_public_key(std::string_view base64) {
    if (auto ready = ready_sodium(); !ready) return std::unexpected(ready.error());
    PublicKey key;
    auto bytes = decode_base64(base64);
    // 42 decoded bytes: "Ed", 8 of key id, 32 of key. A public key must name "Ed" even though the
    // signatures it checks must be the hashed "ED".
    if (!bytes || bytes->size() != 2 + key.key_id.size() + key.key.size() ||
        std::string_view(reinterpret_cast<const char*>(bytes->data()), 2) != LEGACY_ALGORITHM)
        return std::unexpected(std::string("the update public key is not a minisign public key"));
    std::copy_n(bytes->begin() + 2, key.key_id.size(), key.key_id.begin());
    std::copy_n(bytes->begin() + 10, key.key.size(), key.key.begin());
    return key;
}

std::expected<std::string, std::string>
verify_signature(const PublicKey& key, std::string_view data, std::string_view signature) {
    if (auto ready = ready_sodium(); !ready) return std::unexpected(ready.error());
    auto file = parse_signature_file(signature);
    if (!file) return std::unexpected(file.error());

    // The algorithm is checked before the key id, so a legacy signature is refused by name
    // whichever key made it.
    if (file->algorithm == LEGACY_ALGORITHM)
        return std::unexpected(
            std::string("legacy signatures of the unhashed file are not accepted"));
    if (file->algorithm != HASHED_ALGORITHM)
        return std::unexpected(std::string("the signature uses an unknown algorithm"));
    if (file->key_id != key.key_id)
        return std::unexpected(fmt::format("the signature was made with another key (key id {}, "
                                           "expected {})",
                                           key_id_text(file->key_id), key_id_text(key.key_id)));

    // crypto_generichash_BYTES_MAX selects the 64-byte BLAKE2b digest that the hashed algorithm
    // signs; no hashing key is used.
    std::array<unsigned char, crypto_generichash_BYTES_MAX> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size(), nullptr,
                       0);
    if (crypto_sign_verify_detached(file->signature.data(), hash.data(), hash.size(),
                                    key.key.data()) != 0)
        return std::unexpected(std::string("the file's signature does not match"));

    // The global message is the 64 signature bytes followed directly by the trusted comment's
    // bytes.
    Bytes global_message(file->signature.begin(), file->signature.end());
    global_message.insert(global_message.end(), file->trusted_comment.begin(),
                          file->trusted_comment.end());
    if (crypto_sign_verify_detached(file->global_signature.data(), global_message.data(),
                                    global_message.size(), key.key.data()) != 0)
        return std::unexpected(std::string("the trusted comment's signature does not match"));
    // Returned only when both signatures hold, so the caller may rely on the version it names.
    return file->trusted_comment;
}

} // namespace updater
