# The unit tests in the Windows build: run under Wine (the toolchain's emulator), the POSIX calls
# of their fixtures supplied by posix_compat.h. These few test programs are left out, each for the
# Linux-only facility its fixture is built on; single tests that check Linux-only behaviour are
# skipped by name at run time (tests/windows/skipped-tests).
set(TOLVANE_WINDOWS_LEFT_OUT
  # lowers RLIMIT_NOFILE with setrlimit to make accept fail (Windows has no such limit)
  http_server_test
  # frame_client.h: BSD socket descriptors with poll(2) and close(2)
  endpoint_test ws_session_test session_walk_test
  # setsockopt with POSIX option types (timeval SO_RCVTIMEO, int buffers) on native handles
  websocket_test ws_socket_test
  # the client read path watches sockets with Linux epoll; Windows refuses CloseHandshake
  ws_reader_test
  # checks the documents of the source tree and the Debian conffile, which the Linux build makes
  config_documented_test
  # the systemd readiness datagram over a Unix socket; Windows has no NOTIFY_SOCKET and sends none
  service_notify_test
)

# A test program's cases are listed by running it under Wine, a Windows process each time.
set(TOLVANE_DISCOVERY_TIMEOUT 300)

function(tolvane_windows_unit_test name)
  target_compile_options(${name} PRIVATE -include ${CMAKE_CURRENT_SOURCE_DIR}/windows/posix_compat.h)
endfunction()
