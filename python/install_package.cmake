# Installs the Python package (run by cmake --install): picks the site directory of OMBRIX_PYTHON
# under the install prefix, writes the _location module with the installed library, and
# installs the modules there.
set(prefix "${CMAKE_INSTALL_PREFIX}")
foreach(kind LIBDIR)
  if(IS_ABSOLUTE "${OMBRIX_INSTALL_${kind}}")
    set(full_${kind} "${OMBRIX_INSTALL_${kind}}")
  else()
    set(full_${kind} "${prefix}/${OMBRIX_INSTALL_${kind}}")
  endif()
endforeach()

if("${full_LIBDIR}" MATCHES "[\"\\]")
  message(FATAL_ERROR "the install prefix ${prefix} holds a quote or a backslash")
endif()

# The first directory of the interpreter's module path under the prefix (/usr/lib/python3/
# dist-packages under /usr on Debian, not /usr/local/lib/..., which is another prefix's); for any
# other prefix, its lib/pythonX.Y/site-packages.
execute_process(
  COMMAND "${OMBRIX_PYTHON}" -c [=[
import sys, sysconfig
prefix = sys.argv[1].rstrip("/")
found = [d for d in sys.path if d.startswith(prefix + "/") and not d.startswith(prefix + "/local/") and d.endswith(("site-packages", "dist-packages"))]
print(found[0] if found else sysconfig.get_path("purelib", "posix_prefix", vars={"base": prefix, "platbase": prefix}))
]=] "${prefix}"
  OUTPUT_VARIABLE site OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
if(NOT status EQUAL 0 OR site STREQUAL "")
  message(FATAL_ERROR "cannot ask ${OMBRIX_PYTHON} for its site directory under ${prefix}")
endif()

# Staged under a name of the prefix's own, so that installs into several prefixes may run at once.
string(MD5 stage "${prefix}")
set(stage "${OMBRIX_PYTHON_STAGE}/${stage}")
file(WRITE "${stage}/_location.py"
"# Where the installed package finds the client library.
LIBRARY = \"${full_LIBDIR}/${OMBRIX_LIBRARY_NAME}\"
")
file(INSTALL ${OMBRIX_PYTHON_SOURCES} "${stage}/_location.py"
     DESTINATION "${site}/ombrix")
