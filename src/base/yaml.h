// Bounded reading of YAML documents from outside (manifests, front matter, configuration).
//
// A parsed YAML document is small even when what it describes is not: an alias is a second
// reference to a node that was parsed once, so a few lines can describe a node that contains
// itself or a tree of billions of nodes. Everything here walks a document with limits on
// nesting depth, on the number of nodes visited (an alias counts each time it is met) and on
// the bytes of scalar text visited, and refuses a node that contains itself, so no document can
// exhaust the stack or memory of its reader. Never throws. Thread-safe (pure functions).
//
//   Result<YAML::Node> doc = yaml::Load(text);
//   if (!doc) return Fail(Errorf("parse {}: yaml: {}", path, doc.error().message()));
//   MAVREL_RETURN_IF_ERROR(yaml::Check(*doc));
//   Result<nlohmann::json> v = yaml::ToJson(*doc, {.scalar = MyScalarRule});
#ifndef MAVREL_BASE_YAML_H_
#define MAVREL_BASE_YAML_H_

#include <cstddef>
#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>
#include <yaml-cpp/yaml.h>

#include "src/base/error.h"

namespace mavrel::yaml {

struct Limits {
  // Mappings and sequences nested deeper than this are refused.
  int max_depth = 512;
  // Nodes visited (mapping keys included), each alias as often as it is met.
  size_t max_nodes = 100000;
  // Bytes of scalar text visited, each alias as often as it is met.
  size_t max_text_bytes = 16u << 20;
};

// Parses one document. Errors carry the parser's own message ("yaml-cpp: error at line 1,
// column 5: ..."); callers add their own context.
Result<YAML::Node> Load(std::string_view text);

// OK when the whole tree below `node` stays within `limits` and no node contains itself.
// Errors: "alias cycle at line L, column C", "nesting deeper than N levels at line L, column
// C", "expands to more than N nodes", "expands to more than N bytes of text".
Status Check(const YAML::Node& node, const Limits& limits = {});

struct ToJsonOptions {
  // The value of a scalar or null node (its tag and text decide); required.
  std::function<nlohmann::json(const YAML::Node&)> scalar;
  // A mapping key that is not a scalar: false fails the conversion ("a mapping key is not a
  // scalar"), true reads it as the empty key.
  bool non_scalar_keys_as_empty = false;
  Limits limits;
};

// The tree below `node` as a generic value: mappings become objects (a later equal key
// replaces an earlier one), sequences arrays, other nodes whatever `opts.scalar` makes of them.
// Fails with the errors of Check, and on a non-scalar key as `opts` says.
Result<nlohmann::json> ToJson(const YAML::Node& node, const ToJsonOptions& opts);

// True for a plain scalar that the YAML core schema reads as a floating number:
// [-+]? ( \.[0-9]+ | [0-9]+ ( \.[0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
bool LooksLikeFloat(std::string_view text);

}  // namespace mavrel::yaml

#endif  // MAVREL_BASE_YAML_H_
