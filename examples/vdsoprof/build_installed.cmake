# Installs the build tree BUILD into a prefix under WORK, builds vdsoprof from
# SOURCE against that prefix alone (find_package), and runs it briefly:
#   cmake -DBUILD=... -DSOURCE=... -DWORK=... -DGENERATOR=... [-DSANITIZE=...]
#         -P build_installed.cmake
# A sanitized library needs its sanitizer in the program too (SANITIZE, as
# ZARNET_SANITIZE).
file(REMOVE_RECURSE "${WORK}")
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN}: ${status}\n${out}")
  endif()
endfunction()
run(${CMAKE_COMMAND} --install "${BUILD}" --prefix "${WORK}/prefix")
set(flags -Werror)
if(SANITIZE)
  set(flags "-Werror -fsanitize=${SANITIZE}")
endif()
run(${CMAKE_COMMAND} -G "${GENERATOR}" -S "${SOURCE}" -B "${WORK}/build"
    "-DCMAKE_PREFIX_PATH=${WORK}/prefix" "-DCMAKE_CXX_FLAGS=${flags}")
run(${CMAKE_COMMAND} --build "${WORK}/build")
run("${WORK}/build/vdsoprof" --seconds=0.2 --lines)
file(REMOVE_RECURSE "${WORK}")
