// embed_tree <out.cc> <dir> <qualified function> [depfile]
// Writes a source file whose function returns every file under <dir> as a
// mavrel::EmbeddedFiles table (paths relative to <dir>). Runs at build time, so a
// multi-megabyte console bundle costs one pass over its bytes; the bytes go into string
// literals, which the compiler reads far faster than brace-initialised arrays. The output is
// replaced only when its text changes, so an unchanged tree recompiles nothing.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Bytes as a run of string literals. Octal escapes always take three digits, so a following
// digit can never be read as part of the escape.
void AppendLiteral(std::string& out, const std::string& data) {
  constexpr size_t kLine = 4096;
  size_t col = 0;
  out += "\"";
  for (unsigned char c : data) {
    if (col >= kLine) {
      out += "\"\n\"";
      col = 0;
    }
    if (c == '\\' || c == '"' || c == '?') {
      out += '\\';
      out += static_cast<char>(c);
      col += 2;
    } else if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      col += 1;
    } else {
      char buf[5];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      col += 4;
    }
  }
  out += "\"";
}

std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4 || argc > 5) {
    std::cerr << "usage: embed_tree <out.cc> <dir> <qualified function> [depfile]\n";
    return 2;
  }
  const fs::path out = argv[1];
  const fs::path dir = argv[2];
  const std::string func = argv[3];
  const auto sep = func.rfind("::");
  if (sep == std::string::npos) {
    std::cerr << "embed_tree: the function must be qualified with its namespace\n";
    return 2;
  }
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) {
    std::cerr << "embed_tree: " << dir << " is not a directory\n";
    return 1;
  }
  std::vector<std::string> files;
  std::vector<std::string> dirs = {dir.string()};
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
       ++it) {
    if (it->is_directory()) dirs.push_back(it->path().string());
    if (it->is_regular_file()) files.push_back(fs::relative(it->path(), dir).generic_string());
  }
  std::sort(files.begin(), files.end());

  std::string body = "// Generated from " + dir.string() + "; do not edit.\n";
  body += "#include \"src/base/http_server.h\"\n\n";
  std::string table;
  for (size_t i = 0; i < files.size(); ++i) {
    const std::string data = ReadFile(dir / files[i]);
    body += "static const char kFile" + std::to_string(i) + "[] =\n";
    AppendLiteral(body, data);
    body += ";\n";
    table += "      {\"" + Escaped(files[i]) + "\", {std::string_view(kFile" + std::to_string(i) +
             ", " + std::to_string(data.size()) + "), \"\"}},\n";
  }
  body += "\nnamespace " + func.substr(0, sep) + " {\n\nconst mavrel::EmbeddedFiles& " +
          func.substr(sep + 2) + "() {\n  static const mavrel::EmbeddedFiles kFiles = {\n" +
          table + "  };\n  return kFiles;\n}\n\n}  // namespace " + func.substr(0, sep) + "\n";

  if (ReadFile(out) != body || !fs::exists(out)) {
    const fs::path tmp = out.string() + ".tmp";
    {
      std::ofstream o(tmp, std::ios::binary);
      o << body;
      if (!o) {
        std::cerr << "embed_tree: cannot write " << tmp << "\n";
        return 1;
      }
    }
    fs::rename(tmp, out);
  } else {
    // Touch it so the build tool sees the step done; the compiler cache keeps the object.
    fs::last_write_time(out, fs::file_time_type::clock::now(), ec);
  }
  if (argc == 5) {
    // Every file and directory of the tree, so a changed, added or removed file reruns the step.
    std::ofstream d(argv[4]);
    d << out.string() << ":";
    auto esc = [](std::string s) {
      std::string r;
      for (char c : s) {
        if (c == ' ' || c == '#') r += '\\';
        if (c == '$') r += '$';
        r += c;
      }
      return r;
    };
    for (const auto& f : files) d << " \\\n  " << esc((dir / f).string());
    for (const auto& x : dirs) d << " \\\n  " << esc(x);
    d << "\n";
  }
  return 0;
}
