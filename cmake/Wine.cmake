# The Windows edition's tests run under Wine, in a private prefix under the build folder
# (never the user's own) whose wine server scripts/wine-prefix keeps up for the run.
# CTest starts every .exe test through the emulator below.
set(PELLAMY_WINE_PREFIX ${CMAKE_BINARY_DIR}/wine/prefix CACHE PATH
  "The Wine prefix the Windows edition's tests run in")
set(PELLAMY_WINE_SCRIPT ${PROJECT_SOURCE_DIR}/scripts/wine-prefix)
set(CMAKE_CROSSCOMPILING_EMULATOR ${PELLAMY_WINE_SCRIPT} run ${PELLAMY_WINE_PREFIX})
