# Run by cpack once the Debian packages are written (CPACK_POST_BUILD_SCRIPTS
# in ZarnetPackage.cmake). CPack gives each package with a library under
# /usr/lib a postinst and a postrm that call ldconfig, unless the package
# brings its own. Ours need neither: their ldconfig trigger refreshes the
# loader's cache. And a package with a postrm, even an empty one, stays known
# to dpkg after `dpkg -r` (state "rc"), its postrm kept for a purge. So each
# such package is built again without those two scripts.

# The scripts CPack writes, nothing but the ldconfig call.
set(_zarnet_cpack_postinst "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"configure\" ]; then\n\tldconfig\nfi\n")
set(_zarnet_cpack_postrm "#!/bin/sh\n\nset -e\n\nif [ \"$1\" = \"remove\" ]; then\n\tldconfig\nfi\n")

function(zarnet_run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out
    ERROR_VARIABLE out)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed:\n${out}")
  endif()
endfunction()

# True when the package in ${tree} had a script to drop; fails on a script
# that does more than CPack's ldconfig call, which must not vanish unseen.
function(zarnet_drop_ldconfig_scripts tree deb result)
  set(dropped FALSE)
  foreach(script postinst postrm)
    set(path "${tree}/DEBIAN/${script}")
    if(NOT EXISTS "${path}")
      continue()
    endif()
    file(READ "${path}" text)
    if(NOT "${text}" STREQUAL "${_zarnet_cpack_${script}}")
      message(FATAL_ERROR "${deb}: its ${script} is not CPack's ldconfig call:\n${text}")
    endif()
    file(REMOVE "${path}")
    set(dropped TRUE)
  endforeach()
  set(${result} ${dropped} PARENT_SCOPE)
endfunction()

foreach(deb IN LISTS CPACK_PACKAGE_FILES)
  set(tree "${deb}.tree")
  file(REMOVE_RECURSE "${tree}")
  zarnet_run(dpkg-deb --raw-extract "${deb}" "${tree}")
  zarnet_drop_ldconfig_scripts("${tree}" "${deb}" dropped)
  if(dropped)
    zarnet_run(dpkg-deb --root-owner-group --build "${tree}" "${deb}")
  endif()
  file(REMOVE_RECURSE "${tree}")
endforeach()
