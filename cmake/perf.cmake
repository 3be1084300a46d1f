# Link options of the server binary. Every connection is served by a fork of
# the listening process, so what that process maps and what its children
# must fix up on their own is paid once per request:
# - the C++ runtime (libstdc++, libgcc) is linked into the binary: three
#   shared objects fewer to map, relocate, copy at fork and tear down at
#   exit (about 16 mappings fewer, a third fewer page faults per child);
# - -z now binds every symbol once, at start-up, in the listening process,
#   so that no connection process runs the lazy binder or dirties its own
#   copy of the binding table;
# - --exclude-libs keeps the runtime's symbols out of the dynamic symbol
#   table; modules still find the server's own functions and `config` there.
# The sanitizer build keeps the shared runtime the sanitizers expect.
option(DORV_FORK_FRIENDLY_LINK "Link the server for cheap forks (static C++ runtime, immediate binding)" ON)
if(DORV_FORK_FRIENDLY_LINK AND NOT DORV_SANITIZE)
  target_link_options(dorv PRIVATE
    -static-libstdc++ -static-libgcc
    -Wl,-z,now
    -Wl,--exclude-libs,libstdc++.a:libgcc.a:libgcc_eh.a)
endif()
