# The packaging checks as ctest tests (label "packaging"), one per case of
# scripts/check-consumers, each in its own directory under
# <build>/packaging/<case>. Two fixtures come first: "install" installs this
# build and moves the tree, "other" builds the other kind of libraries
# (static beside a shared build, shared beside a static one); "deb-build"
# makes the Debian packages for "deb" and "abi". Off in sanitizer and
# emulator builds, whose libraries a plain consumer cannot link or run.
if(ZARNET_SANITIZE OR CMAKE_CROSSCOMPILING_EMULATOR)
  set(_zarnet_packaging_default OFF)
else()
  set(_zarnet_packaging_default ON)
endif()
option(ZARNET_PACKAGING_TESTS
  "Test the install, the package files, subprojects, the Debian packages and the ABI"
  ${_zarnet_packaging_default})

# The README's C++ snippets, each compiled as pasted, with g++ and with
# clang++ (label "docs"), whichever compiler builds the rest.
foreach(compiler g++ clang++)
  add_test(NAME readme_snippets_compile.${compiler}
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-readme-snippets
            ${compiler} ${PROJECT_SOURCE_DIR}/README.md
            -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/include)
  set_tests_properties(readme_snippets_compile.${compiler} PROPERTIES LABELS docs)
endforeach()

# The crash handler of "Naming the frames of a crash", built against this
# build's libraries, crashed, and its frames compared with gdb's bt (skipped
# without gdb). Not under sanitizers, whose runtimes own the crash signals.
if(NOT ZARNET_SANITIZE)
  set(_zarnet_crash_link
    $<TARGET_LINKER_FILE:debugging_internal>
    $<TARGET_LINKER_FILE:raw_logging_internal>
    -Wl,-rpath,$<TARGET_FILE_DIR:debugging_internal>:$<TARGET_FILE_DIR:raw_logging_internal>)
  if(NOT BUILD_SHARED_LIBS)
    if(ZARNET_MINIDEBUGINFO)
      list(APPEND _zarnet_crash_link -llzma)
    endif()
    foreach(_zarnet_dl ${CMAKE_DL_LIBS})
      list(APPEND _zarnet_crash_link -l${_zarnet_dl})
    endforeach()
  endif()
  add_test(NAME readme_crash_example_matches_gdb
    COMMAND Python3::Interpreter ${PROJECT_SOURCE_DIR}/scripts/check-readme-snippets
            "--crash=Naming the frames of a crash"
            ${CMAKE_CXX_COMPILER} ${PROJECT_SOURCE_DIR}/README.md
            -I${PROJECT_SOURCE_DIR} -I${PROJECT_BINARY_DIR}/include
            -- ${_zarnet_crash_link})
  set_tests_properties(readme_crash_example_matches_gdb PROPERTIES
    LABELS docs SKIP_RETURN_CODE 77 TIMEOUT 180)
endif()

if(NOT ZARNET_PACKAGING_TESTS)
  return()
endif()

if(BUILD_SHARED_LIBS)
  set(_zarnet_shared ON)
else()
  set(_zarnet_shared OFF)
endif()
set(_zarnet_packaging_env
  ZARNET_BUILD=${PROJECT_BINARY_DIR}
  ZARNET_WORK=${PROJECT_BINARY_DIR}/packaging
  ZARNET_SHARED=${_zarnet_shared}
  ZARNET_CXX=${CMAKE_CXX_COMPILER}
  ZARNET_GENERATOR=${CMAKE_GENERATOR})

# zarnet_packaging_test(CASE [FROM_SOURCE] [SETUP fixture] [REQUIRES fixture...])
# FROM_SOURCE: the case builds the library anew from the source tree and takes
# nothing from this build but its compiler (label "from-source"), so that
# builds with the same compiler may leave it to one of them.
function(zarnet_packaging_test case)
  cmake_parse_arguments(ARG "FROM_SOURCE" "SETUP" "REQUIRES" ${ARGN})
  set(name packaging.${case})
  set(labels packaging)
  if(ARG_FROM_SOURCE)
    list(APPEND labels from-source)
  endif()
  add_test(NAME ${name}
    COMMAND bash ${PROJECT_SOURCE_DIR}/scripts/check-consumers ${case})
  set_tests_properties(${name} PROPERTIES
    LABELS "${labels}"
    ENVIRONMENT "${_zarnet_packaging_env}"
    SKIP_RETURN_CODE 77
    TIMEOUT 600)
  if(ARG_SETUP)
    set_tests_properties(${name} PROPERTIES FIXTURES_SETUP ${ARG_SETUP})
  endif()
  if(ARG_REQUIRES)
    set_tests_properties(${name} PROPERTIES FIXTURES_REQUIRED "${ARG_REQUIRES}")
  endif()
endfunction()

zarnet_packaging_test(install SETUP zarnet_install)
zarnet_packaging_test(other SETUP zarnet_other)
set(_both zarnet_install zarnet_other)
foreach(case cmake-shared cmake-components cmake-unknown-component
             cmake-newer-major pkgconfig-shared cmake-static pkgconfig-static
             libcxx-installed c-program direct-binding)
  zarnet_packaging_test(${case} REQUIRES ${_both})
endforeach()
foreach(case static-in-shared-object subdirectory subdirectory-shared
             fetchcontent libcxx-subdirectory demo)
  zarnet_packaging_test(${case} FROM_SOURCE)
endforeach()

zarnet_packaging_test(deb-build FROM_SOURCE SETUP zarnet_deb)
zarnet_packaging_test(deb FROM_SOURCE REQUIRES zarnet_deb)
# The baselines come from a g++ build; another compiler's debug information
# describes the same ABI in other words.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  zarnet_packaging_test(abi FROM_SOURCE REQUIRES zarnet_deb)
endif()
