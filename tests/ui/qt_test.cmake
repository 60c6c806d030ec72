# sonvelle_add_qt_test(NAME SOURCES... [LIBS libs...] [LOCKS resources...] [TIMEOUT s])
# sonvelle_add_test (tests/CMakeLists.txt) for test programs that run Qt widgets.
function(sonvelle_add_qt_test name)
  sonvelle_add_test(${name} QT ${ARGN})
endfunction()
