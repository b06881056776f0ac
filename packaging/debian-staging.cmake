# Run by CPack on its staging folder, after the install and before the .deb is made:
# Debian keeps manual pages and the changelog compressed with gzip, without a name or
# time stamp in the header so that the same sources give the same package.
find_program(PELLAMY_GZIP gzip REQUIRED)
file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
foreach(file IN LISTS staged)
  if(file MATCHES "/man/man[1-9]/[^/]+\\.[1-9]$" OR file MATCHES "/doc/[^/]+/changelog$")
    execute_process(COMMAND "${PELLAMY_GZIP}" -9nf "${file}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "gzip ${file} failed: ${status}")
    endif()
  endif()
endforeach()
