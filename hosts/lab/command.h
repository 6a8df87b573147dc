/*
 * Lets each command add itself to one shared list: KV_LAB_COMMAND defines a static object whose
 * constructor appends the name, usage text and function, and main later searches that list by
 * name.
 */
#pragma once
// Subcommands of kvarnel-lab register themselves, one file each.
#include <string>
#include <vector>

namespace lab {

using CommandFn = int (*)(const std::vector<std::string>& args);

struct Command {
  const char* name;
  const char* usage;
  CommandFn run;
};

// A function rather than a global object, so the list exists on first use, whatever order the
// files' static objects are constructed in.
std::vector<Command>& commands();

struct Register {
  Register(const char* name, const char* usage, CommandFn fn) { commands().push_back({name, usage, fn}); }
};

}  // namespace lab

#define KV_LAB_COMMAND(ident, name, usage, fn) static ::lab::Register kvLabCommand_##ident(name, usage, fn)
