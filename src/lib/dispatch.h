#pragma once
// The door from the web interface to the back end: every named command that is
// not a plugin command ("plugin:<name>|<command>") comes here. The dispatcher
// finds the command by its exact name in a fixed table, runs synchronous
// commands on the calling thread and answers them at once, and starts the
// others as tasks on the async runtime that answer when they finish. A name
// not in the table is left unanswered (false), and the framework refuses it.
#include <cstddef>
#include <span>
#include <string_view>

#include "platform/desktop/invoke.h"

namespace app_lib {

enum class CommandKind { sync, async };

// A body answers with its result or its error value; it takes its own
// arguments with the framework's extraction (platform::desktop::arg / state),
// whose error texts it returns unchanged.
using CommandBody = platform::desktop::CommandResult (*)(platform::desktop::Invoke&);
// An asynchronous body that starts further asynchronous work and answers
// through the invocation's resolver itself.
using DeferredBody = void (*)(platform::desktop::Invoke);
// A body whose answer is JSON text with its members in a fixed order.
using TextBody = platform::desktop::TextResult (*)(platform::desktop::Invoke&);

struct CommandRow {
  std::string_view name;
  CommandKind kind;
  CommandBody body = nullptr;       // null with deferred and text null: not in this build
  DeferredBody deferred = nullptr;  // asynchronous commands only
  TextBody text = nullptr;          // instead of body
};

inline constexpr std::size_t kCommandCount = 215;

// The rows in matching order.
std::span<const CommandRow> command_table();

// The application's named-command handler. True when the name is one of the
// table (the call has been answered, or a task that answers it has started).
bool dispatch_command(platform::desktop::Invoke& inv);

// Error texts of the dispatcher itself.
std::string not_available_text(std::string_view command);
std::string remote_refused_text(std::string_view command);

}  // namespace app_lib
