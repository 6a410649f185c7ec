// Turns a frontend folder into the embedded asset table of the application:
// an assembler file that embeds every file's bytes with .incbin, and a C++
// file with the perfect-hash index over the keys, the hash of every script
// file and, per HTML document, the hashes of its inline scripts.
//
//   asset_table_gen --root <folder> --name <id> --function <name> --cpp <out.cpp> --asm <out.S> [--entry <key>]
//
// <name> is the function, in app_lib::asset_table, that answers the table's
// descriptor; <id> makes the symbols of two tables in one program distinct.
// The entry key (by default "/index.html", the entry document every request
// falls back to) must be among the files.
#include <gumbo.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/lib/asset_table/phf.h"

namespace {

namespace fs = std::filesystem;
namespace phf = app_lib::asset_table::phf;

struct File {
  std::string key;  // "/assets/app.js"
  fs::path path;
  std::string bytes;
  std::string digest_hex;
};

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string sha256(std::string_view bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  return std::string(reinterpret_cast<const char*>(d), sizeof d);
}

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

std::string csp_hash(std::string_view bytes) { return "'sha256-" + base64(sha256(bytes)) + "'"; }

// A C++ string literal holding exactly these bytes.
std::string cpp_literal(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\' || c == '?' || c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

std::string asm_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

void collect_inline_scripts(const GumboNode* node, std::vector<std::string>& out) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  if (el.tag == GUMBO_TAG_SCRIPT && gumbo_get_attribute(&el.attributes, "src") == nullptr) {
    std::string text;
    for (unsigned i = 0; i < el.children.length; ++i) {
      auto* child = static_cast<const GumboNode*>(el.children.data[i]);
      if (child->type == GUMBO_NODE_TEXT || child->type == GUMBO_NODE_WHITESPACE || child->type == GUMBO_NODE_CDATA) {
        text += child->v.text.text;
      }
    }
    out.push_back(std::move(text));
    return;
  }
  for (unsigned i = 0; i < el.children.length; ++i) {
    collect_inline_scripts(static_cast<const GumboNode*>(el.children.data[i]), out);
  }
}

// The hashes of the scripts written inline in an HTML document, in document order.
std::vector<std::string> inline_script_hashes(const std::string& html) {
  GumboOutput* parsed = gumbo_parse_with_options(&kGumboDefaultOptions, html.data(), html.size());
  std::vector<std::string> scripts;
  collect_inline_scripts(parsed->root, scripts);
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  std::vector<std::string> out;
  for (const auto& s : scripts) out.push_back(csp_hash(s));
  return out;
}

struct Args {
  fs::path root, cpp, asm_out;
  std::string name, function;
  std::string entry = "/index.html";
};

bool parse_args(int argc, char** argv, Args& a) {
  std::map<std::string, std::string> v;
  for (int i = 1; i + 1 < argc; i += 2) v[argv[i]] = argv[i + 1];
  if (argc % 2 != 1 || !v.contains("--root") || !v.contains("--name") || !v.contains("--function") ||
      !v.contains("--cpp") || !v.contains("--asm")) {
    return false;
  }
  a.root = v["--root"];
  a.name = v["--name"];
  a.function = v["--function"];
  a.cpp = v["--cpp"];
  a.asm_out = v["--asm"];
  if (v.contains("--entry")) a.entry = v["--entry"];
  return true;
}

// Written only when different, so an unchanged folder rebuilds nothing.
bool write_if_changed(const fs::path& p, const std::string& text) {
  if (fs::exists(p) && read_all(p) == text) return true;
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
  return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
  Args args;
  if (!parse_args(argc, argv, args)) {
    std::cerr << "usage: asset_table_gen --root <folder> --name <id> --function <name> --cpp <out> --asm <out>\n";
    return 2;
  }
  std::vector<File> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(args.root, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file()) continue;
    File f;
    f.path = fs::absolute(it->path());
    f.key = "/" + fs::relative(it->path(), args.root).generic_string();
    if (f.path.string().find('\n') != std::string::npos) {
      std::cerr << "asset_table_gen: a file name holds a line break: " << f.path << "\n";
      return 1;
    }
    f.bytes = read_all(f.path);
    f.digest_hex = hex(sha256(f.bytes));
    files.push_back(std::move(f));
  }
  if (ec) {
    std::cerr << "asset_table_gen: cannot read " << args.root << ": " << ec.message() << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end(), [](const File& a, const File& b) { return a.key < b.key; });
  if (std::none_of(files.begin(), files.end(), [&](const File& f) { return f.key == args.entry; })) {
    std::cerr << "asset_table_gen: " << args.root << " has no " << args.entry << "\n";
    return 1;
  }

  std::vector<std::string_view> keys;
  for (const auto& f : files) keys.push_back(f.key);
  auto assets = phf::build(keys);
  if (!assets) {
    std::cerr << "asset_table_gen: " << assets.error() << "\n";
    return 1;
  }

  std::vector<std::string> script_hashes;
  std::vector<std::pair<std::string, std::vector<std::string>>> documents;
  for (const auto& f : files) {
    if (f.key.ends_with(".js")) script_hashes.push_back(csp_hash(f.bytes));
    if (f.key.ends_with(".html")) {
      auto hashes = inline_script_hashes(f.bytes);
      if (!hashes.empty()) documents.emplace_back(f.key, std::move(hashes));
    }
  }
  std::vector<std::string_view> doc_keys;
  for (const auto& d : documents) doc_keys.push_back(d.first);
  phf::Layout doc_layout;
  if (!doc_keys.empty()) {
    auto built = phf::build(doc_keys);
    if (!built) {
      std::cerr << "asset_table_gen: " << built.error() << "\n";
      return 1;
    }
    doc_layout = std::move(*built);
  }

  const std::string sym = "quorrel_" + args.name + "_asset_";
  std::ostringstream s;
  s << "// Generated by asset_table_gen from " << args.root.generic_string() << "; do not edit.\n"
    << "\t.section .rodata.quorrel_" << args.name << ",\"a\"\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    // The digest makes this text change with the file's content, so no build
    // cache reuses an object that embeds old bytes.
    s << "\t.set .Lquorrel_" << args.name << "_digest_" << i << "_" << files[i].digest_hex << ", 0\n"
      << "\t.balign 16\n\t.globl " << sym << i << "\n\t.hidden " << sym << i << "\n\t.type " << sym << i
      << ", @object\n"
      << sym << i << ":\n\t.incbin " << asm_string(files[i].path.string()) << "\n\t.size " << sym << i << ", "
      << files[i].bytes.size() << "\n\t.byte 0\n";
  }
  s << "\t.section .note.GNU-stack,\"\",@progbits\n";

  std::ostringstream c;
  c << "// Generated by asset_table_gen from " << args.root.generic_string() << "; do not edit.\n"
    << "#include \"src/lib/asset_table.h\"\n\n"
    << "extern \"C\" {\n";
  for (std::size_t i = 0; i < files.size(); ++i) c << "extern const unsigned char " << sym << i << "[];\n";
  c << "}\n\nnamespace app_lib::asset_table {\n\nnamespace {\n\n"
    << "const phf::Displacement kAssetDisplacements[] = {\n";
  for (const auto& d : assets->displacements) c << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  c << "};\n\nconst AssetEntry kAssets[] = {\n";
  for (std::uint32_t index : assets->key_at_slot) {
    c << "    {" << cpp_literal(files[index].key) << ", " << sym << index << ", " << files[index].bytes.size()
      << "u},\n";
  }
  c << "};\n\nconst std::string_view kScriptHashes[] = {\n";
  for (const auto& h : script_hashes) c << "    " << cpp_literal(h) << ",\n";
  if (script_hashes.empty()) c << "    \"\",\n";
  c << "};\n\n";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    c << "const std::string_view kDocument" << i << "[] = {\n";
    for (const auto& h : documents[i].second) c << "    " << cpp_literal(h) << ",\n";
    c << "};\n";
  }
  c << "\nconst phf::Displacement kDocumentDisplacements[] = {\n";
  for (const auto& d : doc_layout.displacements) c << "    {" << d.d1 << "u, " << d.d2 << "u},\n";
  if (doc_layout.displacements.empty()) c << "    {0u, 0u},\n";
  c << "};\n\nconst DocumentHashes kDocuments[] = {\n";
  for (std::uint32_t index : doc_layout.key_at_slot) {
    c << "    {" << cpp_literal(documents[index].first) << ", kDocument" << index << "},\n";
  }
  if (documents.empty()) c << "    {\"\", {}},\n";
  c << "};\n\n}  // namespace\n\n"
    << "const TableDescriptor& " << args.function << "() {\n"
    << "  static const TableDescriptor table{\n"
    << "      .asset_seed = " << assets->seed << "u,\n"
    << "      .asset_displacements = kAssetDisplacements,\n"
    << "      .assets = kAssets,\n"
    << "      .document_seed = " << doc_layout.seed << "u,\n"
    << "      .document_displacements = std::span<const phf::Displacement>(kDocumentDisplacements, "
    << doc_layout.displacements.size() << "),\n"
    << "      .documents = std::span<const DocumentHashes>(kDocuments, " << documents.size() << "),\n"
    << "      .script_hashes = std::span<const std::string_view>(kScriptHashes, " << script_hashes.size() << "),\n"
    << "  };\n  return table;\n}\n\n}  // namespace app_lib::asset_table\n";

  if (!write_if_changed(args.asm_out, s.str()) || !write_if_changed(args.cpp, c.str())) {
    std::cerr << "asset_table_gen: cannot write the outputs\n";
    return 1;
  }
  return 0;
}
