# mavrel_embed_tree(<out.cc> <dir> <qualified function>) writes a source file whose function
# returns the files under <dir> as a mavrel::EmbeddedFiles table (paths relative to <dir>).
# The table is rewritten whenever a file of the tree changes (the tree is re-read at configure
# time, and every file is a configure dependency).
function(mavrel_embed_tree out dir func)
  file(GLOB_RECURSE files RELATIVE ${dir} CONFIGURE_DEPENDS ${dir}/*)
  list(SORT files)
  set(body "// Generated from ${dir}; do not edit.\n#include \"src/base/http_server.h\"\n\n")
  set(table "")
  set(i 0)
  foreach(f IN LISTS files)
    file(READ ${dir}/${f} hex HEX)
    string(LENGTH "${hex}" hexlen)
    math(EXPR n "${hexlen} / 2")
    string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
    string(APPEND body "static const char kFile${i}[] = {${bytes}0};\n")
    string(APPEND table "      {\"${f}\", {std::string_view(kFile${i}, ${n}), \"\"}},\n")
    math(EXPR i "${i} + 1")
  endforeach()
  string(REGEX REPLACE "::[^:]+$" "" ns "${func}")
  string(REGEX REPLACE "^.*::" "" fname "${func}")
  string(APPEND body "\nnamespace ${ns} {\n\nconst mavrel::EmbeddedFiles& ${fname}() {\n"
         "  static const mavrel::EmbeddedFiles kFiles = {\n${table}  };\n  return kFiles;\n}\n\n"
         "}  // namespace ${ns}\n")
  set(tmp ${out}.tmp)
  file(WRITE ${tmp} "${body}")
  file(COPY_FILE ${tmp} ${out} ONLY_IF_DIFFERENT)
endfunction()
