# Compiler flags shared by every target of the project.
add_compile_options(-Wall -Wextra -Wno-unused-parameter -Wno-missing-field-initializers)
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_compile_options(-Wthread-safety)
endif()
if(TOVEX_WERROR)
  add_compile_options(-Werror)
endif()

if(TOVEX_SANITIZE)
  add_compile_options(-fsanitize=${TOVEX_SANITIZE} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${TOVEX_SANITIZE})
endif()

# Link a shared library so that nothing but the symbols matched by its version script is visible.
function(tovex_export_only target script)
  target_link_options(${target} PRIVATE
    -Wl,--version-script=${script} -Wl,--no-undefined)
  set_property(TARGET ${target} APPEND PROPERTY LINK_DEPENDS ${script})
endfunction()
