// Hostile YAML documents for the tests of every YAML reader: each is small on disk and parses
// fast, and each would exhaust the stack or memory of a reader that walks it without limits.
#ifndef MAVREL_BASE_YAML_TESTING_H_
#define MAVREL_BASE_YAML_TESTING_H_

#include <string>
#include <string_view>

namespace mavrel::yaml::testing {

// `key`'s value nested `levels` sequences deep, in flow style on one line. The parser itself
// refuses a little under 500 levels.
inline std::string NestedDoc(std::string_view key, int levels) {
  const size_t n = static_cast<size_t>(levels);
  return std::string(key) + ": " + std::string(n, '[') + std::string(n, ']') + "\n";
}

// `key`'s value nested `levels` sequences deep through a chain of aliases, each line one level
// deeper than the one before: no line nests deeply, so the parser accepts any length.
inline std::string AliasChainDoc(std::string_view key, int levels) {
  std::string doc = "c0: &c0 [x]\n";
  for (int i = 1; i < levels; ++i) {
    doc += "c" + std::to_string(i) + ": &c" + std::to_string(i) + " [*c" + std::to_string(i - 1) +
           "]\n";
  }
  return doc + std::string(key) + ": *c" + std::to_string(levels - 1) + "\n";
}

// Under `key`, nine levels of ten aliases each: a billion leaves described in a few hundred
// bytes.
inline std::string AliasBombDoc(std::string_view key) {
  std::string doc = "l0: &l0 [x, x, x, x, x, x, x, x, x, x]\n";
  std::string prev = "*l0";
  for (int i = 1; i < 9; ++i) {
    const std::string name = "l" + std::to_string(i);
    doc += name + ": &" + name + " [";
    for (int k = 0; k < 10; ++k) doc += (k ? ", " : "") + prev;
    doc += "]\n";
    prev = "*" + name;
  }
  return doc + std::string(key) + ": " + prev + "\n";
}

// Under `key`, one MiB of text referred to twenty times.
inline std::string TextBombDoc(std::string_view key) {
  std::string doc = "s: &s " + std::string(1 << 20, 'x') + "\n" + std::string(key) + ": [";
  for (int k = 0; k < 20; ++k) doc += (k ? ", " : "") + std::string("*s");
  return doc + "]\n";
}

}  // namespace mavrel::yaml::testing

#endif  // MAVREL_BASE_YAML_TESTING_H_
