#include "src/tools/arg_check.h"

#include <charconv>
#include <cmath>
#include <string_view>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "src/base/utf8.h"
#include "src/tools/args.h"

namespace mavrel::tools {

struct ArgsCheck::Node {
  std::string name;   // the member this level describes; empty for the arguments themselves
  uint8_t kinds = 0;  // bit set of allowed kinds; 0 admits every value
  std::vector<std::string> aliases;  // undeclared members that stand in for this one
  std::vector<std::string> required;
  std::vector<Node> properties;
  std::unique_ptr<Node> items;
};

namespace {

using Node = ArgsCheck::Node;

enum Kind : uint8_t {
  kString = 1 << 0,
  kInteger = 1 << 1,
  kNumber = 1 << 2,
  kBoolean = 1 << 3,
  kObject = 1 << 4,
  kArray = 1 << 5,
  kNull = 1 << 6,
};

struct KindName {
  Kind kind;
  std::string_view name;  // JSON Schema's word
  std::string_view text;  // as the fault says it
};
constexpr KindName kKinds[] = {
    {kString, "string", "a string"},  {kInteger, "integer", "an integer"},
    {kNumber, "number", "a number"},  {kBoolean, "boolean", "a boolean"},
    {kObject, "object", "an object"}, {kArray, "array", "an array"},
    {kNull, "null", "null"},
};

// A schema nested deeper than this is taken as it stands above that depth: its lower levels
// admit every value.
constexpr int kMaxDepth = 32;

// The kind bit of a JSON Schema type word; 0 for a word that is not one.
uint8_t KindOf(std::string_view word) {
  for (const KindName& k : kKinds) {
    if (k.name == word) return k.kind;
  }
  return 0;
}

// The kinds a "type" value admits; 0 (every value) when it is absent or holds a word that is
// not a type, so that nothing is refused on a schema this check does not understand.
uint8_t KindsOf(const nlohmann::json& type) {
  if (type.is_string()) return KindOf(type.get_ref<const std::string&>());
  if (!type.is_array()) return 0;
  uint8_t out = 0;
  for (const auto& t : type) {
    const uint8_t k = t.is_string() ? KindOf(t.get_ref<const std::string&>()) : 0;
    if (k == 0) return 0;
    out |= k;
  }
  return out;
}

// The kinds the branches of an "anyOf" or "oneOf" admit together; 0 when one of them admits
// every value (or is not understood).
uint8_t BranchKinds(const nlohmann::json& branches, int depth);

uint8_t SchemaKinds(const nlohmann::json& schema, int depth) {
  if (!schema.is_object() || depth > kMaxDepth) return 0;
  uint8_t kinds = 0;
  if (auto t = schema.find("type"); t != schema.end()) {
    kinds = KindsOf(*t);
  } else {
    for (const char* key : {"anyOf", "oneOf"}) {
      if (auto b = schema.find(key); b != schema.end()) {
        kinds = BranchKinds(*b, depth + 1);
        break;
      }
    }
  }
  // The OpenAPI form of a type that also admits null.
  if (auto n = schema.find("nullable"); kinds != 0 && n != schema.end() && n->is_boolean() &&
                                        n->get<bool>()) {
    kinds |= kNull;
  }
  return kinds;
}

uint8_t BranchKinds(const nlohmann::json& branches, int depth) {
  if (!branches.is_array() || branches.empty()) return 0;
  uint8_t out = 0;
  for (const auto& b : branches) {
    const uint8_t k = SchemaKinds(b, depth);
    if (k == 0) return 0;
    out |= k;
  }
  return out;
}

Node Compile(const nlohmann::json& schema, int depth) {
  Node node;
  if (!schema.is_object() || depth > kMaxDepth) return node;
  node.kinds = SchemaKinds(schema, depth);
  if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
    for (const auto& r : *req) {
      if (r.is_string()) node.required.push_back(r.get<std::string>());
    }
  }
  if (auto props = schema.find("properties"); props != schema.end() && props->is_object()) {
    for (auto it = props->begin(); it != props->end(); ++it) {
      Node member = Compile(it.value(), depth + 1);
      member.name = it.key();
      node.properties.push_back(std::move(member));
    }
  }
  if (auto items = schema.find("items"); items != schema.end() && items->is_object()) {
    node.items = std::make_unique<Node>(Compile(*items, depth + 1));
  }
  return node;
}

Node FromParameters(const std::vector<ToolParameter>& params) {
  Node root;
  root.kinds = kObject;
  for (const ToolParameter& p : params) {
    const uint8_t kind = KindOf(p.type);
    Node member;
    member.name = p.name;
    member.aliases = p.aliases;
    // Object and array arguments are read in the forms each tool names (see the header).
    if (kind == kString || kind == kInteger || kind == kNumber || kind == kBoolean) {
      member.kinds = kind;
    }
    bool replaced = false;
    for (Node& node : root.properties) {
      if (node.name == p.name) {
        node = std::move(member);
        replaced = true;
        break;
      }
    }
    if (!replaced) root.properties.push_back(std::move(member));
    if (p.required) {
      bool listed = false;
      for (const std::string& r : root.required) listed = listed || r == p.name;
      if (!listed) root.required.push_back(p.name);
    }
  }
  return root;
}

bool IntegerText(std::string_view s) {
  s = utf8::TrimSpace(s);
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

bool NumberText(std::string_view s) {
  s = utf8::TrimSpace(s);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return false;
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  return ec == std::errc() && end == s.data() + s.size() && std::isfinite(v);
}

bool Fits(uint8_t kinds, const nlohmann::json& v) {
  if (kinds == 0) return true;
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return (kinds & kNull) != 0;
    case nlohmann::json::value_t::boolean:
      return (kinds & kBoolean) != 0;
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return (kinds & (kInteger | kNumber)) != 0;
    case nlohmann::json::value_t::number_float: {
      const double d = v.get<double>();
      if ((kinds & kNumber) != 0) return true;
      return (kinds & kInteger) != 0 && std::isfinite(d) && d == std::trunc(d);
    }
    case nlohmann::json::value_t::string: {
      const std::string& s = v.get_ref<const std::string&>();
      if ((kinds & kString) != 0) return true;
      if ((kinds & kBoolean) != 0 && SwitchWord(s).has_value()) return true;
      if ((kinds & kInteger) != 0 && IntegerText(s)) return true;
      return (kinds & kNumber) != 0 && NumberText(s);
    }
    case nlohmann::json::value_t::object:
      return (kinds & kObject) != 0;
    case nlohmann::json::value_t::array:
      return (kinds & kArray) != 0;
    default:
      return false;
  }
}

std::string Expected(uint8_t kinds) {
  std::vector<std::string_view> words;
  for (const KindName& k : kKinds) {
    if ((kinds & k.kind) != 0) words.push_back(k.text);
  }
  std::string out;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += i + 1 == words.size() ? " or " : ", ";
    out += words[i];
  }
  return out;
}

std::string_view Got(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null:
      return "null";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
      return "an integer";
    case nlohmann::json::value_t::number_float:
      return "a number";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::object:
      return "an object";
    case nlohmann::json::value_t::array:
      return "an array";
    default:
      return "a value";
  }
}

std::string MemberPath(std::string_view parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  return fmt::format("{}.{}", parent, name);
}

bool Required(const Node& node, std::string_view name) {
  for (const std::string& r : node.required) {
    if (r == name) return true;
  }
  return false;
}

// An empty or blank text for an argument that is not required and takes no text: the readers
// take it as left out, and an empty XML element of the text protocol gives one.
bool BlankStandsForAbsent(const Node& parent, const Node& member, const nlohmann::json& v) {
  if (!v.is_string() || member.kinds == 0 || (member.kinds & kString) != 0) return false;
  if (!utf8::TrimSpace(v.get_ref<const std::string&>()).empty()) return false;
  return !Required(parent, member.name);
}

class Walker {
 public:
  explicit Walker(std::vector<std::string>* faults) : faults_(faults) {}

  // `path` is empty for the arguments themselves.
  void Value(const Node& node, const nlohmann::json& v, const std::string& path) {
    if (Full()) return;
    if (!Fits(node.kinds, v)) {
      if (path.empty()) {
        Add(fmt::format("arguments must be {}, got {}", Expected(node.kinds), Got(v)));
      } else {
        Add(fmt::format("argument \"{}\" must be {}, got {}", path, Expected(node.kinds), Got(v)));
      }
      return;
    }
    if (v.is_object()) Members(node, v, path);
    if (v.is_array() && node.items != nullptr) {
      for (size_t i = 0; i < v.size() && !Full(); ++i) {
        Value(*node.items, v[i], fmt::format("{}[{}]", path, i));
      }
    }
  }

  void Members(const Node& node, const nlohmann::json& obj, const std::string& path) {
    for (const std::string& name : node.required) {
      auto it = obj.find(name);
      if (AliasGiven(node, name, obj)) continue;
      if (it == obj.end()) {
        Add(fmt::format("missing required argument \"{}\"", MemberPath(path, name)));
      } else if (it->is_null() && !NullAllowed(node, name)) {
        Add(fmt::format("argument \"{}\" must not be null", MemberPath(path, name)));
      }
    }
    for (const Node& member : node.properties) {
      if (Full()) return;
      auto it = obj.find(member.name);
      // A null member stands for one left out, as the argument readers take it (a required
      // one was told above).
      if (it == obj.end() || (it->is_null() && (member.kinds & kNull) == 0)) continue;
      if (BlankStandsForAbsent(node, member, *it)) continue;
      // The tool reads a stand-in when this member is of no use to it.
      if (!Fits(member.kinds, *it) && AliasGiven(node, member.name, obj)) continue;
      Value(member, *it, MemberPath(path, member.name));
    }
  }

 private:
  static bool NullAllowed(const Node& node, std::string_view name) {
    for (const Node& member : node.properties) {
      if (member.name == name) return member.kinds == 0 || (member.kinds & kNull) != 0;
    }
    return false;
  }
  static bool AliasGiven(const Node& node, std::string_view name, const nlohmann::json& obj) {
    for (const Node& member : node.properties) {
      if (member.name != name) continue;
      for (const std::string& alias : member.aliases) {
        auto it = obj.find(alias);
        if (it != obj.end() && !it->is_null()) return true;
      }
    }
    return false;
  }
  bool Full() const { return faults_->size() >= ArgsCheck::kMaxFaults; }
  void Add(std::string fault) {
    if (!Full()) faults_->push_back(std::move(fault));
  }

  std::vector<std::string>* const faults_;
};

}  // namespace

ArgsCheck::ArgsCheck(std::unique_ptr<const Node> root) : root_(std::move(root)) {}
ArgsCheck::~ArgsCheck() = default;

std::shared_ptr<const ArgsCheck> ArgsCheck::ForDefinition(const ToolDefinition& def) {
  Node root;
  if (def.input_schema.is_object()) {
    root = Compile(def.input_schema, 0);
    // The arguments are an object whatever the schema says of its top.
    root.kinds = kObject;
  } else {
    root = FromParameters(def.parameters);
  }
  return std::shared_ptr<const ArgsCheck>(
      new ArgsCheck(std::make_unique<const Node>(std::move(root))));
}

std::vector<std::string> ArgsCheck::Faults(const Args& args) const {
  std::vector<std::string> faults;
  Walker walk(&faults);
  if (args.is_null()) {
    walk.Value(*root_, nlohmann::json::object(), "");
  } else {
    walk.Value(*root_, args, "");
  }
  return faults;
}

void ArgsCheck::DropBlankOptionals(Args* args) const {
  if (args == nullptr || !args->is_object()) return;
  for (const Node& member : root_->properties) {
    auto it = args->find(member.name);
    if (it != args->end() && BlankStandsForAbsent(*root_, member, *it)) args->erase(it);
  }
}

std::string InvalidArgumentsError(std::string_view tool, const std::vector<std::string>& faults) {
  return fmt::format("invalid arguments for {}: {}", tool, fmt::join(faults, "; "));
}

}  // namespace mavrel::tools
