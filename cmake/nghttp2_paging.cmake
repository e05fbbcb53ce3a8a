# SPDX-License-Identifier: Apache-2.0
# http/h2_memory pages out nghttp2's frame buffer while a session is idle.
# That rests on two facts about nghttp2's internals (the frame buffer is the
# only block of 16 KiB or more a new session allocates, and nghttp2 never
# reads it again once a frame has been sent), and the encoder's unused HPACK
# ring on a third (a new session makes it first of its 1 KiB rings), all
# checked for the version below and by tests/http/h2/h2_memory_test.cpp. With
# another nghttp2 the build goes on without the paging: run that test against
# it, and add the version here when it passes.
set(H2_PAGING_VERIFIED_VERSION 1.52.0)

if(NGHTTP2_VERSION VERSION_EQUAL H2_PAGING_VERIFIED_VERSION)
  set(H2_PAGING_DEFINITION "H2_PAGING_VERIFIED_VERSION=\"${H2_PAGING_VERIFIED_VERSION}\"")
  add_compile_definitions(${H2_PAGING_DEFINITION})
  message(STATUS "nghttp2 ${NGHTTP2_VERSION}: idle HTTP/2 sessions page out their frame buffer")
else()
  set(H2_PAGING_DEFINITION "")
  message(WARNING "nghttp2 ${NGHTTP2_VERSION} is not the version the idle frame-buffer paging was "
    "verified with (${H2_PAGING_VERIFIED_VERSION}): it is off, and idle HTTP/2 connections keep "
    "about 16 KiB more each. See cmake/nghttp2_paging.cmake.")
endif()
