# The Windows edition's message table (MESSAGETABLE) of the events a service writes to
# the Application event log, compiled by MinGW's windmc from packaging/windows/events.mc.
# Event Viewer reads an event's text from the program itself, which the event source
# names as its EventMessageFile.
#
#   pellamy_event_messages(<target>)
#
# Does nothing outside the Windows build.
if(WIN32)
  get_filename_component(pellamy_rc_folder ${CMAKE_RC_COMPILER} DIRECTORY)
  get_filename_component(pellamy_rc_name ${CMAKE_RC_COMPILER} NAME)
  string(REGEX REPLACE "windres" "windmc" pellamy_mc_name ${pellamy_rc_name})
  find_program(PELLAMY_WINDMC NAMES ${pellamy_mc_name} windmc HINTS ${pellamy_rc_folder} REQUIRED)
endif()

function(pellamy_event_messages target)
  if(NOT WIN32)
    return()
  endif()
  set(source ${PROJECT_SOURCE_DIR}/packaging/windows/events.mc)
  set(folder ${CMAKE_CURRENT_BINARY_DIR}/${target}_events)
  # windmc writes events.rc, which names the table's binary, MSG00409.bin, beside it.
  add_custom_command(OUTPUT ${folder}/events.rc ${folder}/MSG00409.bin
    COMMAND ${CMAKE_COMMAND} -E make_directory ${folder}
    COMMAND ${PELLAMY_WINDMC} -h ${folder} -r ${folder} ${source}
    DEPENDS ${source}
    COMMENT "Compiling the event messages of ${target}"
    VERBATIM)
  set_source_files_properties(${folder}/events.rc PROPERTIES
    OBJECT_DEPENDS ${folder}/MSG00409.bin COMPILE_OPTIONS "-I${folder}")
  target_sources(${target} PRIVATE ${folder}/events.rc)
endfunction()
