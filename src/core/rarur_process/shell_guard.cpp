/*
 * Decides whether the shell command in a hook's JSON input would start Blender, and answers with a
 * denial if so. answer_for_input extracts the command text for launch_in, which has
 * simple_commands split it into words; examine strips redirections, assignments, keywords and
 * wrappers such as env or sudo, and check_program judges the program that remains. Shell -c text,
 * here-documents, substitutions in double quotes and quoted pieces of interpreter code go back
 * into launch_in one level deeper, and kMaxDepth ends that recursion. Nothing is run, and
 * variables are known only from assignments in the same text.
 */
#include "src/core/rarur_process/shell_guard.h"

#include <signal.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <exception>
#include <nlohmann/json.hpp>

#include "platform/lifetime/keep_until_exit.h"
#include "platform/text/ascii.h"
#include "src/core/rarur_process/app_hook.h"
#include "src/core/strict_json.h"

namespace app_lib::core::rarur_process::shell_guard {

namespace {

constexpr std::string_view kBlenderText =
    "Quorrel stopped this command before it ran: it starts another Blender. On macOS a Blender started "
    "from a shell command runs in the sandbox without GPU access, crashes at startup, and shows the user "
    "a \"Blender quit unexpectedly\" dialog.";
constexpr std::string_view kOpenText =
    "Quorrel stopped this command before it ran: opening Blender or a .blend file with `open` starts "
    "another Blender or replaces the scene in the user's open Blender.";
constexpr std::string_view kAdviceText =
    "Use the user's open Blender instead: run checks with blender_exec (to read a saved .blend without "
    "opening it, use bpy.data.libraries.load), and render with blender_render_preview, which renders a "
    "copy in a background Blender that Quorrel starts safely.";

// The command itself is judged at depth 0 and each text nested in it one deeper. Text at depth 3
// is still examined, but texts inside it are not followed.
constexpr int kMaxDepth = 3;
constexpr int kMaxEnvSplits = 8;

using Words = std::vector<std::string>;
using Vars = std::map<std::string, std::string>;

bool starts_with(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool ends_with(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}
bool contains(std::string_view s, std::string_view p) { return s.find(p) != std::string_view::npos; }
// A word that begins with a zero byte stands for standard input given by << or <<<.
// simple_commands builds it, and the input text follows the byte.
bool is_marker(std::string_view w) { return !w.empty() && w[0] == '\0'; }
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f'; }

using platform::text::eq_ignore_ascii_case;
using platform::text::to_ascii_lower;

struct Wrapper {
  std::string_view name;
  // Options whose value is the following word. If one were missing here, its value would pass for
  // the program: without -u, sudo -u root blender would look like a run of root.
  std::vector<std::string_view> with_value;
};

const std::vector<Wrapper>& wrappers() {
  static auto& table = *platform::lifetime::keep_until_exit<const std::vector<Wrapper>>(std::vector<Wrapper>{
      {"caffeinate", {"-t", "-w"}},
      {"sudo", {"-u", "-g", "-h", "-p", "-C", "-r", "-t", "-U", "-D", "-R", "-T", "--user", "--group"}},
      {"env", {"-u", "-S", "-C", "-P", "--unset", "--split-string", "--chdir"}},
      {"nice", {"-n", "--adjustment"}},
      {"timeout", {"-s", "-k", "--signal", "--kill-after"}},
      {"gtimeout", {"-s", "-k", "--signal", "--kill-after"}},
      {"exec", {"-a"}},
      {"time", {"-o", "-f", "--output", "--format"}},
      {"arch", {"-arch"}},
      {"nohup", {}},
      {"command", {}},
  });
  return table;
}

const Wrapper* find_wrapper(std::string_view name) {
  for (const auto& w : wrappers()) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

bool takes_value(const Wrapper& w, std::string_view opt) {
  return std::find(w.with_value.begin(), w.with_value.end(), opt) != w.with_value.end();
}

// Drops the wrapper word and its options.
void drop_wrapper(Words& w, const Wrapper& wrapper) {
  std::size_t k = 1;
  while (k < w.size()) {
    const std::string& a = w[k];
    if (a == "--") {
      ++k;
      break;
    }
    if (a.size() > 1 && a[0] == '-') {
      k += takes_value(wrapper, a) ? 2 : 1;
      continue;
    }
    break;
  }
  // In timeout -s KILL 10 blender, k is 3 after the options and 4 after the duration, which leaves
  // blender.
  if (wrapper.name == "timeout" || wrapper.name == "gtimeout") ++k;  // the duration
  if (wrapper.name == "env") {
    while (k < w.size() && assignment(w[k])) ++k;
  }
  // k can pass the end when an option lacks its value, as in nice -n, where k is 3 and there are
  // two words, so it is capped.
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(std::min(k, w.size())));
}

// env -S / --split-string: the value is itself a command line; splice its words
// in place of the option so the wrapper loop sees the real program.
bool split_env(Words& w) {
  // Returns true when w was rewritten, and examine then looks at the first word again. The words
  // before the option stay, env among them: env -S "blender -b" becomes env blender -b, and the
  // next pass finds no -S and drops env.
  const Wrapper& env = *find_wrapper("env");
  std::size_t k = 1;
  while (k < w.size()) {
    const std::string& a = w[k];
    std::optional<std::string> value;
    std::size_t value_end = 0;
    if (a == "-S" || a == "--split-string") {
      if (k + 1 >= w.size()) return false;
      value = w[k + 1];
      value_end = k + 2;
    } else if (starts_with(a, "--split-string=")) {
      value = a.substr(15);
      value_end = k + 1;
    } else if (starts_with(a, "-S")) {
      value = a.substr(2);
      value_end = k + 1;
    } else if (takes_value(env, a)) {
      k += 2;
      continue;
    } else if (starts_with(a, "-") && !starts_with(a, "--")) {
      ++k;
      continue;
    } else {
      return false;
    }
    Words spliced(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(k));
    for (auto& cmd : simple_commands(*value).commands) {
      for (auto& word : cmd) spliced.push_back(std::move(word));
    }
    spliced.insert(spliced.end(), w.begin() + static_cast<std::ptrdiff_t>(value_end), w.end());
    w = std::move(spliced);
    return true;
  }
  return false;
}

// Texts between matching quotes of interpreter code; an unclosed quote yields nothing.
std::vector<std::string> quoted_pieces(std::string_view code) {
  std::vector<std::string> pieces;
  std::size_t i = 0;
  while (i < code.size()) {
    char c = code[i];
    // A backslash takes the next character with it, so an escaped quote out here does not open a
    // piece.
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c == '"' || c == '\'' || c == '`') {
      std::string piece;
      std::size_t j = i + 1;
      bool closed = false;
      while (j < code.size()) {
        if (code[j] == '\\' && j + 1 < code.size()) {
          piece.push_back(code[j + 1]);
          j += 2;
          continue;
        }
        if (code[j] == c) {
          closed = true;
          break;
        }
        piece.push_back(code[j++]);
      }
      if (!closed) break;
      pieces.push_back(std::move(piece));
      i = j + 1;
      continue;
    }
    ++i;
  }
  return pieces;
}

bool is_interpreter(std::string_view name) {
  return starts_with(name, "python") || name == "node" || name == "osascript" || name == "perl" || name == "ruby" ||
         name == "swift";
}

bool is_shell(std::string_view name) {
  return name == "sh" || name == "bash" || name == "zsh" || name == "dash" || name == "ksh";
}

// w must not be empty. The name is judged after expansion and without its folder: with
// B=/x/Blender in vars, $B gives /x/Blender, then Blender, which matches in any case. program has
// to live as long as name, which is a view into it.
std::optional<LaunchKind> check_program(const Words& w, const Vars& vars, int depth) {
  const std::string program = expand(w[0], vars);
  const std::string_view name = basename(program);
  if (eq_ignore_ascii_case(name, "blender")) return LaunchKind::direct;

  if (name == "open") {
    for (std::size_t k = 1; k < w.size(); ++k) {
      if (is_marker(w[k])) continue;
      const std::string a = to_ascii_lower(expand(w[k], vars));
      // The value of -a or -b names an application, so blender anywhere in it is enough. Other
      // words count only as a .blend file or a Blender .app bundle; in open -a Preview scene.blend
      // the last word is still checked.
      if (a == "-a" || a == "-b") {
        if (k + 1 < w.size()) {
          ++k;
          if (contains(to_ascii_lower(expand(w[k], vars)), "blender")) return LaunchKind::open;
        }
        continue;
      }
      if (ends_with(a, ".blend")) return LaunchKind::open;
      if (ends_with(a, ".app") && starts_with(basename(a), "blender")) return LaunchKind::open;
    }
    return std::nullopt;
  }

  if (is_shell(name) && depth < kMaxDepth) {
    for (std::size_t k = 1; k < w.size() && starts_with(w[k], "-"); ++k) {
      // Long options are passed over first because names such as --norc contain a c. In a short
      // group such as -lc, the c means that the next word is the command.
      if (starts_with(w[k], "--")) continue;
      if (contains(w[k], "c")) {
        if (k + 1 < w.size()) return launch_in(w[k + 1], depth + 1);
        return std::nullopt;
      }
    }
    for (const auto& word : w) {
      // Without -c a shell can take its commands from standard input, so here-document text is
      // judged as shell text too.
      if (!is_marker(word)) continue;
      if (auto kind = launch_in(std::string_view(word).substr(1), depth + 1)) return kind;
    }
    return std::nullopt;
  }

  if (is_interpreter(name)) {
    const bool python = starts_with(name, "python");
    std::vector<std::string> codes;
    for (const auto& word : w) {
      if (is_marker(word)) codes.push_back(word.substr(1));
    }
    bool took_python_code = false;
    for (std::size_t k = 1; k + 1 < w.size(); ++k) {
      const std::string& a = w[k];
      bool code_follows = false;
      if (python) {
        // Python stops reading options at its first -c, so a later -c is an argument of that
        // program. For the other interpreters each code option is collected.
        code_follows = a == "-c" && !took_python_code;
        took_python_code = took_python_code || code_follows;
      } else {
        code_follows = a == "-e" || a == "--eval" || (name == "node" && (a == "-p" || a == "--print"));
      }
      if (code_follows) codes.push_back(w[++k]);
    }
    static constexpr std::array<std::string_view, 7> launchers = {"subprocess", "popen",    "system",         "exec",
                                                                  "spawn",      "process(", "do shell script"};
    for (const auto& code : codes) {
      // Code that merely mentions Blender is let through; it counts only with a sign that it
      // starts programs. In subprocess.run(["blender", "-b"]) the word subprocess matches, the
      // quoted pieces are blender and -b, and launch_in recognises the first.
      const std::string l = to_ascii_lower(code);
      bool counts = contains(l, "`");
      for (auto launcher : launchers) counts = counts || contains(l, launcher);
      if (!counts) continue;
      if (contains(l, "/contents/macos/blender")) return LaunchKind::interpreter;
      if (depth < kMaxDepth) {
        for (const auto& piece : quoted_pieces(code)) {
          if (launch_in(piece, depth + 1)) return LaunchKind::interpreter;
        }
      }
    }
    return std::nullopt;
  }
  return std::nullopt;
}

// Reduces one command to the program it runs. vars is shared by the commands of one launch_in
// call, so an assignment reaches later commands but not earlier ones or nested texts.
std::optional<LaunchKind> examine(const Words& words, Vars& vars, int depth) {
  Words w;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::size_t p = 0;
    while (p < word.size() && word[p] >= '0' && word[p] <= '9') ++p;
    // Leading digits can be a file descriptor: 2>/dev/null is dropped as one word, while after a
    // bare 2> the next word is the target and goes too. A plain number is kept as an argument.
    std::string_view rest = std::string_view(word).substr(p);
    if (!rest.empty() && (rest[0] == '>' || (rest[0] == '<' && !is_marker(word)))) {
      if (rest.find_first_not_of("<>&|") == std::string_view::npos) ++i;  // target is the next word
      continue;
    }
    w.push_back(word);
  }

  std::size_t leading = 0;
  while (leading < w.size() && assignment(w[leading])) ++leading;
  // Assignments alone set variables for later commands; in A=1 blender the assignment belongs to
  // that one run and is just removed. A command with no words left also ends here, as 0 equals 0,
  // so w has a first word below.
  if (leading == w.size()) {
    for (const auto& word : w) {
      auto a = assignment(word);
      vars[a->first] = a->second;
    }
    return std::nullopt;
  }
  w.erase(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(leading));

  static constexpr std::array<std::string_view, 9> prefixes = {"then", "do",    "else",  "!",      "{",
                                                               "if",   "while", "until", "builtin"};
  int env_splits = 0;
  while (!w.empty()) {
    // This is a view into w[0] and goes stale when w changes, so each branch that changes w starts
    // the loop again.
    const std::string_view name = basename(w[0]);
    if (name == "command" && w.size() > 1 && (starts_with(w[1], "-v") || starts_with(w[1], "-V"))) {
      return std::nullopt;  // a lookup, not a run
    }
    // simple_commands knows no shell grammar: "if blender -b; then" arrives as a command of if,
    // blender and -b, and the keyword has to go before the program can be seen.
    if (std::find(prefixes.begin(), prefixes.end(), name) != prefixes.end()) {
      w.erase(w.begin());
      continue;
    }
    if (const Wrapper* wrapper = find_wrapper(name)) {
      if (wrapper->name == "env" && env_splits < kMaxEnvSplits) {
        ++env_splits;
        if (split_env(w)) continue;
      }
      drop_wrapper(w, *wrapper);
      continue;
    }
    return check_program(w, vars, depth);
  }
  return std::nullopt;
}

// The command text of the hook input, or the error kind.
std::expected<std::string, std::string_view> command_text(std::string_view input) {
  auto parsed = strict_json::parse(input, {"tool_input"});
  if (!parsed || !parsed->is_object()) return std::unexpected("input_json");
  auto it = parsed->find("tool_input");
  // The tool's arguments may be any value; only an object can hold a command.
  if (it == parsed->end() || !it->is_object()) return std::unexpected("no_command");
  auto cmd = it->find("command");
  if (cmd == it->end()) return std::unexpected("no_command");
  if (cmd->is_string()) return cmd->get<std::string>();
  if (cmd->is_array()) {
    // The agent's shell runs the elements joined, so the guard judges that same text: an element holding
    // "x; blender" launches Blender once joined.
    std::string text;
    bool first = true;
    for (const auto& el : *cmd) {
      if (!el.is_string()) continue;
      // A flag rather than text.empty(), so that an empty first element still gets its separating
      // space.
      if (!first) text.push_back(' ');
      first = false;
      text += el.get_ref<const std::string&>();
    }
    return text;
  }
  return std::unexpected("no_command");
}

}  // namespace

std::string_view kind_name(LaunchKind kind) {
  switch (kind) {
    case LaunchKind::direct: return "direct";
    case LaunchKind::open: return "open";
    case LaunchKind::interpreter: return "interpreter";
  }
  return "direct";
}

// Operators, parentheses and newlines end a command. An unquoted $( or backtick does too, so the
// substituted command becomes one of its own. Inside double quotes the substituted text stays in
// the word and is also added to nested, for launch_in to examine.
Tokens simple_commands(std::string_view s) {
  Tokens out;
  std::string word;
  // Tells an empty quoted argument, which is a word, from no word at all.
  bool started = false;
  Words cmd;
  struct PendingHeredoc {
    std::string delimiter;
    // The position this command will get in out.commands. Empty commands are stored as well and
    // removed only at the very end, because an earlier removal would shift these positions.
    std::size_t command_index;
    std::size_t word_index;
    bool strip_tabs;
  };
  std::vector<PendingHeredoc> pending;
  const std::size_t n = s.size();
  std::size_t i = 0;

  auto finish_word = [&] {
    if (!started) return;
    cmd.push_back(std::move(word));
    word.clear();
    started = false;
  };
  auto end_command = [&] {
    finish_word();
    out.commands.push_back(std::move(cmd));
    cmd.clear();
  };
  auto read_heredoc_bodies = [&] {
    for (const auto& doc : pending) {
      std::string body;
      while (i < n) {
        std::size_t eol = s.find('\n', i);
        std::string_view line = s.substr(i, (eol == std::string_view::npos ? n : eol) - i);
        i = eol == std::string_view::npos ? n : eol + 1;
        // For a line of tabs alone find_first_not_of gives npos, and min then removes the whole
        // line.
        if (doc.strip_tabs) line.remove_prefix(std::min(line.find_first_not_of('\t'), line.size()));
        if (line == doc.delimiter) break;
        body.append(line);
        body.push_back('\n');
      }
      if (doc.command_index < out.commands.size() && doc.word_index < out.commands[doc.command_index].size()) {
        out.commands[doc.command_index][doc.word_index] += body;
      }
    }
    pending.clear();
  };
  auto skip_blanks = [&] {
    while (i < n && (s[i] == ' ' || s[i] == '\t')) ++i;
  };

  while (i < n) {
    const char c = s[i];
    if (c == '"') {
      started = true;
      ++i;
      while (i < n) {
        const char d = s[i];
        if (d == '"') {
          ++i;
          break;
        }
        if (d == '\\') {
          if (i + 1 < n) {
            const char e = s[i + 1];
            // Within double quotes a backslash escapes only these four and a newline. Before
            // another character it stays, so \d keeps both characters.
            if (e == '"' || e == '$' || e == '`' || e == '\\') {
              word.push_back(e);
              i += 2;
              continue;
            }
            if (e == '\n') {
              i += 2;
              continue;
            }
          }
          word.push_back('\\');
          ++i;
          continue;
        }
        if ((d == '$' && i + 1 < n && s[i + 1] == '(') || d == '`') {
          std::size_t start;
          std::size_t end;
          if (d == '`') {
            start = i + 1;
            end = s.find('`', start);
            if (end == std::string_view::npos) end = n;
            i = std::min(end + 1, n);
          } else {
            start = i + 2;
            // Counts parentheses so that $(f (g) h) ends at the second closing one. An unclosed
            // substitution runs to the end of the text.
            int nesting = 1;
            end = start;
            while (end < n) {
              if (s[end] == '(') {
                ++nesting;
              } else if (s[end] == ')' && --nesting == 0) {
                break;
              }
              ++end;
            }
            i = std::min(end + 1, n);
          }
          std::string captured(s.substr(start, end - start));
          word += captured;
          out.nested.push_back(std::move(captured));
          continue;
        }
        word.push_back(d);
        ++i;
      }
    } else if (c == '\'') {
      started = true;
      ++i;
      while (i < n && s[i] != '\'') word.push_back(s[i++]);
      if (i < n) ++i;
    } else if (c == '#') {
      if (started) {
        word.push_back(c);
        ++i;
      } else {
        while (i < n && s[i] != '\n') ++i;
        end_command();
      }
    } else if (c == '$' && i + 1 < n && s[i + 1] == '(') {
      i += 2;
      end_command();
    } else if (c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '`') {
      ++i;
      end_command();
    } else if (c == '\n') {
      ++i;
      // The command must be stored before the bodies are read, since read_heredoc_bodies looks for
      // the marker word in out.commands. i already stands at the first body line.
      end_command();
      read_heredoc_bodies();
    } else if (s.substr(i, 3) == "<<<") {
      // Tested before <<, which this operator also starts with. The marker byte begins the word,
      // and the characters that follow are appended to it.
      i += 3;
      finish_word();
      skip_blanks();
      word.assign(1, '\0');
      started = true;
    } else if (s.substr(i, 2) == "<<") {
      i += 2;
      bool strip = false;
      if (i < n && s[i] == '-') {
        strip = true;
        ++i;
      }
      finish_word();
      skip_blanks();
      std::string delimiter;
      while (i < n && !is_blank(s[i]) && s[i] != '\n' &&
             std::string_view("&();<>|").find(s[i]) == std::string_view::npos) {
        // Quote characters are left out, so <<'EOF' ends at a line that reads EOF.
        if (s[i] != '"' && s[i] != '\'' && s[i] != '\\') delimiter.push_back(s[i]);
        ++i;
      }
      cmd.emplace_back(1, '\0');
      pending.push_back({std::move(delimiter), out.commands.size(), cmd.size() - 1, strip});
    } else if (c == '\\') {
      started = true;
      ++i;
      if (i < n) {
        if (s[i] != '\n') word.push_back(s[i]);
        ++i;
      }
    } else if (is_blank(c)) {
      ++i;
      finish_word();
    } else {
      started = true;
      word.push_back(c);
      ++i;
    }
  }
  end_command();
  std::erase_if(out.commands, [](const Words& w) { return w.empty(); });
  return out;
}

// Returns the first launch found, looking at nested texts first. In echo "$(blender -b)" the
// command is an echo with one argument, but nested holds blender -b, which is judged at depth 1
// and gives direct.
std::optional<LaunchKind> launch_in(std::string_view text, int depth) {
  Tokens tokens = simple_commands(text);
  if (depth < kMaxDepth) {
    for (const auto& nested : tokens.nested) {
      if (auto kind = launch_in(nested, depth + 1)) return kind;
    }
  }
  Vars vars;
  for (const auto& cmd : tokens.commands) {
    if (auto kind = examine(cmd, vars, depth)) return kind;
  }
  return std::nullopt;
}

// Splits at the first equals sign, so A=b=c gives A and b=c, and A= gives an empty value. =x, 1A=x
// and --user=x are not assignments.
std::optional<std::pair<std::string, std::string>> assignment(std::string_view word) {
  std::size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return std::nullopt;
  std::string_view name = word.substr(0, eq);
  auto is_alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!is_alpha(name[0])) return std::nullopt;
  for (char c : name) {
    if (!is_alpha(c) && !(c >= '0' && c <= '9')) return std::nullopt;
  }
  return std::pair{std::string(name), std::string(word.substr(eq + 1))};
}

std::string_view basename(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// Replaces only a word that is one whole variable. $DIR/blender looks up DIR/blender, finds
// nothing and comes back unchanged, and basename still gives blender. An unknown variable is
// returned as written.
std::string expand(const std::string& word, const Vars& vars) {
  std::string_view name;
  if (starts_with(word, "${") && ends_with(word, "}") && word.size() > 3) {
    name = std::string_view(word).substr(2, word.size() - 3);
  } else if (starts_with(word, "$") && word.size() > 1) {
    name = std::string_view(word).substr(1);
  } else {
    return word;
  }
  auto it = vars.find(std::string(name));
  return it == vars.end() ? word : it->second;
}

std::string shell_quote(std::string_view arg) {
  std::string out = "'";
  for (char c : arg) {
    if (c == '\'') {
      // A single-quoted string cannot hold a single quote, so the string is closed, an escaped
      // quote added and a new string opened: it's becomes 'it'\''s'.
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

std::string deny_json(LaunchKind kind) {
  std::string reason(kind == LaunchKind::open ? kOpenText : kBlenderText);
  reason.push_back(' ');
  reason += kAdviceText;
  nlohmann::json out = {
      {"hookSpecificOutput",
       {{"hookEventName", "PreToolUse"}, {"permissionDecision", "deny"}, {"permissionDecisionReason", reason}}},
      {"systemMessage", "shell_guard:blocked;" + std::string(kind_name(kind))},
  };
  return app_hook::ascii_json(out);
}

// Carries no permissionDecision, so a failure of the guard is reported without denying the
// command.
std::string error_json(std::string_view kind) {
  return app_hook::ascii_json(nlohmann::json{{"systemMessage", "shell_guard:error;" + std::string(kind)}});
}

std::string answer_for_input(std::string_view input) {
  auto text = command_text(input);
  if (!text) return error_json(text.error());
  // A cheap test before any splitting. It looks for blend and not blender, so that open
  // scene.blend goes on to launch_in. The empty string means no objection, and nothing is written
  // out for it.
  if (!contains(to_ascii_lower(*text), "blend")) return {};
  auto kind = launch_in(*text, 0);
  return kind ? deny_json(*kind) : std::string();
}

// Returns nullopt when the option is absent; otherwise it handles one hook call and returns 0 for
// a denial and an error alike, as the answer is carried by the JSON alone.
std::optional<int> exit_code_if_requested(std::span<const std::string> args) {
  if (!app_hook::hidden_mode_requested(args, "--rarur-shell-guard")) return std::nullopt;
  // Whatever goes wrong, the agent must never see text on standard error or a
  // failing status from this hook.
  std::set_terminate([] { std::_Exit(0); });
  ::signal(SIGPIPE, SIG_IGN);
  std::string out;
  try {
    auto input = app_hook::read_stdin(kMaxInput);
    out = input ? answer_for_input(*input) : error_json("stdin");
  } catch (...) {
    out = error_json("panic");
  }
  if (!out.empty()) app_hook::write_out(out);
  return 0;
}

}  // namespace app_lib::core::rarur_process::shell_guard
