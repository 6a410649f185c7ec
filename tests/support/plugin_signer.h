#pragma once
// A publisher key pair made at test start and a writer of signed plugin
// folders: "plugin.json", optionally "handler.py", and the "plugin.sig.json"
// sidecar over them. No private key lives in the tree.
#include <sodium.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace test_support {

class PluginSigner {
 public:
  PluginSigner() {
    if (sodium_init() < 0) std::abort();
    crypto_sign_keypair(pk_.data(), sk_.data());
  }

  std::string pubkey_hex() const { return hex(pk_.data(), pk_.size()); }

  static std::string sha256_hex(const std::string& bytes) {
    unsigned char d[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(d, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return hex(d, sizeof d);
  }

  std::string sign_hex(const std::string& message) const {
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                         sk_.data());
    return hex(sig, sizeof sig);
  }

  // The sidecar text for these files (name -> bytes), signed with this key.
  std::string sidecar(const std::map<std::string, std::string>& files) const {
    std::string message;
    nlohmann::json digests = nlohmann::json::object();
    for (const auto& [name, bytes] : files) {
      const std::string digest = sha256_hex(bytes);
      message += name + "\n" + digest + "\n";
      digests[name] = digest;
    }
    return nlohmann::json{{"signature", sign_hex(message)}, {"files", digests}}.dump();
  }

  // Writes a signed plugin folder; handler empty: no handler file.
  void write_plugin(const std::filesystem::path& folder, const std::string& manifest,
                    const std::string& handler = "def run(args):\n    return args\n") const {
    std::filesystem::create_directories(folder);
    std::map<std::string, std::string> files{{"plugin.json", manifest}};
    if (!handler.empty()) files["handler.py"] = handler;
    for (const auto& [name, bytes] : files) write(folder / name, bytes);
    write(folder / "plugin.sig.json", sidecar(files));
  }

  static void write(const std::filesystem::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
  }

 private:
  static std::string hex(const unsigned char* p, std::size_t n) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(kHex[p[i] >> 4]);
      out.push_back(kHex[p[i] & 15]);
    }
    return out;
  }
  std::array<unsigned char, crypto_sign_PUBLICKEYBYTES> pk_{};
  std::array<unsigned char, crypto_sign_SECRETKEYBYTES> sk_{};
};

}  // namespace test_support
