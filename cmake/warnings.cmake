# Warning flags for every target of ours, and the sanitizer builds.
add_library(velnor_warnings INTERFACE)
target_compile_options(velnor_warnings INTERFACE -Wall -Wextra -Wpedantic -Wno-missing-field-initializers)
if(VELNOR_WERROR)
  target_compile_options(velnor_warnings INTERFACE -Werror)
endif()

if(VELNOR_SANITIZE STREQUAL "address")
  add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(VELNOR_SANITIZE STREQUAL "thread")
  # -Wno-tsan: GCC warns that Asio's atomic_thread_fence is not instrumented; Asio's own
  # synchronisation is what TSan then checks.
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer -Wno-tsan)
  add_link_options(-fsanitize=thread)
elseif(NOT VELNOR_SANITIZE STREQUAL "")
  message(FATAL_ERROR "VELNOR_SANITIZE must be empty, address or thread")
endif()

# Fuzzing: every library carries coverage for libFuzzer and runs under ASan+UBSan; the fuzz
# targets add the fuzzer's main (fuzz/CMakeLists.txt).
if(VELNOR_FUZZ)
  if(NOT VELNOR_SANITIZE STREQUAL "")
    message(FATAL_ERROR "VELNOR_FUZZ brings its own sanitizers; leave VELNOR_SANITIZE empty")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Adds the subfolders of the current folder that have a CMakeLists.txt, in name order.
function(velnor_add_subdirectories)
  file(GLOB children LIST_DIRECTORIES true RELATIVE ${CMAKE_CURRENT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR}/*)
  list(SORT children)
  foreach(child IN LISTS children)
    if(IS_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/${child} AND EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${child}/CMakeLists.txt)
      add_subdirectory(${child})
    endif()
  endforeach()
endfunction()
