#pragma once
// Update archives and their minisign signatures for the updater's tests: a
// gzip-compressed tar built from a list of entries (any path, so a test can
// write the hostile ones), and a signer whose keys come from the minisign tool.
#include <filesystem>
#include <string>
#include <vector>

namespace fakes {

struct ArchiveEntry {
  enum class Kind { file, folder, symlink, hardlink };
  std::string path;  // as stored in the archive
  Kind kind = Kind::file;
  std::string content;      // file
  std::string link_target;  // symlink, hardlink
  unsigned mode = 0644;
};

std::string make_update_archive(const std::vector<ArchiveEntry>& entries);

// A bundle "App/" holding a marker and a version file, as the tests install it.
std::string make_bundle_archive(const std::string& version);

// Keys made fresh in `dir`; signatures are the base64 of the ".minisig" file,
// as the update manifest carries them.
class MinisignSigner {
 public:
  explicit MinisignSigner(std::filesystem::path dir);
  std::string pubkey() const;  // base64 of the public key file
  std::string sign(const std::string& bytes) const;

 private:
  std::filesystem::path dir_;
};

std::string base64(std::string_view bytes);

}  // namespace fakes
