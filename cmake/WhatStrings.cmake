# Every module of agent/common carries a what-string, "@(#)<path> <revision>", where the
# revision is the abbreviated commit that last changed the file ("-dirty" when the work
# tree differs from it, "unknown" outside a git checkout). The revisions are written at
# build time into one generated header per module, rewritten only when they change.

set(PELLAMY_WHAT_DIR ${CMAKE_BINARY_DIR}/generated/what)

# pellamy_what_strings(<target> <source>...): give each source of <target> a header
# what/<file name>.h defining WHAT_REVISION.
function(pellamy_what_strings target)
  set(outputs)
  foreach(source IN LISTS ARGN)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/${source})
    get_filename_component(name ${source} NAME)
    list(APPEND outputs ${PELLAMY_WHAT_DIR}/${name}.h)
    list(APPEND specs "${relative}")
  endforeach()
  string(REPLACE ";" "|" joined "${specs}")
  add_custom_target(${target}_what
    COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${PROJECT_SOURCE_DIR} -DOUT_DIR=${PELLAMY_WHAT_DIR}
            -DFILES=${joined} -P ${PROJECT_SOURCE_DIR}/cmake/WriteWhatStrings.cmake
    BYPRODUCTS ${outputs}
    COMMENT "Revisions for the what-strings of ${target}"
    VERBATIM)
  add_dependencies(${target} ${target}_what)
  target_include_directories(${target} PRIVATE ${CMAKE_BINARY_DIR}/generated)
endfunction()
