# One interface target carries the warning flags of our own code; third-party
# code never sees them.
add_library(tolvan_warnings INTERFACE)
if(MSVC)
    target_compile_options(tolvan_warnings INTERFACE /W4 /utf-8 $<$<BOOL:${TOLVAN_WARNINGS_AS_ERRORS}>:/WX>)
else()
    target_compile_options(tolvan_warnings INTERFACE
        -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor -Wcast-align -Wunused
        -Woverloaded-virtual -Wimplicit-fallthrough
        $<$<BOOL:${TOLVAN_WARNINGS_AS_ERRORS}>:-Werror>)
endif()

if(TOLVAN_SANITIZE STREQUAL "address")
    add_compile_options(-fsanitize=address,undefined -fno-omit-frame-pointer)
    add_link_options(-fsanitize=address,undefined)
elseif(TOLVAN_SANITIZE STREQUAL "thread")
    add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
    add_link_options(-fsanitize=thread)
endif()
