# Configures the project afresh in BINARY with one link more, TARGET to LIBRARY, prints what CMake
# said, and fails when the configuration does.
file(REMOVE_RECURSE ${BINARY})
execute_process(
  COMMAND ${CMAKE_COMMAND} -S ${SOURCE} -B ${BINARY} -G ${GENERATOR} -DMSCAN_TESTS=OFF -DMSCAN_BENCHMARKS=OFF
          -DMSCAN_BUNDLE_DIR=${BINARY}/bundle "-DMSCAN_LAYERING_EXTRA_LINK=${TARGET};${LIBRARY}"
  OUTPUT_VARIABLE output ERROR_VARIABLE output RESULT_VARIABLE result)
file(REMOVE_RECURSE ${BINARY})
message("${output}")
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the configuration failed")
endif()
