# The Windows edition's version resource (VERSIONINFO), compiled by MinGW's windres:
# the product's name, the project's version as file and product version, and the
# copyright line of packaging/copyright, which the Debian package ships.
#
#   pellamy_version_resource(<target> <description>)
#
# Does nothing outside the Windows build.
set(PELLAMY_PRODUCT_NAME "Pellamy Agent Tools")
set(PELLAMY_VENDOR "Kestrova")

file(STRINGS ${PROJECT_SOURCE_DIR}/packaging/copyright pellamy_copyright_lines
  REGEX "^Copyright: ")
list(LENGTH pellamy_copyright_lines pellamy_copyright_count)
if(NOT pellamy_copyright_count EQUAL 1)
  message(FATAL_ERROR "packaging/copyright holds ${pellamy_copyright_count} Copyright: lines, not one")
endif()
string(REGEX REPLACE "^Copyright: " "Copyright " PELLAMY_COPYRIGHT "${pellamy_copyright_lines}")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS
  ${PROJECT_SOURCE_DIR}/packaging/copyright)

function(pellamy_version_resource target description)
  if(NOT WIN32)
    return()
  endif()
  set(PELLAMY_RC_NAME ${target})
  set(PELLAMY_RC_DESCRIPTION "${description}")
  set(PELLAMY_RC_COMPANY "${PELLAMY_VENDOR}")
  set(PELLAMY_RC_PRODUCT "${PELLAMY_PRODUCT_NAME}")
  set(PELLAMY_RC_COPYRIGHT "${PELLAMY_COPYRIGHT}")
  foreach(text IN ITEMS PELLAMY_RC_DESCRIPTION PELLAMY_RC_COMPANY PELLAMY_RC_PRODUCT
                        PELLAMY_RC_COPYRIGHT)
    if("${${text}}" MATCHES "[\"\\\\]")
      message(FATAL_ERROR "${text} holds a quote or a backslash, which the resource would misread")
    endif()
  endforeach()
  set(resource ${CMAKE_CURRENT_BINARY_DIR}/${target}_version.rc)
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/version.rc.in ${resource} @ONLY)
  target_sources(${target} PRIVATE ${resource})
endfunction()
