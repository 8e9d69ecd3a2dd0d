# Every folder of the simulated service, in the order their targets need. The test suite and the benchmarks
# that start the simulator both add them from this one list, so a new folder cannot be missed by either.
set(KESTREL_SIM_FOLDERS service service/node service/phone service/media service/users service/groups service/send
                        service/appstate service/web)

# Adds the simulator's folders below binary_dir, once per build.
function(kestrel_add_simulator binary_dir)
  if(TARGET kestrel_sim_phone)
    return()
  endif()
  foreach(dir IN LISTS KESTREL_SIM_FOLDERS)
    add_subdirectory(${PROJECT_SOURCE_DIR}/tests/${dir} ${binary_dir}/${dir})
  endforeach()
endfunction()
