# Run at every build for one domain module (-DMODULE=<name> -DSOURCE_DIR=<repo>): fails when one of
# its files includes a web/ header or cpp-httplib, which would bring HTTP into the domain.
file(GLOB_RECURSE files ${SOURCE_DIR}/src/${MODULE}/*.cpp ${SOURCE_DIR}/src/${MODULE}/*.h)
foreach(file ${files})
  file(STRINGS ${file} found REGEX "^[ \t]*#[ \t]*include[ \t]*[<\"](web/|httplib)")
  if(found)
    message(FATAL_ERROR "${file}: the domain module '${MODULE}' must not include ${found}")
  endif()
endforeach()
