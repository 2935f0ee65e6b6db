/*
 * Parses YAML text and walks the resulting tree, either to check it or to build JSON from it.
 * Check and ToJson each create a fresh Walker, whose Visit recurses through Sequence and Mapping
 * and charges nodes and text to running totals as it goes. The first failed Status ends the walk,
 * and the exceptions of yaml-cpp become error results in the functions that callers use.
 * LooksLikeFloat is separate and scans text only.
 */
#include "src/base/yaml.h"

#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace mavrel::yaml {

namespace {

// One walk over a tree, producing its value when `opts` is given and only checking it
// otherwise. The walk keeps the mappings and sequences it is inside of; meeting one of them
// again below itself is an alias cycle.
class Walker {
 public:
  // Good for one walk, since the totals are never reset. `limits` is kept by reference and must
  // outlive the walker.
  Walker(const Limits& limits, const ToJsonOptions* opts) : limits_(limits), opts_(opts) {}

  Status Visit(const YAML::Node& node, int depth, nlohmann::json* out) {
    MAVREL_RETURN_IF_ERROR(CountNode());
    const YAML::NodeType::value type = node.Type();
    if (type != YAML::NodeType::Sequence && type != YAML::NodeType::Map) {
      if (type == YAML::NodeType::Scalar) MAVREL_RETURN_IF_ERROR(CountText(node.Scalar().size()));
      if (out != nullptr) *out = Scalar(node);
      return OK();
    }
    const YAML::Mark mark = node.Mark();
    // The root container has depth 0, so max_depth 2 admits `[a, [b, c]]` (depths 0 and 1) and
    // max_depth 1 refuses its inner sequence. Scalars returned earlier and are not tested.
    if (depth >= limits_.max_depth) {
      return Fail(Errorf("nesting deeper than {} levels at line {}, column {}", limits_.max_depth,
                         mark.line + 1, mark.column + 1));
    }
    if (OnPath(node, mark.pos)) {
      return Fail(Errorf("alias cycle at line {}, column {}", mark.line + 1, mark.column + 1));
    }
    // Pushed only after the OnPath test, or the node would find itself and look like a cycle.
    path_.push_back(node);
    ++on_path_[mark.pos];
    Status st = type == YAML::NodeType::Sequence ? Sequence(node, depth, out)
                                                 : Mapping(node, depth, out);
    if (--on_path_[mark.pos] == 0) on_path_.erase(mark.pos);
    path_.pop_back();
    return st;
  }

 private:
  Status Sequence(const YAML::Node& node, int depth, nlohmann::json* out) {
    if (out != nullptr) *out = nlohmann::json::array();
    for (const YAML::Node& item : node) {
      nlohmann::json value;
      MAVREL_RETURN_IF_ERROR(Visit(item, depth + 1, out != nullptr ? &value : nullptr));
      if (out != nullptr) out->push_back(std::move(value));
    }
    return OK();
  }

  Status Mapping(const YAML::Node& node, int depth, nlohmann::json* out) {
    if (out != nullptr) *out = nlohmann::json::object();
    for (const auto& kv : node) {
      std::string key;
      // A scalar key is charged here rather than through Visit, which would turn it into a JSON
      // value by the caller's scalar rule; an object key needs the plain text.
      if (kv.first.IsScalar()) {
        MAVREL_RETURN_IF_ERROR(CountNode());
        key = kv.first.Scalar();
        MAVREL_RETURN_IF_ERROR(CountText(key.size()));
      } else if (out == nullptr) {
        // A check walks complex keys too: they are part of what a reader may expand.
        MAVREL_RETURN_IF_ERROR(Visit(kv.first, depth + 1, nullptr));
      } else if (opts_->non_scalar_keys_as_empty) {
        // `key` stays empty and the key's own subtree is not walked. Two such keys in one mapping
        // share the empty key, so the later value wins.
        MAVREL_RETURN_IF_ERROR(CountNode());
      } else {
        return Fail("a mapping key is not a scalar");
      }
      nlohmann::json value;
      MAVREL_RETURN_IF_ERROR(Visit(kv.second, depth + 1, out != nullptr ? &value : nullptr));
      if (out != nullptr) (*out)[key] = std::move(value);
    }
    return OK();
  }

  // Called only when a value is being built, which is when `opts_` is set.
  nlohmann::json Scalar(const YAML::Node& node) const {
    if (opts_->scalar) return opts_->scalar(node);
    if (node.IsScalar()) return node.Scalar();
    return nullptr;
  }

  // Nodes built by the parser carry their position, so only ancestors at the same position
  // need the identity test; that keeps the test cheap at any depth.
  bool OnPath(const YAML::Node& node, int pos) const {
    // Nodes built in code have no position of their own and share one, so among them the identity
    // search does run.
    if (!on_path_.contains(pos)) return false;
    for (const YAML::Node& ancestor : path_) {
      if (ancestor.is(node)) return true;
    }
    return false;
  }

  Status CountNode() {
    // Counts first, so exactly max_nodes pass: with a limit of 4 the fifth node fails.
    if (++nodes_ > limits_.max_nodes) {
      return Fail(Errorf("expands to more than {} nodes", limits_.max_nodes));
    }
    return OK();
  }

  Status CountText(size_t n) {
    text_bytes_ += n;
    if (text_bytes_ > limits_.max_text_bytes) {
      return Fail(Errorf("expands to more than {} bytes of text", limits_.max_text_bytes));
    }
    return OK();
  }

  const Limits& limits_;
  const ToJsonOptions* opts_;
  std::vector<YAML::Node> path_;
  std::unordered_map<int, int> on_path_;  // position -> containers on the path there
  size_t nodes_ = 0;
  size_t text_bytes_ = 0;
};

}  // namespace

Result<YAML::Node> Load(std::string_view text) {
  try {
    return YAML::Load(std::string(text));
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}

Status Check(const YAML::Node& node, const Limits& limits) {
  try {
    return Walker(limits, nullptr).Visit(node, 0, nullptr);
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}

Result<nlohmann::json> ToJson(const YAML::Node& node, const ToJsonOptions& opts) {
  try {
    nlohmann::json out;
    MAVREL_RETURN_IF_ERROR(Walker(opts.limits, &opts).Visit(node, 0, &out));
    return out;
  } catch (const YAML::Exception& e) {
    return Fail(Error(e.what()));
  }
}

bool LooksLikeFloat(std::string_view s) {
  size_t i = 0;
  if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
  size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++frac_digits;
  }
  if (int_digits == 0 && frac_digits == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    size_t exp_digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  // Leftover text means no match: "1.5.5" stops at index 3 of 5. "1." passes on its integer digit
  // alone, "+.5" on its fraction digit.
  return i == s.size();
}

}  // namespace mavrel::yaml
