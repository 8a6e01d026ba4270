# CTest labels by area, so that one area's tests can run alone
# (`ctest -L webrtc`, `ctest -L netns`, `ctest -LE browser`):
#   core, cli, browser, fuzz  the part of the tree a test belongs to (a
#           label of its folder, or of the fuzz replays)
#   webrtc  the WebRTC transfer: the test's source includes <quillvane/webrtc/...>
#   netns   makes network namespaces, so needs root: a *_netns_test program,
#           or one whose source makes test hosts
#   e2e     runs instances of the program: a *_e2e_test program
# The area labels are worked out from a test program's name and its source,
# read when CMake configures (a new test file makes it do so), so that a
# test file added later gets its labels without anyone naming them.
function(tallowmere_test_labels out name source)
  set(labels "")
  set(text "")
  if(source AND EXISTS ${source})
    file(READ ${source} text)
  endif()
  if(name MATCHES "webrtc" OR text MATCHES "quillvane/webrtc/")
    list(APPEND labels webrtc)
  endif()
  if(name MATCHES "_netns_test$" OR text MATCHES "NetnsHosts|SKIP_UNLESS_NAMESPACES")
    list(APPEND labels netns)
  endif()
  if(name MATCHES "_e2e_test$")
    list(APPEND labels e2e)
  endif()
  set(${out} ${labels} PARENT_SCOPE)
endfunction()

# Gives the area labels to every test that gtest_discover_tests finds in
# `target`. Its PROPERTIES would take every label after the first for a
# property name, so a file of our own, read by CTest after the discovered
# tests, labels them by their list (which leaves out the few whose names
# hold brackets; they keep the label of their folder).
function(tallowmere_label_gtest target name source)
  tallowmere_test_labels(labels ${name} ${source})
  if(NOT labels)
    return()
  endif()
  set(file "${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake")
  file(WRITE "${file}"
       "if(DEFINED ${target}_TESTS)\n"
       "  set_tests_properties(\${${target}_TESTS} PROPERTIES LABELS \"${labels}\")\n"
       "endif()\n")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${file}")
endfunction()
