#pragma once
// Turning path text from the web interface and other services into paths.
// Three entry points of increasing strictness:
//
//   auto p = helpers::resolve_path("file:///notes/a.txt");   // never fails
//   auto in = helpers::resolve_path_within_vesk_data_folder(folder, text);
//   if (!in) return in.error();   // "Path … is outside of Vesk data folder …"
//   auto app = helpers::resolve_app_path_within_vesk_data_folder(text);
//
// The confined forms compare canonical paths component by component, so a
// symbolic link inside the folder that leads outside is refused. They make
// blocking status and realpath calls; the check holds at the moment of the
// call (a link swapped in later is the caller's concern).
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace app_lib::core::filesystem::helpers {

// A path accepted by a confined resolution, with the canonical folder it was
// checked against.
struct ScopedPath {
  std::filesystem::path root;
  std::filesystem::path path;
};

// realpath of the path when it exists; otherwise its deepest existing
// ancestor canonicalised with the rest of the lexically normalised path put
// back on. Never fails: with no existing ancestor the normalised path.
std::filesystem::path canonicalize_for_scope(const std::filesystem::path& path);
std::filesystem::path normalize_scope_path(std::filesystem::path path);

// Whole components, byte for byte: /a/bc does not start with /a/b.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& base);

// An operating-system error as the web interface shows it:
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// "file:" URLs are read relative to the folder; other text is taken relative
// to the folder unless absolute. Refused when the canonical result lies
// outside the canonical folder (the folder itself is accepted).
std::expected<ScopedPath, std::string> resolve_path_within_vesk_data_folder(const std::filesystem::path& folder,
                                                                            std::string_view text);
// The same against the data folder of the settings file.
std::expected<ScopedPath, std::string> resolve_app_path_within_vesk_data_folder(std::string_view text);

// "file:" URLs land below the data folder, web addresses stay as they are,
// anything else is canonicalised when it exists and kept unchanged when not.
std::filesystem::path resolve_path(std::string_view text);

}  // namespace app_lib::core::filesystem::helpers
