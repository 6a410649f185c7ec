// The document plugin's readers on large documents beside the usual command
// line converters: a 20 MiB text PDF beside `pdftotext`, a 50 MiB HTML page
// beside `html2text -width 80`. Each side runs in a process of its own so that
// its peak resident size can be read from the kernel; the counters give the
// wall time (seconds) and that peak (MiB). One run each.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "bench/bench_support.h"
#include "bench/external_tools.h"
#include "plugins/rag/rag.h"

namespace {

namespace fs = std::filesystem;

struct Measured {
  bool ok = false;
  double seconds = 0;
  double peak_mib = 0;
};

Measured finish(pid_t pid, std::chrono::steady_clock::time_point start) {
  int status = 0;
  struct rusage usage {};
  if (::wait4(pid, &status, 0, &usage) != pid) return {};
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  return {WIFEXITED(status) && WEXITSTATUS(status) == 0, seconds, static_cast<double>(usage.ru_maxrss) / 1024.0};
}

// Our reader in a child process; it fails when the reader answers an error.
Measured ours(const fs::path& file, const char* type) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto text = plugins::rag::parse_document(file, type);
    if (!text) std::fprintf(stderr, "%s\n", text.error().message.c_str());
    std::_Exit(text && !text->empty() ? 0 : 1);
  }
  return finish(pid, start);
}

// The tool with its output to the null device.
Measured tool(std::vector<std::string> args) {
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  const auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return {};
  return finish(pid, start);
}

void report_side(benchmark::State& state, const Measured& m, const char* side) {
  if (!m.ok) {
    state.SkipWithError(fmt::format("{} failed", side).c_str());
    return;
  }
  state.counters[fmt::format("{}_s", side)] = m.seconds;
  state.counters[fmt::format("{}_peak_MiB", side)] = m.peak_mib;
}

// A PDF of text pages just under the readers' 20 MiB limit: uncompressed
// content streams of 60 lines each, Helvetica.
fs::path write_pdf(const fs::path& dir) {
  const fs::path path = dir / "big.pdf";
  std::string pdf = "%PDF-1.4\n";
  std::vector<std::size_t> offsets;  // object n at offsets[n - 1]
  auto object = [&](const std::string& body) {
    offsets.push_back(pdf.size());
    pdf += fmt::format("{} 0 obj\n{}\nendobj\n", offsets.size(), body);
  };
  constexpr std::size_t kLimit = 20'971'520 - 600'000;  // room for the page tree and the table
  std::string line;
  for (int i = 0; i < 12; ++i) line += "retrieval ";
  std::vector<std::size_t> pages;
  object("<< /Type /Catalog /Pages 2 0 R >>");
  offsets.push_back(0);  // the page tree (object 2), written last
  object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  while (pdf.size() < kLimit) {
    std::string content = "BT /F1 9 Tf 40 800 Td 11 TL\n";
    for (int l = 0; l < 60; ++l) content += fmt::format("({} {}) '\n", line, pages.size() * 60 + l);
    content += "ET";
    object(fmt::format("<< /Length {} >>\nstream\n{}\nendstream", content.size(), content));
    object(
        fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Contents {} 0 R "
                    "/Resources << /Font << /F1 3 0 R >> >> >>",
                    offsets.size()));
    pages.push_back(offsets.size());
  }
  std::string kids;
  for (std::size_t p : pages) kids += fmt::format("{} 0 R ", p);
  offsets[1] = pdf.size();
  pdf += fmt::format("2 0 obj\n<< /Type /Pages /Count {} /Kids [{}] >>\nendobj\n", pages.size(), kids);
  const std::size_t xref = pdf.size();
  pdf += fmt::format("xref\n0 {}\n0000000000 65535 f \n", offsets.size() + 1);
  for (std::size_t at : offsets) pdf += fmt::format("{:010} 00000 n \n", at);
  pdf += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", offsets.size() + 1, xref);
  std::ofstream(path, std::ios::binary) << pdf;
  return path;
}

// An HTML page just under the text readers' 50 MiB limit: headings,
// paragraphs with inline markup, lists and small tables.
fs::path write_html(const fs::path& dir) {
  const fs::path path = dir / "big.html";
  std::string html = "<!DOCTYPE html><html><head><title>Big</title><style>p{}</style></head><body>\n";
  constexpr std::size_t kLimit = 52'428'800 - 4096;
  for (int i = 0; html.size() < kLimit - 2048; ++i) {
    html += fmt::format(
        "<h2>Section {0}</h2><p>Retrieval text of section {0} with <b>bold</b>, <i>slanted</i> and "
        "<a href=\"/s/{0}\">linked</a> words, long enough to wrap at eighty columns more than once.</p>"
        "<ul><li>first item {0}</li><li>second item</li></ul>"
        "<table><tr><th>key</th><th>value</th></tr><tr><td>k{0}</td><td>{0}</td></tr></table>\n",
        i);
  }
  html += "</body></html>\n";
  std::ofstream(path, std::ios::binary) << html;
  return path;
}

void BM_RagPdf20MiBBesidePdftotext(benchmark::State& state) {
  const fs::path dir = bench_support::fresh_dir("rag-pdf");
  const fs::path pdf = write_pdf(dir);
  for (auto _ : state) {
    const Measured a = ours(pdf, "pdf");
    report_side(state, a, "ours");
    if (!bench_tools::on_path("pdftotext")) {
      state.SkipWithError("pdftotext is not installed");
      break;
    }
    report_side(state, tool({"pdftotext", "-enc", "UTF-8", pdf.string(), "-"}), "pdftotext");
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(pdf)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RagPdf20MiBBesidePdftotext)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_RagHtml50MiBBesideHtml2text(benchmark::State& state) {
  const fs::path dir = bench_support::fresh_dir("rag-html");
  const fs::path html = write_html(dir);
  for (auto _ : state) {
    report_side(state, ours(html, "html"), "ours");
    if (!bench_tools::on_path("html2text")) {
      state.SkipWithError("html2text is not installed");
      break;
    }
    report_side(state, tool({"html2text", "-width", "80", html.string()}), "html2text");
  }
  state.counters["file_MiB"] = static_cast<double>(fs::file_size(html)) / (1024.0 * 1024.0);
}
BENCHMARK(BM_RagHtml50MiBBesideHtml2text)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
