# kelvo's manual page, with the project's version and the installed paths written in (its FILES and
# SEE ALSO name them). CMakeLists.txt writes the build tree's page for the prefix configured and, at
# install time, the installed one for the prefix installed into, which `cmake --install --prefix`
# or a packager sets only then (file(INSTALL) adds DESTDIR).
#
# kelvo_man_page(SOURCE OUT VERSION PREFIX BINDIR MODULEDIR DOCDIR [MANDIR]): writes OUT from
# SOURCE; the directories are relative to PREFIX unless absolute. With MANDIR the page is also
# installed into MANDIR/man1.
function(kelvo_man_page source out version prefix bindir moduledir docdir)
  set(PROJECT_VERSION ${version})
  foreach(dir bindir moduledir docdir)
    if(IS_ABSOLUTE "${${dir}}")
      set(KELVO_FULL_${dir} "${${dir}}")
    else()
      set(KELVO_FULL_${dir} "${prefix}/${${dir}}")
    endif()
  endforeach()
  configure_file(${source} ${out} @ONLY)
  if(ARGC GREATER 7)
    set(man1 "${ARGV7}/man1")
    if(NOT IS_ABSOLUTE "${man1}")
      set(man1 "${prefix}/${man1}")
    endif()
    file(INSTALL ${out} DESTINATION ${man1})
  endif()
endfunction()
