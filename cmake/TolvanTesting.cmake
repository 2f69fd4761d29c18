# tolvan_add_test(NAME name SOURCES ... LIBS ... LABEL label [DEFINES ...] [TIMEOUT s])
# Builds one GoogleTest executable and registers each of its cases with CTest
# under one label (unit, model, platform, e2e). Paths a test needs (fixtures,
# helper programs) reach it as compile definitions.
function(tolvan_add_test)
    cmake_parse_arguments(T "" "NAME;TIMEOUT;LABEL" "SOURCES;LIBS;DEFINES" ${ARGN})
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
    gtest_discover_tests(${T_NAME} DISCOVERY_TIMEOUT 60 PROPERTIES LABELS ${T_LABEL} TIMEOUT ${T_TIMEOUT})
endfunction()
