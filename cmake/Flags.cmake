# Warnings as errors and hardening for every target of the project.
add_compile_options(-Wall -Wextra -Werror -fstack-protector-strong)
add_link_options(-Wl,-z,relro,-z,now)

include(CheckPIESupported)
check_pie_supported()

# Assertions stay on in the optimised build: they guard threading rules and are cheap.
set(CMAKE_C_FLAGS_RELWITHDEBINFO "-O2 -g" CACHE STRING "" FORCE)
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g" CACHE STRING "" FORCE)
if(NOT CMAKE_BUILD_TYPE STREQUAL "Debug")
  add_compile_definitions(_FORTIFY_SOURCE=2)
endif()

if(MSCAN_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=undefined
                      -fno-omit-frame-pointer)
  # GCC's flow analysis gives false "maybe uninitialized" reports on sanitizer-instrumented code
  # (seen in std::function inside std::regex); the optimised build keeps the warning.
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
    add_compile_options(-Wno-maybe-uninitialized)
  endif()
  add_link_options(-fsanitize=address,undefined)
endif()

if(MSCAN_FUZZ)
  # Coverage for every library; only the fuzz targets link libFuzzer's main.
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

# mscan_quick_start(TARGET): for a program started again and again on a path someone waits on (a
# helper of every scan, a one-shot tool). Loading the shared C++ runtime takes about as long as all
# the rest of starting a process (about 1 ms of 2 here); linked in, only what the program uses comes.
# The sanitizers keep the shared runtime, whose operator new they replace.
function(mscan_quick_start target)
  if(NOT MSCAN_SANITIZE)
    target_link_options(${target} PRIVATE -static-libstdc++ -static-libgcc)
  endif()
endfunction()
