# Tests of the handler families of multiply/divide, conditions and flags, data movement,
# miscellaneous and system instructions. The translation runs in the cross tree only.
if(ZOR_TARGET_AARCH64)
  find_program(ZT_X86_AS NAMES x86_64-linux-gnu-as as REQUIRED)
  find_program(ZT_X86_OBJCOPY NAMES x86_64-linux-gnu-objcopy objcopy REQUIRED)
  find_program(ZT_X86_NM NAMES x86_64-linux-gnu-nm nm REQUIRED)
  find_program(ZT_QEMU_AARCH64 qemu-aarch64 REQUIRED)
  set(zt_listing_gen ${CMAKE_CURRENT_BINARY_DIR}/listings)
  set(zt_listing_incs)
  foreach(family IN ITEMS muldiv cond move misc system ssefp sseint ssemove)
    set(inc ${zt_listing_gen}/${family}_cases.inc)
    add_custom_command(OUTPUT ${inc}
      COMMAND ${ZOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/gen_listing_cases.py
        ${ZT_X86_AS} ${ZT_X86_OBJCOPY} ${ZT_X86_NM}
        ${CMAKE_CURRENT_SOURCE_DIR}/listings/${family}.cases ${inc} ${zt_listing_gen}
      DEPENDS gen_listing_cases.py listings/${family}.cases
      COMMENT "Assembling the ${family} listing cases" VERBATIM)
    list(APPEND zt_listing_incs ${inc})
    set(prog qfx86_${family}_listings)
    add_executable(${prog} qfx86_listings_main.cpp ${inc})
    target_include_directories(${prog} PRIVATE ${PROJECT_SOURCE_DIR})
    target_compile_definitions(${prog} PRIVATE ZT_LISTING_CASES="${inc}")
    target_link_libraries(${prog} PRIVATE frontend_xlat ir zt_support)
    target_sources(${prog} PRIVATE $<TARGET_OBJECTS:zt_noresolver>)
    target_link_options(${prog} PRIVATE -static)
    # The QIR of each case against the family's golden listing (BLESS=1 refreshes).
    add_test(NAME qfx86.${family}_golden COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/golden
      ${CMAKE_CURRENT_SOURCE_DIR}/golden/${family}.txt --
      ${ZT_QEMU_AARCH64} -cpu max $<TARGET_FILE:${prog}>)
  endforeach()
  # The x87 and MMX cases run through the whole trace driver (mode switches, block ends).
  set(inc ${zt_listing_gen}/x87_cases.inc)
  add_custom_command(OUTPUT ${inc}
    COMMAND ${ZOR_PYTHON3} ${CMAKE_CURRENT_SOURCE_DIR}/gen_listing_cases.py
      ${ZT_X86_AS} ${ZT_X86_OBJCOPY} ${ZT_X86_NM}
      ${CMAKE_CURRENT_SOURCE_DIR}/listings/x87.cases ${inc} ${zt_listing_gen}
    DEPENDS gen_listing_cases.py listings/x87.cases
    COMMENT "Assembling the x87 listing cases" VERBATIM)
  add_executable(qfx86_x87_listings qfx86_x87_listings.cpp ${inc})
  target_include_directories(qfx86_x87_listings PRIVATE ${PROJECT_SOURCE_DIR})
  target_compile_definitions(qfx86_x87_listings PRIVATE ZT_LISTING_CASES="${inc}")
  target_link_libraries(qfx86_x87_listings PRIVATE frontend_xlat ir zt_support)
  target_sources(qfx86_x87_listings PRIVATE $<TARGET_OBJECTS:zt_noresolver>)
  target_link_options(qfx86_x87_listings PRIVATE -static)
  add_test(NAME qfx86.x87_golden COMMAND ${PROJECT_SOURCE_DIR}/tests/tools/golden
    ${CMAKE_CURRENT_SOURCE_DIR}/golden/x87.txt --
    ${ZT_QEMU_AARCH64} -cpu max $<TARGET_FILE:qfx86_x87_listings>)
  set_tests_properties(qfx86.x87_golden PROPERTIES TIMEOUT 120)
  # The unit tests take their instruction bytes from the same assembled case tables.
  zor_unit_test(qfx86_handler_families_test
    SOURCES qfx86_muldiv_test.cpp qfx86_cond_test.cpp qfx86_move_test.cpp qfx86_misc_test.cpp
      qfx86_system_test.cpp ${zt_listing_incs}
    LIBS frontend_xlat ir zt_qir_eval)
  # The same handlers against the host CPU's results in the semantic corpus.
  zor_unit_test(qfx86_families_corpus_test SOURCES qfx86_families_corpus_test.cpp
    LIBS frontend_xlat ir zt_corpus zt_qir_eval)
  foreach(family IN ITEMS muldiv cond move misc system)
    string(TOUPPER ${family} upper)
    set_property(SOURCE qfx86_${family}_test.cpp APPEND PROPERTY COMPILE_DEFINITIONS
      ZT_${upper}_CASES="${zt_listing_gen}/${family}_cases.inc")
  endforeach()
endif()
