# Makes a script as its client loads it, one file: HOST (a client's side of it, say
# companion/weechat/weechat_host.py) with the text of COMMON (gridwick_common.py) in place of
# HOST's one line that imports it, written to OUT.
#     cmake -DHOST=FILE -DCOMMON=FILE -DOUT=FILE -P assemble_script.cmake
foreach(var HOST COMMON OUT)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "assemble_script.cmake: ${var} is not set")
    endif()
endforeach()

file(READ "${HOST}" host)
file(READ "${COMMON}" common)
set(marker "from gridwick_common import *  # noqa: F401,F403 (the build puts gridwick_common.py here)\n")
string(FIND "${host}" "\n${marker}" at)
string(FIND "${host}" "\n${marker}" last REVERSE)
if(at EQUAL -1 OR NOT at EQUAL last)
    message(FATAL_ERROR "${HOST} must import gridwick_common exactly once, on a line of its own:\n"
                        "${marker}")
endif()
math(EXPR at "${at} + 1")
string(LENGTH "${marker}" length)
math(EXPR rest "${at} + ${length}")
string(SUBSTRING "${host}" 0 ${at} before)
string(SUBSTRING "${host}" ${rest} -1 after)

# Written whole, then renamed: a client never loads half a file.
file(WRITE "${OUT}.tmp" "${before}${common}\n\n${after}")
file(RENAME "${OUT}.tmp" "${OUT}")
