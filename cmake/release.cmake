# Release form of the build (AGENT_RELEASE): no PIE, one section per function and object so the
# linker can drop what nothing uses, and Debian's static archives instead of the shared
# libraries where archives exist (gRPC's unsecure variant with its abseil, c-ares, upb and
# address-sorting parts, protobuf, RE2, the ZooKeeper client, libuuid). Every executable of such
# a build links the same way, so the tests exercise the code the release binary runs.
# What has no archive stays shared: simdjson, OpenSSL (the HTTP client's https), libstdc++ and
# glibc.

add_compile_options(-fno-pie -ffunction-sections -fdata-sections)
add_link_options(-no-pie -Wl,--gc-sections -Wl,-O1 -Wl,--as-needed -Wl,-z,relro,-z,now)

set(AGENT_ARCHIVE_DIR /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE})

# agent_archives(<out-var> <name>...): the full paths of lib<name>.a, failing when one is missing.
function(agent_archives out)
  set(paths)
  foreach(name ${ARGN})
    set(path ${AGENT_ARCHIVE_DIR}/lib${name}.a)
    if(NOT EXISTS ${path})
      message(FATAL_ERROR "AGENT_RELEASE: ${path} is missing")
    endif()
    list(APPEND paths ${path})
  endforeach()
  set(${out} ${paths} PARENT_SCOPE)
endfunction()

# gRPC: the archive order of pkg-config's static listing, then the parts its .pc file leaves out.
execute_process(COMMAND pkg-config --static --libs-only-l grpc++_unsecure
                OUTPUT_VARIABLE grpc_flags OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
separate_arguments(grpc_flags UNIX_COMMAND "${grpc_flags}")
set(grpc_names)
foreach(flag ${grpc_flags})
  string(REGEX REPLACE "^-l" "" name "${flag}")
  if(NOT name MATCHES "^(atomic|rt|m|pthread)$")
    list(APPEND grpc_names ${name})
  endif()
endforeach()
list(REMOVE_DUPLICATES grpc_names)
agent_archives(grpc_archives ${grpc_names} upb address_sorting cares)
# The abseil archives refer to each other in both directions: resolve them as one group.
set_target_properties(PkgConfig::GRPCPP PROPERTIES INTERFACE_LINK_LIBRARIES
  "-Wl,--start-group;${grpc_archives};-Wl,--end-group;ZLIB::ZLIB;atomic;rt;Threads::Threads")

agent_archives(re2_archive re2)
set_target_properties(PkgConfig::RE2 PROPERTIES INTERFACE_LINK_LIBRARIES "${re2_archive};Threads::Threads")
agent_archives(uuid_archive uuid)
set_target_properties(PkgConfig::UUID PROPERTIES INTERFACE_LINK_LIBRARIES "${uuid_archive}")
agent_archives(protobuf_archive protobuf)
foreach(prop IMPORTED_LOCATION IMPORTED_LOCATION_RELEASE IMPORTED_LOCATION_DEBUG)
  set_target_properties(protobuf::libprotobuf PROPERTIES ${prop} "${protobuf_archive}")
endforeach()
set_property(TARGET protobuf::libprotobuf APPEND PROPERTY INTERFACE_LINK_LIBRARIES ZLIB::ZLIB Threads::Threads)
agent_archives(ZOOKEEPER_MT_LIB zookeeper_mt)
