# --- Language models: the llama.cpp layer and the three text wrappers --------
# Tiny qwen2 models with the real Qwen2 tokenizer and Qwen2.5 chat template,
# generated at build time; each replies with a known sentence (see
# tools/fixtures/make_tiny_gguf.cpp).
include("${CMAKE_SOURCE_DIR}/tools/fixtures/tiny_gguf.cmake")
set(TOLVAN_TINY_GGUF_DIR "${CMAKE_CURRENT_BINARY_DIR}/gguf")
tolvan_tiny_gguf("${TOLVAN_TINY_GGUF_DIR}/bigram.gguf")
tolvan_tiny_gguf("${TOLVAN_TINY_GGUF_DIR}/quoted.gguf" ARGS --reply "\"|Hello| from| the| tiny| model|.\"")
tolvan_tiny_gguf("${TOLVAN_TINY_GGUF_DIR}/think.gguf" ARGS --reply "<th|ink|>|Hmm|</|think|>\\n\\n|Hello| there|.")
tolvan_tiny_gguf("${TOLVAN_TINY_GGUF_DIR}/empty.gguf" ARGS --no-reply)
tolvan_tiny_gguf("${TOLVAN_TINY_GGUF_DIR}/loop.gguf" ARGS --loop)
add_custom_target(tolvan_tiny_ggufs DEPENDS
    "${TOLVAN_TINY_GGUF_DIR}/bigram.gguf" "${TOLVAN_TINY_GGUF_DIR}/quoted.gguf"
    "${TOLVAN_TINY_GGUF_DIR}/think.gguf" "${TOLVAN_TINY_GGUF_DIR}/empty.gguf"
    "${TOLVAN_TINY_GGUF_DIR}/loop.gguf")

set(_llm_defines "TINY_GGUF_DIR=\"${TOLVAN_TINY_GGUF_DIR}\"")
tolvan_add_test(NAME llm_test SOURCES llm_test.cpp LIBS tolvan_models LABEL model DEFINES ${_llm_defines})
tolvan_add_test(NAME cleaner_test SOURCES cleaner_test.cpp LIBS tolvan_models tolvan_hub_fixture
    LABEL model DEFINES ${_llm_defines})
tolvan_add_test(NAME extractor_test SOURCES extractor_test.cpp LIBS tolvan_models tolvan_hub_fixture
    LABEL model DEFINES ${_llm_defines})
tolvan_add_test(NAME writer_test SOURCES writer_test.cpp LIBS tolvan_models tolvan_hub_fixture
    LABEL model DEFINES ${_llm_defines})
tolvan_add_test(NAME llm_commands_test SOURCES llm_commands_test.cpp LIBS tolvan_hub_fixture LABEL model
    DEFINES ${_llm_defines} "TOLVANCTL=\"$<TARGET_FILE:tolvanctl>\"")
add_dependencies(llm_commands_test tolvanctl)
foreach(_t llm_test cleaner_test extractor_test writer_test llm_commands_test)
    add_dependencies(${_t} tolvan_tiny_ggufs)
endforeach()

tolvan_add_test(NAME memory_test SOURCES "${CMAKE_SOURCE_DIR}/tests/platform/memory_test.cpp"
    LIBS tolvan_platform LABEL unit)
