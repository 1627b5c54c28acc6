# Build helpers shared by every module.

# Code of the freestanding runtime: no system library, no exceptions, no RTTI, frame
# records kept for the backtrace printer, no calls to helper routines the runtime lacks.
set(ZOR_RUNTIME_FLAGS
  -ffreestanding -fno-exceptions -fno-rtti -fno-omit-frame-pointer -fno-stack-protector
  -fno-asynchronous-unwind-tables -fno-unwind-tables -fno-tree-loop-distribute-patterns
  # Assertions name their source file relative to the tree, as "qlog/qlog_iface.cpp".
  -fmacro-prefix-map=${PROJECT_SOURCE_DIR}/=)
if(ZOR_TARGET_AARCH64)
  list(APPEND ZOR_RUNTIME_FLAGS -fno-pie -mno-outline-atomics)
endif()

# zor_runtime_library(NAME [OBJECT] SOURCES...): a module of the runtime, built with the
# runtime's flags; hosted tests link the same objects.
function(zor_runtime_library name)
  cmake_parse_arguments(A "OBJECT" "" "" ${ARGN})
  if(A_OBJECT)
    add_library(${name} OBJECT ${A_UNPARSED_ARGUMENTS})
  else()
    add_library(${name} STATIC ${A_UNPARSED_ARGUMENTS})
  endif()
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${ZOR_RUNTIME_FLAGS}>)
  target_include_directories(${name} PUBLIC ${PROJECT_SOURCE_DIR})
endfunction()

# zor_freestanding_executable(NAME BASE address SOURCES ... LIBS ...): a static program
# with the runtime's own start-up code, linked at BASE by our linker script.
function(zor_freestanding_executable name)
  cmake_parse_arguments(A "" "BASE" "SOURCES;LIBS" ${ARGN})
  set(ZOR_LINK_BASE ${A_BASE})
  set(script ${CMAKE_CURRENT_BINARY_DIR}/${name}.ld)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/zorrun.ld.in ${script} @ONLY)
  add_executable(${name} ${A_SOURCES} $<TARGET_OBJECTS:qlibc_crt> $<TARGET_OBJECTS:apl_staticinit>)
  target_compile_options(${name} PRIVATE $<$<COMPILE_LANGUAGE:C,CXX>:${ZOR_RUNTIME_FLAGS}>)
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  # The libraries reference each other (the runtime library calls the fatal path and the
  # entry points), so they are resolved as one group.
  target_link_libraries(${name} PRIVATE -Wl,--start-group ${A_LIBS} -Wl,--end-group)
  target_link_options(${name} PRIVATE -nostdlib -static -no-pie -Wl,-T,${script}
    -Wl,--build-id=none -Wl,-z,noexecstack -Wl,--no-warn-rwx-segments)
  set_target_properties(${name} PROPERTIES LINK_DEPENDS ${script})
endfunction()

# zor_unit_test(NAME SOURCES ... LIBS ...): a GoogleTest program; in the cross build a
# static AArch64 executable that ctest runs under qemu-user, in the host build a native
# one with sanitizers.
function(zor_unit_test name)
  cmake_parse_arguments(A "" "" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${A_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  if(ZOR_TARGET_AARCH64)
    # zt_support's main runs the tests on a per-thread block of their own.
    target_link_libraries(${name} PRIVATE ${A_LIBS} zt_support GTest::gtest)
    target_sources(${name} PRIVATE $<TARGET_OBJECTS:zt_noresolver>)
    target_link_options(${name} PRIVATE -static)
  else()
    target_link_libraries(${name} PRIVATE ${A_LIBS} GTest::gtest_main)
  endif()
  add_test(NAME ${name} COMMAND ${name})
endfunction()
