nelvo_test(ssl_tests
  ${CMAKE_CURRENT_LIST_DIR}/InitSSL_TestSupport.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InitSSL_Material_test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/InitSSL_Connection_test.cpp
)
# Installing and trusting the CA are the system's own matters; their Windows forms are to come.
if(NOT WIN32)
  target_sources(ssl_tests PRIVATE
    ${CMAKE_CURRENT_LIST_DIR}/InitSSL_Install_test.cpp
    ${CMAKE_CURRENT_LIST_DIR}/InitSSL_Trust_test.cpp)
endif()
