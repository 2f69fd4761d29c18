# tolvan_add_test(NAME name SOURCES ... LIBS ... LABEL label [DEFINES ...] [TIMEOUT s] [LOCK resource] [SERIAL])
# Builds one GoogleTest executable and registers each of its cases with CTest
# under one label (unit, model, platform, e2e). Paths a test needs (fixtures,
# helper programs) reach it as compile definitions. LOCK names a shared resource
# (the virtual microphone, say) that the cases must not use at the same time as
# other tests holding the same lock; SERIAL cases run with no other test at all.
function(tolvan_add_test)
    cmake_parse_arguments(T "SERIAL" "NAME;TIMEOUT;LABEL;LOCK" "SOURCES;LIBS;DEFINES" ${ARGN})
    add_executable(${T_NAME} ${T_SOURCES})
    target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tolvan_test_support
        GTest::gtest GTest::gmock GTest::gtest_main tolvan_warnings)
    target_compile_definitions(${T_NAME} PRIVATE ${T_DEFINES})
    if(NOT T_TIMEOUT)
        set(T_TIMEOUT 300)
    endif()
    if(NOT T_LABEL)
        set(T_LABEL unit)
    endif()
    set(_extra)
    if(T_LOCK)
        list(APPEND _extra RESOURCE_LOCK ${T_LOCK})
    endif()
    if(T_SERIAL)
        list(APPEND _extra RUN_SERIAL TRUE)
    endif()
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60
        PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT} ${_extra})
endfunction()
