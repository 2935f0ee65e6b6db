# mavrel_embed_tree(<out.cc> <dir> <qualified function> [DEPENDS <files or targets>...])
# Generates, at build time, a source file whose function returns the files under <dir> as a
# mavrel::EmbeddedFiles table (paths relative to <dir>). The generator (embed_tree.cc beside
# this file) writes a depfile naming every file and directory of the tree, so a changed,
# added or removed file reruns the step; DEPENDS names the step that produces <dir>, if any.
set(MAVREL_EMBED_TREE_SOURCE ${CMAKE_CURRENT_LIST_DIR}/embed_tree.cc)

function(mavrel_embed_tree out dir func)
  cmake_parse_arguments(ARG "" "" "DEPENDS" ${ARGN})
  if(NOT TARGET mavrel_embed_tree)
    add_executable(mavrel_embed_tree ${MAVREL_EMBED_TREE_SOURCE})
    target_compile_features(mavrel_embed_tree PRIVATE cxx_std_23)
  endif()
  add_custom_command(
    OUTPUT ${out}
    COMMAND mavrel_embed_tree ${out} ${dir} ${func} ${out}.d
    DEPENDS mavrel_embed_tree ${ARG_DEPENDS}
    DEPFILE ${out}.d
    COMMENT "Embedding ${dir}"
    VERBATIM)
  # A table of file contents: nothing to share with a batch, and it is rewritten on every change
  # of the tree.
  set_source_files_properties(${out} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
endfunction()
