# Packs the Octave package NAME.tar.gz (OUT) from the source folder SOURCE and
# the files cmake/KoltInstall.cmake wrote into STAGE: DESCRIPTION, Makefile,
# sources.txt (the sources and headers for src/, as paths in SOURCE) and
# inst.txt (the m-files for inst/).
#   cmake -DSOURCE=... -DSTAGE=... -DNAME=kolt-x.y.z -DOUT=....tar.gz -P KoltOctavePackage.cmake
cmake_minimum_required(VERSION 3.25)

set(root ${STAGE}/${NAME})
file(REMOVE_RECURSE ${root})
file(MAKE_DIRECTORY ${root}/inst ${root}/src)
file(COPY ${STAGE}/DESCRIPTION ${SOURCE}/packaging/octave/COPYING ${SOURCE}/packaging/octave/post_install.m
     DESTINATION ${root})
file(COPY ${STAGE}/Makefile DESTINATION ${root}/src)
file(STRINGS ${STAGE}/sources.txt sources)
foreach(file IN LISTS sources)
  get_filename_component(folder "${file}" DIRECTORY)
  file(COPY ${SOURCE}/${file} DESTINATION ${root}/${folder})
endforeach()
file(STRINGS ${STAGE}/inst.txt m_files)
foreach(file IN LISTS m_files)
  # matlab/private/x.m goes to inst/private: the folder under matlab/ is kept.
  file(RELATIVE_PATH relative ${SOURCE}/matlab ${SOURCE}/${file})
  get_filename_component(folder "${relative}" DIRECTORY)
  file(COPY ${SOURCE}/${file} DESTINATION ${root}/inst/${folder})
endforeach()
file(REMOVE ${OUT})
# Fixed times, so that the same sources give the same tarball.
execute_process(COMMAND ${CMAKE_COMMAND} -E tar czf ${OUT} --mtime=2000-01-01 -- ${NAME}
                WORKING_DIRECTORY ${STAGE} RESULT_VARIABLE status)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "KoltOctavePackage.cmake: packing ${OUT} failed")
endif()
