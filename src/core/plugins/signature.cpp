/*
 * Decides whether a staged plugin folder carries a valid Ed25519 signature made with the
 * configured publisher key. verify_plugin_folder drives the work in a fixed order: key, sidecar
 * text, list of names, signature, file digests, then a walk of the folder for entries the sidecar
 * does not list. The first step that fails ends the check with its own SignatureFailure, which
 * code and message turn into an identifier and a sentence for the user. Nothing is kept between
 * calls.
 */
#include "src/core/plugins/signature.h"

#include <sodium.h>

#include <system_error>

#include "platform/facts/facts.h"
#include "platform/facts/small_file.h"
#include "src/core/plugins.h"
#include "src/core/strict_json.h"
#include "src/core/utf8.h"

#ifndef QUORREL_PLUGIN_PUBLISHER_KEY_DEFAULT
#define QUORREL_PLUGIN_PUBLISHER_KEY_DEFAULT ""
#endif

namespace app_lib::core::plugins::signature {

namespace fs = std::filesystem;

namespace {

// Gives -1 for a character outside the three ranges, which decode_hex tests for; 'a' gives 10 and
// 'F' gives 15.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
std::optional<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  // The exact length keeps both index reads below in range. For N = 32 the text must have 64
  // characters, so a key followed by a newline has 65 and is refused.
  if (text.size() != 2 * N) return std::nullopt;
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // For "a7", hi is 10 and lo is 7, so the byte is 10 * 16 + 7 = 167.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

// verify_plugin_folder compares this text byte for byte with the sidecar's digest, so the case of
// the letters is part of the format: a digest written in upper case does not match.
std::string sha256_lower_hex(std::string_view bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * sizeof digest);
  for (unsigned char b : digest) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

// NotFound is kept apart so that an absent sidecar can be reported as NotSigned; for a file the
// sidecar lists, both values end as FilesDoNotMatch.
enum class ReadError { NotFound, Other };

// A file of the staged folder, through one open that neither follows a link
// nor waits on a FIFO, within the limit of its name.
std::expected<std::string, ReadError> read_file(const fs::path& folder, std::string_view name) {
  auto text =
      platform::facts::read_small_file(folder / name, plugin_file_limit(name), platform::facts::LastLink::refuse);
  if (text) return std::move(*text);
  if (text.error() == std::errc::no_such_file_or_directory) return std::unexpected(ReadError::NotFound);
  return std::unexpected(ReadError::Other);
}

// The whole set of names a sidecar may list. A plugin that gains another file needs its name here,
// or its sidecar is refused as Unreadable.
bool allowed_file_name(std::string_view name) { return name == kManifestFile || name == "handler.py"; }

}  // namespace

// The switch has no default case, so compilers can warn when a new enumerator lacks a text; the
// return after it serves only values outside the enumeration. Keep this in step with message.
std::string_view code(SignatureFailure failure) {
  switch (failure) {
    case SignatureFailure::NotSigned: return "signature_missing";
    case SignatureFailure::Unreadable: return "signature_malformed";
    case SignatureFailure::FilesDoNotMatch: return "signature_digest_mismatch";
    case SignatureFailure::NotTrusted: return "signature_invalid";
    case SignatureFailure::KeyUnusable: return "publisher_key_unusable";
    case SignatureFailure::FileNotCovered: return "signature_unsigned_file";
  }
  return "signature_malformed";
}

std::string_view message(SignatureFailure failure) {
  switch (failure) {
    case SignatureFailure::NotSigned: return "This plugin is not signed.";
    case SignatureFailure::Unreadable: return "This plugin's signature is unreadable.";
    case SignatureFailure::FilesDoNotMatch:
      return "This plugin's files do not match its signature. It may have been modified.";
    case SignatureFailure::NotTrusted: return "This plugin's signature is not from a trusted publisher.";
    case SignatureFailure::KeyUnusable: return "This build cannot verify plugin signatures.";
    case SignatureFailure::FileNotCovered: return "This plugin contains a file its signature does not cover.";
  }
  return "This plugin's signature is unreadable.";
}

std::string publisher_key_text() {
  return platform::facts::env_or("QUORREL_PLUGIN_PUBLISHER_KEY", QUORREL_PLUGIN_PUBLISHER_KEY_DEFAULT);
}

std::expected<PublicKey, SignatureFailure> parse_public_key(std::string_view hex) {
  auto key = decode_hex<32>(hex);
  if (!key) return std::unexpected(SignatureFailure::KeyUnusable);
  // sodium_init may be called repeatedly: it returns 1 when the library is already set up, so only
  // a negative result is a failure.
  if (sodium_init() < 0) return std::unexpected(SignatureFailure::KeyUnusable);
  // 32 decoded bytes need not be a usable key; this also refuses encodings that are off the curve
  // or of small order.
  if (crypto_core_ed25519_is_valid_point(key->data()) != 1) return std::unexpected(SignatureFailure::KeyUnusable);
  return *key;
}

std::expected<PublicKey, SignatureFailure> publisher_key() { return parse_public_key(publisher_key_text()); }

std::expected<Signature, SignatureFailure> parse_signature_hex(std::string_view text) {
  auto sig = decode_hex<64>(text);
  if (!sig) return std::unexpected(SignatureFailure::Unreadable);
  return *sig;
}

std::expected<SignatureSidecar, SignatureFailure> parse_sidecar(std::string_view text) {
  auto value = strict_json::parse_top_level_all_unique(text);
  if (!value) return std::unexpected(SignatureFailure::Unreadable);
  // Both pointers refer into *value, so they are good only while value lives; the strings are
  // copied into out before returning.
  const nlohmann::json* sig = nullptr;
  const nlohmann::json* files = nullptr;
  // Other members of the object are ignored, while the array form must have exactly two elements,
  // signature first.
  if (value->is_object()) {
    auto s = value->find("signature");
    auto f = value->find("files");
    if (s == value->end() || f == value->end()) return std::unexpected(SignatureFailure::Unreadable);
    sig = &*s;
    files = &*f;
  } else if (value->is_array() && value->size() == 2) {
    sig = &(*value)[0];
    files = &(*value)[1];
  } else {
    return std::unexpected(SignatureFailure::Unreadable);
  }
  if (!sig->is_string() || !files->is_object()) return std::unexpected(SignatureFailure::Unreadable);
  SignatureSidecar out;
  out.signature = sig->get<std::string>();
  // Digest text is copied without checking its length or alphabet; a malformed one fails later,
  // when it is compared with the computed hash.
  for (auto it = files->begin(); it != files->end(); ++it) {
    if (!it.value().is_string()) return std::unexpected(SignatureFailure::Unreadable);
    out.files[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// std::map iterates in byte order of the names, so the message does not depend on the order in
// which the sidecar wrote them. The signer must build the same bytes, including the final newline.
std::string signed_message(const std::map<std::string, std::string>& files) {
  std::string message;
  for (const auto& [name, digest] : files) {
    message += name;
    message += '\n';
    message += digest;
    message += '\n';
  }
  return message;
}

bool verify_detached(const PublicKey& key, std::string_view message, const Signature& sig) {
  if (sodium_init() < 0) return false;
  return crypto_sign_verify_detached(sig.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                                     key.data()) == 0;
}

std::expected<void, SignatureFailure> verify_plugin_folder(const fs::path& folder) {
  // The key comes first, so an unusable key is reported even for a folder that has no sidecar.
  auto key = publisher_key();
  if (!key) return std::unexpected(key.error());

  auto text = read_file(folder, kSignatureFile);
  if (!text) {
    return std::unexpected(text.error() == ReadError::NotFound ? SignatureFailure::NotSigned
                                                               : SignatureFailure::Unreadable);
  }
  if (!utf8::valid(*text)) return std::unexpected(SignatureFailure::Unreadable);
  auto sidecar = parse_sidecar(*text);
  if (!sidecar) return std::unexpected(sidecar.error());
  // A signature that leaves out the manifest is refused even if it would verify for the other
  // file.
  if (sidecar->files.empty() || !sidecar->files.contains(std::string(kManifestFile)))
    return std::unexpected(SignatureFailure::Unreadable);
  // The names are still unverified input here. Limiting them before the digest loop means folder /
  // name can only form one of the two expected paths.
  for (const auto& [name, digest] : sidecar->files) {
    if (!allowed_file_name(name)) return std::unexpected(SignatureFailure::Unreadable);
  }
  auto sig = parse_signature_hex(sidecar->signature);
  if (!sig) return std::unexpected(sig.error());
  // Only past this point are the names and digests known to be what the key's holder signed, so
  // the comparison with the files has to follow it.
  if (!verify_detached(*key, signed_message(sidecar->files), *sig))
    return std::unexpected(SignatureFailure::NotTrusted);

  for (const auto& [name, digest] : sidecar->files) {
    // Links were never copied into the staging folder; a name that is not a
    // regular file there cannot match.
    auto bytes = read_file(folder, name);
    // A listed file that is missing, over its limit or not readable counts as a mismatch too.
    if (!bytes || sha256_lower_hex(*bytes) != digest) return std::unexpected(SignatureFailure::FilesDoNotMatch);
  }

  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::unexpected(SignatureFailure::Unreadable);
  // The digest loop sees only listed names; this walk finds the extra ones. The sidecar is skipped
  // because it cannot list itself, and a subdirectory is refused like an unlisted file.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return std::unexpected(SignatureFailure::Unreadable);
    const std::string name = it->path().filename().native();
    if (!utf8::valid(name)) return std::unexpected(SignatureFailure::FileNotCovered);
    if (name == kSignatureFile) continue;
    if (!sidecar->files.contains(name)) return std::unexpected(SignatureFailure::FileNotCovered);
    std::error_code st_ec;
    // symlink_status does not follow links, so a link under a listed name is refused even when its
    // target is a regular file.
    if (!fs::is_regular_file(fs::symlink_status(it->path(), st_ec)))
      return std::unexpected(SignatureFailure::FileNotCovered);
  }
  // An increment that fails turns the iterator into the end iterator, which ends the loop as if
  // the folder were exhausted. This test tells the two apart.
  if (ec) return std::unexpected(SignatureFailure::Unreadable);
  return {};
}

}  // namespace app_lib::core::plugins::signature
