// ArgsCheck: the check of one call's arguments against the schema its tool declares, made once
// when the tool is registered and run by the registry before every call, so that a call that
// lacks a required argument or gives one of the wrong kind runs nothing and the model is told
// which argument is wrong.
//
// What is checked: the arguments form an object; every required argument is present and, unless
// null is a declared type, not null; each argument that is present has a declared type. A null
// or a blank text for an argument that is not required (and, for the text, takes no text) counts
// as left out, as the readers take it. For a tool that declares a JSON Schema of its own (MCP
// tools), "type" (also the kinds of "anyOf"/"oneOf" branches and OpenAPI's "nullable"),
// "required", "properties" and "items" are followed through nested objects and arrays; every
// other keyword is left to the tool. For a tool described by its parameter list, only the
// arguments declared as "string", "integer", "number" or "boolean" are checked for their kind:
// the built-in tools read their object and array arguments in several declared forms (a single
// media object or a list of them, a list given as comma-separated text, an object given as JSON
// text) and refuse the rest in their own words.
//
// Kinds follow the tools' argument readers (args.h), because the text argument form of the
// tool-call protocol gives every number and truth value as text: a text counts as a boolean
// when it is one of the switch words (true/false, yes/no, on/off, 1/0, any case), as an integer
// or a number when it reads whole as one. The other way round there is no such form: a number
// or a truth value where a text is declared is refused, since the tool would use its digits as
// a command, a path or a message. A number with a fraction is no integer.
//
// Thread safety: an ArgsCheck is immutable once made; Faults may run on any thread.
#ifndef MAVREL_TOOLS_ARG_CHECK_H_
#define MAVREL_TOOLS_ARG_CHECK_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "src/tools/tool.h"

namespace mavrel::tools {

class ArgsCheck {
 public:
  // The check of `def`: from its input_schema when that is an object, else from its parameters.
  static std::shared_ptr<const ArgsCheck> ForDefinition(const ToolDefinition& def);

  // Every fault of `args` in the model's terms ("missing required argument \"enabled\"",
  // "argument \"limit\" must be an integer, got a string"), at most kMaxFaults of them; empty
  // when the arguments fit. Null arguments count as an empty object.
  std::vector<std::string> Faults(const Args& args) const;

  // Removes the top-level members that Faults takes as left out because they are a blank text
  // for an argument that is not required and takes no text, so that the tool sees them absent
  // as well.
  void DropBlankOptionals(Args* args) const;

  static constexpr size_t kMaxFaults = 8;

  // One level of the schema; defined with the compiler in the .cc file.
  struct Node;

  ~ArgsCheck();

 private:
  explicit ArgsCheck(std::unique_ptr<const Node> root);
  const std::unique_ptr<const Node> root_;
};

// The failure text of a refused call: "invalid arguments for <tool>: " and the faults joined
// by "; ".
std::string InvalidArgumentsError(std::string_view tool, const std::vector<std::string>& faults);

}  // namespace mavrel::tools

#endif  // MAVREL_TOOLS_ARG_CHECK_H_
