# The fuzz targets, only when asked for (-DPELLAMY_FUZZ=ON with clang++).
if(PELLAMY_FUZZ)
  add_subdirectory(${CMAKE_CURRENT_LIST_DIR}/fuzz ${CMAKE_CURRENT_BINARY_DIR}/fuzz)
endif()
