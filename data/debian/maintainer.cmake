# The maintainer of a package made here, "NAME <EMAIL>", found as Debian's own tools find it
# (dch, debchange): the name from DEBFULLNAME, else NAME, else the full name of the login
# (its passwd entry), else the login; the address from DEBEMAIL, else EMAIL, else the login at
# the machine's mail name (/etc/mailname), else at its full host name. A DEBEMAIL of the form
# "Name <address>" gives the name too when DEBFULLNAME is unset. Read when the package is
# made, not when the project is configured.
function(gridwick_debian_maintainer out)
    set(name "$ENV{DEBFULLNAME}")
    set(email "$ENV{DEBEMAIL}")
    if(email MATCHES "^(.*[^ ]) *<([^>]+)>$")
        if(name STREQUAL "")
            set(name "${CMAKE_MATCH_1}")
        endif()
        set(email "${CMAKE_MATCH_2}")
    endif()
    if(name STREQUAL "")
        set(name "$ENV{NAME}")
    endif()
    if(email STREQUAL "")
        set(email "$ENV{EMAIL}")
    endif()
    execute_process(COMMAND id -un OUTPUT_VARIABLE login OUTPUT_STRIP_TRAILING_WHITESPACE
                    ERROR_QUIET)
    if(name STREQUAL "")
        execute_process(COMMAND getent passwd "${login}" OUTPUT_VARIABLE entry
                        OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        string(REPLACE ":" ";" fields "${entry}")
        list(LENGTH fields count)
        if(count GREATER 4)
            list(GET fields 4 gecos)
            string(REGEX REPLACE ",.*" "" name "${gecos}")
        endif()
        if(name STREQUAL "")
            set(name "${login}")
        endif()
    endif()
    if(email STREQUAL "")
        set(host "")
        if(EXISTS /etc/mailname)
            file(STRINGS /etc/mailname host LIMIT_COUNT 1)
        endif()
        if(host STREQUAL "")
            execute_process(COMMAND hostname --fqdn OUTPUT_VARIABLE host
                            OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
        endif()
        set(email "${login}@${host}")
    endif()
    set(${out} "${name} <${email}>" PARENT_SCOPE)
endfunction()
