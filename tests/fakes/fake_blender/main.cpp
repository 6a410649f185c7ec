// A stand-in for a Blender executable, for the tests of the Blender commands
// and of the extension installer. Copy it to a file named "blender" (or into a
// bundle as "Blender"): the process scan knows it by the name its
// /proc/<pid>/exe link shows.
//
// Beside the copy, "fake_blender.json" tells it how to behave:
//   "version_line"  the line "--version" prints (default "Blender 4.2.1")
//   "version_flood" true: "--version" then prints 256 MiB without a line end
//                   on each stream (default false)
//   "ignore_term"   true: SIGTERM is ignored (default false)
//   "term_delay_ms" how long it takes to exit after SIGTERM (default 0)
//   "repos"         the extension repositories it starts with (default: the
//                   stock local "user_default"): objects with "module", "name",
//                   "source" ("USER", "SYSTEM"), optional "url" and "directory"
//                   (default <config>/blender/<major.minor>/extensions/<module>),
//                   and "listed_directory", the text "repo-list" prints for
//                   the folder when it differs (as Blender prints U+FFFD for a
//                   name that is not UTF-8)
//   "install"       what successive "install-file" runs do, the last repeating
//                   (default ["ok"]): "ok"; "fail" (an error line, exit 1);
//                   "hang"; "exit1_after_install"; "flood" (256 MiB without a
//                   line end on each stream, then as "ok"); "silent" (exit 0, nothing
//                   installed, nothing said); "staged_unreadable" (cannot open
//                   an archive inside a "quorrel-blender-" folder, installs any
//                   other)
//   "gate"          a file every extension command waits for before it acts,
//                   and removes, so a test can hold each step in flight
//
// "--command extension ..." runs Blender's extension command line as the
// installer uses it ("repo-list", "repo-add --name <name> <module>",
// "install-file -r <module> --enable <zip>"), appends {"args"} to
// "extension-runs.jsonl" beside the copy and exits. The repository list lives
// in "repos.json" beside the copy once "repo-add" changed it. A repository that
// is not listed (or is remote) gives Blender's enum complaint with exit status 0.
//
// "-b ... -- <job.json>" acts as the background render worker: it appends
// {"args", "job", "nice", "stdin", "stderr"} to "renders.jsonl" beside the
// copy, writes a small PNG at the job's "output" and prints the result line.
// "render" in fake_blender.json picks the outcome: "ok" (default);
// "no_camera" (exit 3); "exception" (exit 4); "hang"; "exit1_after_result"; "two_lines" (a
// good line, then a last one saying "no_camera"); "bad_last_line" (a good line, then a
// prefixed line that is not JSON); "no_output" (a good line, nothing written);
// "flood" (256 MiB without a line end before the good line).
//
// Every other start that is not "--version" appends {"pid", "args"} as one line
// to "launches.jsonl" beside the copy, then runs until it is told to quit.
//
// Every start, whatever it runs, first appends {"args", "env"} (the names of
// its environment variables) to "environments.jsonl" beside the copy.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

volatile sig_atomic_t g_term = 0;
void on_term(int) { g_term = 1; }

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

json read_json(const fs::path& p) {
  json j = json::parse(read_all(p), nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::string version_folder(const json& config) {
  std::string line = config.value("version_line", std::string("Blender 4.2.1"));
  std::istringstream words(line);
  std::string name, version;
  words >> name >> version;
  auto first = version.find('.');
  auto second = version.find('.', first + 1);
  return version.substr(0, second);
}

fs::path config_root() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "blender";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : "/") / ".config" / "blender";
}

json repos(const fs::path& dir, const json& config) {
  json list = read_json(dir / "repos.json");
  if (!list.is_array())
    list = config.value("repos",
                        json::array({{{"module", "user_default"}, {"name", "User Default"}, {"source", "USER"}}}));
  for (auto& r : list) {
    if (!r.contains("directory")) {
      r["directory"] =
          (config_root() / version_folder(config) / "extensions" / r["module"].get<std::string>()).string();
    }
  }
  return list;
}

int repo_list(const json& list) {
  for (const auto& r : list) {
    std::cout << r["module"].get<std::string>() << ":\n";
    std::cout << "    name: \"" << r.value("name", std::string()) << "\"\n";
    std::cout << "    directory: \"" << r.value("listed_directory", r["directory"].get<std::string>()) << "\"\n";
    if (r.contains("url")) std::cout << "    url: \"" << r["url"].get<std::string>() << "\"\n";
    if (r.contains("source")) std::cout << "    source: \"" << r["source"].get<std::string>() << "\"\n";
  }
  return 0;
}

bool extract(const fs::path& archive, const fs::path& into) {
  int err = 0;
  zip_t* z = zip_open(archive.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return false;
  fs::create_directories(into);
  const zip_int64_t n = zip_get_num_entries(z, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* name = zip_get_name(z, static_cast<zip_uint64_t>(i), 0);
    zip_file_t* f = zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0);
    if (name == nullptr || f == nullptr) continue;
    fs::path out = into / name;
    fs::create_directories(out.parent_path());
    std::ofstream o(out, std::ios::binary);
    char buf[8192];
    zip_int64_t got = 0;
    while ((got = zip_fread(f, buf, sizeof buf)) > 0) o.write(buf, got);
    zip_fclose(f);
  }
  zip_close(z);
  return true;
}

int install_file(const json& config, const json& list, const std::vector<std::string>& args, std::size_t run_index) {
  std::string module, archive;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "-r" && i + 1 < args.size()) module = args[++i];
  }
  if (!args.empty()) archive = args.back();
  const json modes = config.value("install", json::array({"ok"}));
  const std::string mode = modes.empty() ? "ok" : modes[std::min(run_index, modes.size() - 1)].get<std::string>();
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "fail") {
    std::cerr << "ERROR Something went wrong installing the extension\n";
    return 1;
  }
  if (mode == "silent") return 0;
  if (mode == "flood") {
    const std::string block(1 << 20, 'f');
    for (int i = 0; i < 256; ++i) {
      std::cout.write(block.data(), static_cast<std::streamsize>(block.size()));
      std::cerr.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
    std::cout << "\n";
    std::cerr << "\n";
  }
  if (mode == "staged_unreadable" && archive.find("quorrel-blender-") != std::string::npos) {
    std::cerr << "Error: [Errno 2] No such file or directory: '" << archive << "'\n";
    return 1;
  }
  const json* repo = nullptr;
  std::string names;
  for (const auto& r : list) {
    if (r.contains("url")) continue;
    names += (names.empty() ? "'" : ", '") + r["module"].get<std::string>() + "'";
    if (r["module"] == module) repo = &r;
  }
  if (repo == nullptr) {
    std::cerr << "Error: Converting py args to operator properties: enum \"" << module << "\" not found in (" << names
              << ")\n";
    return 0;
  }
  const fs::path target = fs::path((*repo)["directory"].get<std::string>()) / "quorrel_addon";
  const bool existed = fs::exists(target);
  if (!extract(archive, target)) {
    std::cerr << "Error: cannot open '" << archive << "'\n";
    return 1;
  }
  std::cout << "PROGRESS 100%\n";
  std::cout << "STATUS " << (existed ? "Reinstalled" : "Installed") << " \"quorrel_addon\"\n";
  return mode == "exit1_after_install" ? 1 : 0;
}

int extension_command(const fs::path& dir, const json& config, const std::vector<std::string>& args) {
  std::size_t install_runs = 0;
  {
    std::istringstream lines(read_all(dir / "extension-runs.jsonl"));
    for (std::string line; std::getline(lines, line);) {
      if (line.find("\"install-file\"") != std::string::npos) ++install_runs;
    }
    std::ofstream log(dir / "extension-runs.jsonl", std::ios::app);
    log << json{{"args", args}}.dump() << "\n";
  }
  if (config.contains("gate")) {
    const fs::path gate = config["gate"].get<std::string>();
    while (!fs::exists(gate)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    fs::remove(gate);
  }
  json list = repos(dir, config);
  const std::string verb = args.size() > 2 ? args[2] : "";
  if (verb == "repo-list") return repo_list(list);
  if (verb == "repo-add") {
    std::string name = "User Default";
    for (std::size_t i = 3; i + 1 < args.size(); ++i) {
      if (args[i] == "--name") name = args[i + 1];
    }
    const std::string module = args.back();
    list.push_back({{"module", module},
                    {"name", name},
                    {"source", "USER"},
                    {"directory", (config_root() / version_folder(config) / "extensions" / module).string()}});
    std::ofstream(dir / "repos.json") << list.dump();
    std::cout << "Info: Created repository \"" << name << "\"\n";
    return 0;
  }
  if (verb == "install-file") return install_file(config, list, args, install_runs);
  std::cerr << "usage: blender --command extension: invalid choice: '" << verb << "'\n";
  return 2;
}

constexpr unsigned char kTinyPng[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xfd, 0xd4, 0x9a, 0x73, 0x00, 0x00, 0x00, 0x11, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9c, 0x63, 0xf8, 0xcf, 0xc0, 0xc0, 0xf0, 0x1f, 0x8c, 0x80, 0x18, 0x00, 0x1d, 0xf0, 0x03,
    0xfd, 0xd3, 0xd0, 0x7d, 0x26, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

int render_worker(const fs::path& dir, const json& config, const std::vector<std::string>& args) {
  auto dash = std::find(args.begin(), args.end(), "--");
  const json job = dash != args.end() && dash + 1 != args.end() ? read_json(*(dash + 1)) : json();
  std::error_code ec;
  const std::string in = fs::read_symlink("/proc/self/fd/0", ec).string();
  const std::string err = fs::read_symlink("/proc/self/fd/2", ec).string();
  {
    std::ofstream log(dir / "renders.jsonl", std::ios::app);
    log << json{{"pid", ::getpid()}, {"args", args}, {"job", job}, {"nice", ::getpriority(PRIO_PROCESS, 0)},
                {"stdin", in},       {"stderr", err}}
               .dump()
        << "\n";
  }
  const std::string mode = config.value("render", std::string("ok"));
  auto line = [](const json& result) { std::cout << "RENDER_WORKER_RESULT " << result.dump() << "\n" << std::flush; };
  if (mode == "hang") {
    for (;;) ::pause();
  }
  if (mode == "no_camera") {
    line({{"error", "no_camera"}});
    return 3;
  }
  if (mode == "exception") {
    line({{"error", "worker_exception"}, {"exception", "RuntimeError"}});
    return 4;
  }
  const json good{{"engine", "CYCLES"}, {"device", "CPU"}, {"samples", job.value("max_samples", json(nullptr))},
                  {"width", 960},       {"height", 540},   {"frame", job.value("frame", json(1))},
                  {"camera", "Camera"}, {"setup_ms", 12},  {"render_ms", 1235}};
  if (mode != "no_output" && job.contains("output") && job["output"].is_string()) {
    std::ofstream(job["output"].get<std::string>(), std::ios::binary)
        .write(reinterpret_cast<const char*>(kTinyPng), sizeof kTinyPng);
  }
  std::cout << "Blender 4.2.1\nFra:1 Mem:12M | Rendering\n";
  if (mode == "flood") {
    const std::string block(64 * 1024, 'x');
    for (int i = 0; i < 4096; ++i) std::cout.write(block.data(), static_cast<std::streamsize>(block.size()));
    std::cout << "\n";
  }
  line(good);
  if (mode == "two_lines") line({{"error", "no_camera"}});
  if (mode == "bad_last_line") std::cout << "  RENDER_WORKER_RESULT {not json\n" << std::flush;
  return mode == "exit1_after_result" ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  const fs::path dir = ec ? fs::path(argv[0]).parent_path() : self.parent_path();
  json config = read_json(dir / "fake_blender.json");
  if (!config.is_object()) config = json::object();
  {
    json names = json::array();
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
      const std::string entry(*e);
      names.push_back(entry.substr(0, entry.find('=')));
    }
    std::ofstream log(dir / "environments.jsonl", std::ios::app);
    log << json{{"args", std::vector<std::string>(argv + 1, argv + argc)}, {"env", names}}.dump() << "\n";
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::cout << config.value("version_line", std::string("Blender 4.2.1")) << "\n  build date: test\n";
    if (config.value("version_flood", false)) {
      const std::string block(1 << 20, 'v');
      for (int i = 0; i < 256; ++i) {
        std::cout.write(block.data(), static_cast<std::streamsize>(block.size()));
        std::cerr.write(block.data(), static_cast<std::streamsize>(block.size()));
      }
    }
    return 0;
  }
  std::vector<std::string> arg_list(argv + 1, argv + argc);
  if (arg_list.size() >= 2 && arg_list[0] == "--command" && arg_list[1] == "extension") {
    return extension_command(dir, config, arg_list);
  }
  if (!arg_list.empty() && arg_list[0] == "-b") return render_worker(dir, config, arg_list);
  {
    std::ofstream log(dir / "launches.jsonl", std::ios::app);
    log << json{{"pid", ::getpid()}, {"args", arg_list}}.dump() << "\n";
  }
  if (config.value("ignore_term", false)) {
    ::signal(SIGTERM, SIG_IGN);
  } else {
    ::signal(SIGTERM, on_term);
  }
  while (g_term == 0) ::pause();
  std::this_thread::sleep_for(std::chrono::milliseconds(config.value("term_delay_ms", 0)));
  return 0;
}
