cmake_policy(VERSION 3.21)
# Makes the variants of the test object that the symbol-file tests read,
# the way distributions make them, from
#   FULL   the unstripped object (with a build-id)
#   OTHER  another build of it (another build-id)
#   OUT    the directory to fill (emptied first)
# with OBJCOPY, STRIP, NM and XZ. Each variant is OUT/<case>/libsf.so; the
# debug roots are OUT/<case>-root.
foreach(tool OBJCOPY STRIP NM XZ)
  if(NOT ${tool})
    message(FATAL_ERROR "make_variants: ${tool} not given")
  endif()
endforeach()

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status
                  ERROR_VARIABLE errors)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "make_variants: ${ARGN} failed: ${errors}")
  endif()
endfunction()

# The build-id in hex, from the object's note section.
function(build_id_path object root out)
  set(note ${OUT}/note.bin)
  run(${OBJCOPY} -O binary --only-section=.note.gnu.build-id ${object} ${note})
  file(READ ${note} hex HEX)
  # namesz, descsz, type (4 bytes each) and "GNU\0": 16 bytes, 32 digits.
  string(SUBSTRING ${hex} 32 -1 id)
  string(SUBSTRING ${id} 0 2 first)
  string(SUBSTRING ${id} 2 -1 rest)
  set(${out} ${root}/.build-id/${first}/${rest}.debug PARENT_SCOPE)
  file(REMOVE ${note})
endfunction()

file(REMOVE_RECURSE ${OUT})
file(MAKE_DIRECTORY ${OUT})
set(debug ${OUT}/libsf.debug)
run(${OBJCOPY} --only-keep-debug ${FULL} ${debug})

# Stripped, a debug file at its build-id path.
file(MAKE_DIRECTORY ${OUT}/build-id)
run(${STRIP} --strip-all -o ${OUT}/build-id/libsf.so ${FULL})
build_id_path(${FULL} ${OUT}/build-id-root path)
get_filename_component(dir ${path} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
file(COPY_FILE ${debug} ${path})

# Stripped, the build-id path holding the debug file of another build.
file(MAKE_DIRECTORY ${OUT}/other-build)
run(${STRIP} --strip-all -o ${OUT}/other-build/libsf.so ${FULL})
build_id_path(${FULL} ${OUT}/other-build-root path)
get_filename_component(dir ${path} DIRECTORY)
file(MAKE_DIRECTORY ${dir})
run(${OBJCOPY} --only-keep-debug ${OTHER} ${path})

# Stripped with a .gnu_debuglink; the debug file beside it, in .debug/
# beside it, under the debug root.
function(linked case debug_dir)
  file(MAKE_DIRECTORY ${OUT}/${case} ${debug_dir})
  file(COPY_FILE ${debug} ${debug_dir}/libsf.debug)
  run(${STRIP} --strip-all -o ${OUT}/${case}/stripped.so ${FULL})
  run(${OBJCOPY} --add-gnu-debuglink=${debug_dir}/libsf.debug
      ${OUT}/${case}/stripped.so ${OUT}/${case}/libsf.so)
  file(REMOVE ${OUT}/${case}/stripped.so)
endfunction()
linked(beside ${OUT}/beside)
linked(dot-debug ${OUT}/dot-debug/.debug)
linked(under-root ${OUT}/under-root-root/${OUT}/under-root)
# The right debug file, changed after the link took its CRC.
linked(bad-crc ${OUT}/bad-crc)
file(WRITE ${OUT}/extra.bin "changed after linking")
run(${OBJCOPY} --add-section .zarnet_extra=${OUT}/extra.bin
    ${OUT}/bad-crc/libsf.debug ${OUT}/bad-crc/changed.debug)
file(RENAME ${OUT}/bad-crc/changed.debug ${OUT}/bad-crc/libsf.debug)

# MiniDebugInfo as Fedora makes it: the debug file's symbols cut down to the
# functions that .dynsym lacks, compressed with xz, added to the stripped
# object as .gnu_debugdata. mini.symbols is the image uncompressed.
execute_process(COMMAND ${NM} -D --format=posix --defined-only ${FULL}
                OUTPUT_VARIABLE dynamic_lines RESULT_VARIABLE status)
execute_process(COMMAND ${NM} --format=posix --defined-only ${FULL}
                OUTPUT_VARIABLE all_lines RESULT_VARIABLE status2)
if(NOT status EQUAL 0 OR NOT status2 EQUAL 0)
  message(FATAL_ERROR "make_variants: nm failed")
endif()
set(dynamic_names)
string(REPLACE "\n" ";" dynamic_lines "${dynamic_lines}")
foreach(line IN LISTS dynamic_lines)
  string(REGEX MATCH "^[^ ]+" name "${line}")
  list(APPEND dynamic_names "${name}")
endforeach()
set(keep "")
string(REPLACE "\n" ";" all_lines "${all_lines}")
foreach(line IN LISTS all_lines)
  if(line MATCHES "^([^ ]+) [TtWi] ")
    set(name "${CMAKE_MATCH_1}")
    if(NOT name IN_LIST dynamic_names)
      string(APPEND keep "${name}\n")
    endif()
  endif()
endforeach()
file(WRITE ${OUT}/keep.txt "${keep}")
file(MAKE_DIRECTORY ${OUT}/mini)
run(${OBJCOPY} -S --remove-section .gdb_index --remove-section .comment
    --keep-symbols=${OUT}/keep.txt ${debug} ${OUT}/mini.symbols)
run(${XZ} -k -f ${OUT}/mini.symbols)
run(${STRIP} --strip-all -o ${OUT}/mini/stripped.so ${FULL})
run(${OBJCOPY} --add-section .gnu_debugdata=${OUT}/mini.symbols.xz
    ${OUT}/mini/stripped.so ${OUT}/mini/libsf.so)
file(REMOVE ${OUT}/mini/stripped.so)

# Fully stripped: no source but .dynsym.
file(MAKE_DIRECTORY ${OUT}/stripped)
run(${STRIP} --strip-all -o ${OUT}/stripped/libsf.so ${FULL})

file(REMOVE ${debug} ${OUT}/extra.bin)
file(WRITE ${OUT}/stamp "")
