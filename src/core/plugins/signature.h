#pragma once
// The publisher's Ed25519 signature over a plugin's files. The sidecar
// "plugin.sig.json" names each signed file with its SHA-256; the signed
// message is "<name>\n<digest>\n" for each file in name order. A folder
// verifies only when the signature, every digest and the folder's exact file
// set all agree.
//
//   if (auto r = signature::verify_plugin_folder(staging); !r)
//     fail(signature::message(r.error()));
#include <array>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>

namespace app_lib::core::plugins::signature {

enum class SignatureFailure { NotSigned, Unreadable, FilesDoNotMatch, NotTrusted, KeyUnusable, FileNotCovered };

std::string_view code(SignatureFailure failure);
std::string_view message(SignatureFailure failure);

using PublicKey = std::array<std::uint8_t, 32>;
using Signature = std::array<std::uint8_t, 64>;

// The key text: QUORREL_PLUGIN_PUBLISHER_KEY, else the build's default.
std::string publisher_key_text();
// Decoded on every use; KeyUnusable when not 64 hex digits of a valid point.
std::expected<PublicKey, SignatureFailure> publisher_key();
std::expected<PublicKey, SignatureFailure> parse_public_key(std::string_view hex);
// Exactly 128 hex digits, either case; else Unreadable.
std::expected<Signature, SignatureFailure> parse_signature_hex(std::string_view text);

struct SignatureSidecar {
  std::string signature;
  std::map<std::string, std::string> files;  // name -> digest text as written
};
// The object form or the two-element array form; Unreadable otherwise.
std::expected<SignatureSidecar, SignatureFailure> parse_sidecar(std::string_view text);
std::string signed_message(const std::map<std::string, std::string>& files);
bool verify_detached(const PublicKey& key, std::string_view message, const Signature& sig);

std::expected<void, SignatureFailure> verify_plugin_folder(const std::filesystem::path& folder);

}  // namespace app_lib::core::plugins::signature
