# Warnings are errors-in-waiting: every target gets the same strict set.
function(zarnet_set_warnings target)
  target_compile_options(${target} PRIVATE -Wall -Wextra -Wshadow
                         -Wnon-virtual-dtor -Wformat=2)
endfunction()
