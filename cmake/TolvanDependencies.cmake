# Finds every native dependency once and names it as a target.
#   Linux: Debian packages, plus ONNX Runtime and llama.cpp from the cache that
#          scripts/bootstrap fills (TOLVAN_DEPS_DIR).
#   Windows: the same libraries from vcpkg (see vcpkg.json).
find_package(Threads REQUIRED)
find_package(nlohmann_json 3.11 REQUIRED)
find_package(Qt6 6.4 REQUIRED COMPONENTS Core Gui Widgets Svg)
find_package(CURL REQUIRED)
find_package(PkgConfig REQUIRED)

if(TOLVAN_BUILD_TESTS)
    find_package(GTest REQUIRED)
    include(GoogleTest)
endif()
if(TOLVAN_BUILD_BENCHMARKS)
    find_package(benchmark REQUIRED)
endif()

set(TOLVAN_ORT_VERSION 1.21.0)
set(TOLVAN_LLAMA_VERSION v0.5.0)

if(WIN32)
    find_package(onnxruntime CONFIG REQUIRED)
    add_library(tolvan::onnxruntime ALIAS onnxruntime::onnxruntime)
    find_package(llama CONFIG REQUIRED)
    add_library(tolvan::llama INTERFACE IMPORTED)
    target_link_libraries(tolvan::llama INTERFACE llama common)
else()
    set(_ort "${TOLVAN_DEPS_DIR}/onnxruntime-${TOLVAN_ORT_VERSION}")
    if(NOT EXISTS "${_ort}/.done")
        message(FATAL_ERROR "ONNX Runtime ${TOLVAN_ORT_VERSION} is not in ${_ort}; run scripts/bootstrap first")
    endif()
    add_library(tolvan::onnxruntime SHARED IMPORTED GLOBAL)
    set_target_properties(tolvan::onnxruntime PROPERTIES
        IMPORTED_LOCATION "${_ort}/lib/libonnxruntime.so.1"
        IMPORTED_SONAME "libonnxruntime.so.1"
        INTERFACE_INCLUDE_DIRECTORIES "${_ort}/include"
        INTERFACE_SYSTEM_INCLUDE_DIRECTORIES "${_ort}/include")

    set(_ll "${TOLVAN_DEPS_DIR}/llama.cpp-${TOLVAN_LLAMA_VERSION}")
    if(NOT EXISTS "${_ll}/.done")
        message(FATAL_ERROR "llama.cpp ${TOLVAN_LLAMA_VERSION} is not built in ${_ll}; run scripts/bootstrap first")
    endif()
    set(TOLVAN_LLAMA_SOURCE_DIR "${_ll}/src" CACHE INTERNAL "")
    set(TOLVAN_LLAMA_BIN_DIR "${_ll}/build/bin" CACHE INTERNAL "")
    find_package(OpenMP REQUIRED COMPONENTS CXX)
    # Static archives in link order: common before libllama before ggml.
    set(_ll_libs)
    foreach(_rel common/libllama-common.a common/libllama-common-base.a src/libllama.a
                 ggml/src/libggml.a ggml/src/libggml-cpu.a ggml/src/libggml-base.a)
        if(NOT EXISTS "${_ll}/build/${_rel}")
            message(FATAL_ERROR "${_rel} is missing from ${_ll}/build; run scripts/bootstrap again")
        endif()
        get_filename_component(_name "${_rel}" NAME_WE)
        add_library(tolvan::_${_name} STATIC IMPORTED GLOBAL)
        set_target_properties(tolvan::_${_name} PROPERTIES IMPORTED_LOCATION "${_ll}/build/${_rel}")
        list(APPEND _ll_libs tolvan::_${_name})
    endforeach()
    add_library(tolvan::llama INTERFACE IMPORTED GLOBAL)
    target_link_libraries(tolvan::llama INTERFACE ${_ll_libs} OpenMP::OpenMP_CXX Threads::Threads ${CMAKE_DL_LIBS})
    target_include_directories(tolvan::llama SYSTEM INTERFACE
        "${_ll}/src/include" "${_ll}/src/ggml/include" "${_ll}/src/common")
endif()

# Debian's python3 carries numpy and onnx for the fixture generators; a python
# first on PATH (pyenv and the like) may not.
find_program(TOLVAN_PYTHON NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
if(NOT TOLVAN_PYTHON)
    find_program(TOLVAN_PYTHON NAMES python3 python REQUIRED)
endif()
