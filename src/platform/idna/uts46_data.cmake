# cmake -DARCHIVE=<libicudata.a> -DNAME=icudt72l -DENTRY=icudt72 -DWORK=<dir>
#       -DOUT=<file.c> -DAR=<ar> -DOBJCOPY=<objcopy> -DICUPKG=<icupkg>
#       -DGENCCODE=<genccode> -P uts46_data.cmake
#
# Writes OUT: ICU's common data package with the one item the UTS #46
# conversion loads (uts46.nrm), as the C array ENTRY_dat that libicuuc
# looks for. It is cut from the installed libicudata.a, whose single object
# holds the whole package (31 MB) in its .rodata, so the item always
# matches the installed library's version.
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} WORKING_DIRECTORY ${WORK} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "ICU data: '${ARGN}' failed (${rc}):\n${out}")
  endif()
endfunction()

file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/items ${WORK}/small)
run(${AR} x ${ARCHIVE})
file(GLOB objects ${WORK}/*.o)
list(LENGTH objects count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "ICU data: expected one object in ${ARCHIVE}, found: ${objects}")
endif()
# icupkg takes the package's name from the file's name.
run(${OBJCOPY} -O binary -j .rodata ${objects} ${NAME}.dat)
run(${ICUPKG} -x uts46.nrm -d items ${NAME}.dat)
file(WRITE ${WORK}/items.txt "uts46.nrm\n")
run(${ICUPKG} -s items -a items.txt new small/${NAME}.dat)
# genccode names the array after the file: ENTRY_dat.
file(RENAME ${WORK}/small/${NAME}.dat ${WORK}/small/${ENTRY}.dat)
run(${GENCCODE} -d small small/${ENTRY}.dat)
file(COPY_FILE ${WORK}/small/${ENTRY}_dat.c ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE_RECURSE ${WORK})
